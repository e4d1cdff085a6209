#!/usr/bin/env bash
# Whole-process benchmark of the board program. Builds boards of 1k, 10k and
# 100k articles through the store and times, as a web server runs them:
#   the floor (a CGI program that only prints a header), the list page, the
#   article page and a search (with their ratio to the floor), the first
#   list page after the order index was removed (full pass and write-back),
#   a post (writesave), and the anonymous memory of a list request.
# With BASE set to the build directory of an earlier version of the programs
# (BASE/bin/Palaver.cgi), the same requests are timed with it too ("today")
# and the first list after a stale index and the post are compared with it.
# Usage: scripts/bench.sh [sizes...]   (default: 1000 10000 100000)
# BUILD selects the build directory (default build-bench, Release);
# BENCH_CLOCK=cpu times processor time (user + system) instead of wall time,
# which a machine busy with other work disturbs less;
# BENCH_BOARDS names a directory that keeps the built boards between runs
# (building the 100k board takes minutes).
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

[ "${BENCH_CLOCK:-wall}" = cpu ] && export MKBOARD_CLOCK=cpu
timeit() {  # runs program query
  "$mkboard" time "$1" "$site" "$2" "$3"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

ms() { awk -v a="$1" 'BEGIN { printf "%.2fms", a }'; }
base=${BASE:-}
[ -n "$base" ] && base=$(cd "$base" && pwd)/bin/Palaver.cgi
post_query() { echo "db=$1&mode=writesave&num=0&pName=bench&pEmail=&pSubject=bench+post&pText=text&pPassword="; }
results=()
for n in "${sizes[@]}"; do
  db="b$n"
  if [ -n "${BENCH_BOARDS:-}" ] && [ -f "$BENCH_BOARDS/$db.db" ]; then
    cp "$BENCH_BOARDS/$db.db" "$site/data/$db.db"
  else
    "$mkboard" create "$site/data/$db.db" "$n"
    if [ -n "${BENCH_BOARDS:-}" ]; then mkdir -p "$BENCH_BOARDS"; cp "$site/data/$db.db" "$BENCH_BOARDS/"; fi
  fi
  idx="$site/data/$db.db.idx"
  rm -f "$idx"
  runs=21
  [ "$n" -ge 100000 ] && runs=9
  floor=$(timeit "$runs" "$mkboard" "floor")
  # Each run finds no index: full pass, then the write-back.
  stale=$(MKBOARD_REMOVE="$idx" timeit "$runs" "$palaver" "db=$db")
  list=$(timeit "$runs" "$palaver" "db=$db")
  read=$(timeit "$runs" "$palaver" "db=$db&mode=read&num=$((n / 2))")
  search=$(timeit "$runs" "$palaver" "db=$db&fsubject=checked&fval=article+77")
  mem=$("$mkboard" mem "$site" "$palaver" "db=$db")
  post=$(timeit "$runs" "$palaver" "$(post_query "$db")")
  line=$(printf '%-8s %9s | %9s %6sx | %9s %6sx | %9s %6sx | %9s | %9s | %7skB' "$n" "$(ms "$floor")" \
    "$(ms "$list")" "$(ratio "$list" "$floor")" "$(ms "$read")" "$(ratio "$read" "$floor")" \
    "$(ms "$search")" "$(ratio "$search" "$floor")" "$(ms "$stale")" "$(ms "$post")" "$mem")
  if [ -n "$base" ]; then
    blist=$(timeit "$runs" "$base" "db=$db")
    bread=$(timeit "$runs" "$base" "db=$db&mode=read&num=$((n / 2))")
    bsearch=$(timeit "$runs" "$base" "db=$db&fsubject=checked&fval=article+77")
    bmem=$("$mkboard" mem "$site" "$base" "db=$db")
    bpost=$(timeit "$runs" "$base" "$(post_query "$db")")
    line+=$(printf ' || %9s %9s %9s %9s %7skB | %6sx %6sx' "$(ms "$blist")" "$(ms "$bread")" \
      "$(ms "$bsearch")" "$(ms "$bpost")" "$bmem" "$(ratio "$stale" "$blist")" "$(ratio "$post" "$bpost")")
  fi
  results+=("$line")
  rm -f "$site/data/$db.db" "$idx"
done
header=$(printf '%-8s %9s | %17s | %17s | %17s | %9s | %9s | %9s' articles floor "list (x floor)" \
  "read (x floor)" "search (x floor)" "stale list" post "list anon")
[ -n "$base" ] && header+=$(printf ' || %9s %9s %9s %9s %9s | %7s %7s' "today:list" read search post "anon" \
  "stale/" "post/")
echo "$header"
printf '%s\n' "${results[@]}"
echo "(median ${BENCH_CLOCK:-wall} time of runs; stale list = first list request with no usable order index;"
echo " list anon = most RssAnon seen during one list request)"
echo "Targets: list and read of 100k within 2x floor, 10k within 1.5x; list anon of 100k under 16 MB;"
echo "post within 2x today's post; stale list no slower than today's list."
