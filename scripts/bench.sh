#!/usr/bin/env bash
# Whole-process benchmark of the board program. Builds boards of 1k, 10k and
# 100k articles through the store and times, as a web server runs them, the
# list page, the article page and a search, against
#   (a) the floor: a CGI program that only prints a header, and
#   (b) the bare pass: one process that fetches every <n>.Thread of the board.
# Usage: scripts/bench.sh [sizes...]   (default: 1000 10000 100000)
# BUILD selects the build directory (default build-bench, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-build-bench}
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 10000 100000)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPALAVER_TESTS=OFF >/dev/null
cmake --build "$build" --target Palaver -j "$(nproc)" >/dev/null
if cmake --build "$build" --target mkboard -j "$(nproc)" >/dev/null 2>&1; then
  :
else
  # Not (yet) a CMake target: build it against the store library by hand.
  c++ -std=c++20 -O2 -I. bench/mkboard.cpp "$build/libstore.a" "$build/libcgikit.a" \
      -lgdbm -lcrypt -o "$build/bin/mkboard"
fi
mkboard=$root/$build/bin/mkboard
palaver=$root/$build/bin/Palaver.cgi

site=$(mktemp -d /tmp/palaver-bench-XXXXXX)
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/data" "$site/logs" "$site/message"
printf '<body>\n' >"$site/message/head.html"
printf '</body>\n' >"$site/message/tail.html"
{
  echo "ProgramName = Palaver.cgi"
  echo "RealBasePath = $site"
  cat <<'KEYS'
HtmlBasePath = /palaver
DefaultTitle = Palaver Bench
DefaultCharSet =
UploadSoftLimit = 0
UploadHardLimit = 0
DataDirectory = data
DataExtension = db
LogDirectory = logs
HtmlHead = message/head.html
HtmlTail = message/tail.html
Help = message/help.html
IconAdmin = icon/admin.gif
IconStat = icon/stat.gif
IconHome = icon/home.gif
IconBack = icon/back.gif
IconHelp = icon/help.gif
IconList = icon/list.gif
IconReload = icon/reload.gif
IconWrite = icon/write.gif
IconModify = icon/modify.gif
IconReply = icon/reply.gif
IconDelete = icon/delete.gif
IconUp = icon/up.gif
IconDown = icon/down.gif
IconBlank = icon/blank.gif
IconWidth = 13
IconHeight = 13
IconOpen = icon/open.gif
IconClose = icon/close.gif
IconOpenNew = icon/opennew.gif
IconCloseNew = icon/closenew.gif
IconTypeDefault = icon/type/default.gif
IconTypeUnknown = icon/type/unknown.gif
StatBarWidth = 10
StatBarMaxHeight = 100
StatBarUnder = icon/stat/under.gif
StatBar90 = icon/stat/bar90.gif
StatBar80 = icon/stat/bar80.gif
StatBar70 = icon/stat/bar70.gif
StatBar60 = icon/stat/bar60.gif
StatBar50 = icon/stat/bar50.gif
StatBar40 = icon/stat/bar40.gif
StatBar30 = icon/stat/bar30.gif
StatBar20 = icon/stat/bar20.gif
StatBar10 = icon/stat/bar10.gif
StatBar00 = icon/stat/bar00.gif
CryptSalt = pl
SendmailDirectory = /usr/sbin
SendmailFilename = sendmail
SendmailOptions = -t
MailHead = message/mailhead.txt
MailTail = message/mailtail.txt
MailName = Palaver
MailOrganization = Palaver Bench
CookieEnable = true
CookieExpireDays = 30
PageLinkNum = 10
TextFieldLength = 60
ReSubject = Re:
ReText = wrote:
ReLine = >
PreviewLines = 10
HiddenAdminLink = false
HiddenStatLink = false
HiddenHelpLink = false
AllowDBhtml = true
AllowDBmail = true
AllowUpload = true
IconTypeText-TXT = icon/type/txt.gif
KEYS
} >"$site/Palaver.conf"

timeit() {  # runs program query
  "$mkboard" time "$1" "$site" "$2" "$3"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-8s %9s %9s | %9s %7s %7s | %9s %7s %7s | %9s %7s %7s\n' \
  articles floor pass list xpass xfloor read xpass xfloor search xpass xfloor
for n in "${sizes[@]}"; do
  db="b$n"
  "$mkboard" create "$site/data/$db.db" "$n"
  runs=21
  [ "$n" -ge 100000 ] && runs=9
  floor=$(timeit "$runs" "$mkboard" "floor")
  pass=$(timeit "$runs" "$mkboard" "pass data/$db.db")
  list=$(timeit "$runs" "$palaver" "db=$db")
  read=$(timeit "$runs" "$palaver" "db=$db&mode=read&num=$((n / 2))")
  search=$(timeit "$runs" "$palaver" "db=$db&fsubject=checked&fval=article+77")
  printf '%-8s %7.2fms %7.2fms | %7.2fms %7s %7s | %7.2fms %7s %7s | %7.2fms %7s %7s\n' \
    "$n" "$floor" "$pass" \
    "$list" "$(ratio "$list" "$pass")" "$(ratio "$list" "$floor")" \
    "$read" "$(ratio "$read" "$pass")" "$(ratio "$read" "$floor")" \
    "$search" "$(ratio "$search" "$pass")" "$(ratio "$search" "$floor")"
done
echo "Targets: list and read of 100k within 1.3x pass; 1k within 3x floor. (median of runs)"
