#!/usr/bin/env bash
# Checks a Palaver site through its web server with curl: the pages and icons
# are served, the private files are refused, uploads are served as inert,
# sandboxed downloads, and the request body limit holds.
#
# Usage: tests/web/curl_test.sh BASE_URL SITE_DIR BOARD MAX_REQUEST_KB
#   BASE_URL  e.g. http://127.0.0.1:18080 (lighttpd, Apache or nginx started
#             by scripts/serve.sh)
#   SITE_DIR  the site directory serve.sh laid out
#   BOARD     a configured board of the site
# Environment: PALAVER_WEB_USER, when set, is the user the programs must run
# as: what they write belongs to it, and it alone may read Palaver.conf.
set -uo pipefail

base=$1
site=$2
board=$3
max_kb=$4
cgi=$base/cgi-bin
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1"; }

# fetch URL -> status code; body in $work/body, headers in $work/head
fetch() {
  curl -s --max-time 30 -o "$work/body" -D "$work/head" -w '%{http_code}' "$@"
}

expect_page() {  # name url text
  local code
  code=$(fetch "$2")
  if [ "$code" = 200 ] && grep -aqF -- "$3" "$work/body"; then
    ok "$1"
  else
    fail "$1 (status $code, looked for '$3')"
  fi
}

expect_refused() {  # name url
  local code
  code=$(fetch --path-as-is "$1")
  case "$code" in
    403|404) ok "refused $1 ($code)" ;;
    *) fail "served $1 (status $code)" ;;
  esac
}

header_has() {  # header-name value
  tr -d '\r' < "$work/head" | grep -iq "^$1: $2\$"
}

# ---- pages and icons
expect_page "Center login page" "$cgi/PalaverAdmin.cgi" "Root Password"
expect_page "board list page" "$cgi/Palaver.cgi?db=$board" "Total Articles"
expect_page "front page" "$base/" "PalaverAdmin.cgi"
expect_page "help page" "$base/palaver/message/help.html" "Using a Palaver board"
expect_page "compose help page" "$base/palaver/message/helpwrite.html" "Writing an article"

code=$(fetch "$base/palaver/icon/write.gif")
if [ "$code" = 200 ] && header_has Content-Type image/gif \
   && cmp -s "$work/body" "$project/site/base/icon/write.gif"; then
  ok "icon served as image/gif, byte for byte"
else
  fail "icon (status $code)"
fi
for icon in dbcenter.gif helpwrite.gif type/txt.gif stat/bar90.gif; do
  code=$(fetch "$base/palaver/icon/$icon")
  [ "$code" = 200 ] && ok "icon $icon" || fail "icon $icon (status $code)"
done
# The drawings that modern pages show, with their type (the site sends nosniff).
for icon in write.svg blank.svg type/txt.svg stat/bar90.svg; do
  code=$(fetch "$base/palaver/icon/$icon")
  if [ "$code" = 200 ] && header_has Content-Type image/svg+xml \
     && cmp -s "$work/body" "$project/site/base/icon/$icon"; then
    ok "drawing $icon served as image/svg+xml"
  else
    fail "drawing $icon (status $code)"
  fi
done

# ---- the programs' pages may be framed by this site alone
for page in "PalaverAdmin.cgi" "Palaver.cgi?db=$board" "Palaver.cgi?db=$board&mode=admin" \
            "Palaver.cgi?db=no-such-board"; do
  code=$(fetch "$cgi/$page")
  if header_has X-Frame-Options SAMEORIGIN && header_has Content-Security-Policy "frame-ancestors 'self'"; then
    ok "$page (status $code) sent with X-Frame-Options and frame-ancestors"
  else
    fail "$page (status $code) frame headers: $(tr -d '\r' < "$work/head" | tr '\n' '|')"
  fi
done

# ---- private files: the database, logs, configuration, site messages
conf=$site/cgi-bin/Palaver.conf
real_base=$(sed -n 's/^[ \t]*RealBasePath[ \t]*=[ \t]*//p' "$conf" | head -1)
for f in "$real_base/data/$board.db" "$real_base/logs/access_log.$board" \
         "$site/cgi-bin/Palaver.conf" "$site/cgi-bin/PalaverAdmin.conf"; do
  [ -e "$f" ] || fail "expected file $f is missing (the refusal below proves nothing)"
done
expect_refused "$base/palaver/data/$board.db"
expect_refused "$base/palaver/data/./$board.db"
expect_refused "$base/palaver/data/%64emo.db"
# The derived order index beside the database (written by a list request).
fetch "$base/cgi-bin/Palaver.cgi?db=$board" >/dev/null
[ -e "$real_base/data/$board.db.idx" ] || fail "expected file $real_base/data/$board.db.idx is missing"
expect_refused "$base/palaver/data/$board.db.idx"
expect_refused "$base/palaver/logs/access_log.$board"
expect_refused "$base/palaver/data/../logs/access_log.$board"
expect_refused "$base/palaver/logs/error_log"
expect_refused "$base/cgi-bin/Palaver.conf"
expect_refused "$base/cgi-bin//Palaver.conf"
expect_refused "$base/cgi-bin/%50alaver.conf"
expect_refused "$base/cgi-bin/PalaverAdmin.conf"
expect_refused "$base/cgi-bin/Palaver.conf~"
expect_refused "$base/palaver/system/head.html"
expect_refused "$base/palaver/data/$board/"
# Nothing beside the databases is served, whatever its name.
printf 'not for the public\n' > "$real_base/data/notes.txt"
expect_refused "$base/palaver/data/notes.txt"
expect_refused "$base/palaver/data/"
rm -f "$real_base/data/notes.txt"
code=$(fetch "$base/palaver/")
# Apache makes every redirect absolute.
[ "$code" = 301 ] && { header_has Location / || header_has Location "$base/"; } \
  && ok "HtmlBasePath itself leads to the front page" \
  || fail "HtmlBasePath itself (status $code)"
expect_refused "$base/cgi-bin/Palaver.secret"
for f in lighttpd.conf apache.conf apache-site.conf nginx.conf nginx-site.conf \
         run/lighttpd.pid run/apache2.pid run/nginx.pid; do
  expect_refused "$base/$f"
done

# ---- uploads: post an HTML page and a shell script, then fetch them back
printf '<html><body><script>alert(document.cookie)</script>x</body></html>\n' > "$work/x.html"
printf '#!/bin/sh\necho "Content-type: text/plain"\necho\necho EXECUTED\n' > "$work/x.cgi"
chmod +x "$work/x.cgi"
post_file() {  # file subject
  fetch -F db="$board" -F mode=writesave -F num=0 -F page=1 -F ftype=6 -F fval= \
        -F pName=tester -F pEmail= -F pPassword=secret -F "pSubject=$2" \
        -F "pText=upload check" -F "pAttachFile=@$1" "$cgi/Palaver.cgi"
}
for f in x.html x.cgi; do
  code=$(post_file "$work/$f" "upload $f")
  if [ "$code" = 200 ] && grep -aq 'http-equiv="refresh"' "$work/body"; then
    ok "posted an article with $f"
  else
    fail "posting $f (status $code): $(head -c 300 "$work/body")"
  fi
done
fetch "$cgi/Palaver.cgi?db=$board" >/dev/null
list=$(cat "$work/body")
for f in x.html x.cgi; do
  link=$(grep -ao "href='/palaver/data/$board/[^']*$f'" <<<"$list" | head -1 | sed "s/^href='//; s/'\$//")
  if [ -z "$link" ]; then
    fail "no download link for $f on the list page"
    continue
  fi
  code=$(fetch "$base$link")
  if [ "$code" = 200 ] && cmp -s "$work/body" "$work/$f"; then
    ok "upload $f comes back byte for byte (not executed)"
  else
    fail "upload $f (status $code)"
  fi
  if header_has Content-Security-Policy sandbox && header_has X-Content-Type-Options nosniff; then
    ok "upload $f served with Content-Security-Policy: sandbox and nosniff"
  else
    fail "upload $f headers: $(tr -d '\r' < "$work/head" | tr '\n' '|')"
  fi
done

# ---- who runs the programs
if [ -n "${PALAVER_WEB_USER:-}" ]; then
  u=$PALAVER_WEB_USER
  uploads=$(find "$real_base/data/$board" -type f -name 'x*.html' | head -1)
  if [ -n "$uploads" ] && [ "$(stat -c %U "$uploads")" = "$u" ]; then
    ok "an upload belongs to $u, who ran the program"
  else
    fail "upload owner: $(stat -c %U "$uploads" 2>/dev/null)"
  fi
  foreign=$(find "$real_base/data" "$real_base/logs" "$site/cgi-bin" ! -user "$u" \
              ! -name Palaver.cgi ! -name PalaverAdmin.cgi ! -path "$site/cgi-bin" | head -3)
  [ -z "$foreign" ] && ok "everything the programs wrote belongs to $u" \
    || fail "files not $u's: $foreign"
  for f in Palaver.conf Palaver.secret PalaverAdmin.conf; do
    m=$(stat -c '%U %a' "$site/cgi-bin/$f" 2>/dev/null)
    [ "$m" = "$u 600" ] && ok "$f is readable by $u alone" || fail "$f: $m"
  done
fi

# ---- request body limit
head -c $(( (max_kb + 64) * 1024 )) /dev/zero > "$work/big.bin"
code=$(post_file "$work/big.bin" "too big")
[ "$code" = 413 ] && ok "request over ${max_kb} KB refused (413)" || fail "big request (status $code)"

# ---- only the programs run in the CGI directory
code=$(fetch "$base/cgi-bin/")
case "$code" in 403|404) ok "no listing of the CGI directory ($code)" ;; *) fail "CGI directory listing ($code)" ;; esac

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
