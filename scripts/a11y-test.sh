#!/usr/bin/env bash
# Audits the modern pages: Lighthouse 12 (mobile emulation) and axe-core in
# Debian's chromium, against a scratch site served by lighttpd on a free
# 127.0.0.1 port. The audited board is modern and its colours are poor on
# purpose (grey on grey, yellow on white); the Center runs with
# DefaultPageStyle = modern. Fails when a page scores under 95 in
# accessibility or best practices, a list, article or search page under 95
# in SEO, or axe-core finds a serious or critical violation. Prints each
# page's scores and the runtime.
#
# Usage: scripts/a11y-test.sh [--classic]
#   --classic  also measure the same pages on a classic board (reported, not
#              enforced)
# Environment: PALAVER_BUILD_DIR (default build/), PALAVER_TEST_PORT (first
# port tried, default 18480), PALAVER_KEEP_SITE=1 keeps the scratch site.
# Needs: lighttpd, chromium, node and npm (the npm packages come from
# tests/a11y/package-lock.json).
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
cd "$project"
build_dir=${PALAVER_BUILD_DIR:-$project/build}
classic=0
[ "${1:-}" = "--classic" ] && classic=1
started=$(date +%s)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
scripts/deps.sh
missing=()
for p in chromium lighttpd; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
scripts/node-modules.sh tests/a11y lighthouse

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target Palaver PalaverAdmin -j 2 >/dev/null

. scripts/ports.sh
ports_from "${PALAVER_TEST_PORT:-18480}"
free_port
site=$(mktemp -d /tmp/palaver-a11y-XXXXXX)
chmod 0755 "$site"
cleanup() {
  PALAVER_SITE=$site scripts/serve.sh stop >/dev/null 2>&1 || true
  if [ "${PALAVER_KEEP_SITE:-0}" = 1 ]; then echo "Site kept in $site"; else rm -rf "$site"; fi
}
trap cleanup EXIT
export PALAVER_SITE=$site PALAVER_PORT=$port PALAVER_BUILD_DIR=$build_dir
scripts/serve.sh --no-deps --no-build --no-start >/dev/null
echo "DefaultPageStyle = modern" >> "$site/cgi-bin/Palaver.conf"
command -v curl >/dev/null || { echo "a11y-test: needs curl" >&2; exit 1; }

cgi_dir=$site/cgi-bin
long_word=$(printf 'w%.0s' $(seq 200))
# Creates BOARD through the Center and configures it with STYLE and poor colours.
make_board() {
  local board=$1 style=$2
  curl -fsS -o /dev/null --data "mode=create&db=$board&password=4817" "$base/cgi-bin/PalaverAdmin.cgi"
  python3 scripts/configure-board.py "$cgi_dir" "$board" \
    --set cPassword=poor --set cPassword2=poor --set cTitle="Poor colours board" \
    --set cMessage="A board whose colours are poor on purpose" \
    --set cAdminName="Audit" --set cAdminEmail=audit@example.com \
    --set cMailToAdmin=false --set cMailToSender=false --set cUseSysDefHtml=true \
    --set cLanguage=english --set cHomeUrl=/ --set cPageStyle="$style" --set cSpamGuard=false \
    --set cListTitleFontColor=white --set cListTitleBgColor="#ffff99" \
    --set cListArticleFontColor="#9a9a9a" --set cListArticleBgColor="#b0b0b0" \
    --set conMouseOverBgColor="#c0c0c0" \
    --set cReadTitleFontColor="#dddddd" --set cReadTitleBgColor=white \
    --set cReadTextFontColor=yellow --set cReadTextBgColor=white \
    --set cWriteTitleFontColor="#cccccc" --set cWriteTitleBgColor="#eeeeee" \
    --post "Audit|Colours on purpose|Grey on grey and yellow on white: the modern pages pick readable text colours.|0" \
    --post "Visitor|Re: Colours on purpose|A long word: $long_word|1" \
    --post "Audit|A long line|$(printf 'line %.0s' $(seq 80))|0"
  python3 scripts/configure-board.py "$cgi_dir" "$board" --password poor --set cSpamGuard=true
}
scripts/serve.sh --background --no-deps --no-build >/dev/null
base=http://127.0.0.1:$port
make_board poor modern
[ "$classic" = 1 ] && make_board old classic
status=0
(cd tests/a11y && PALAVER_URL=$base PALAVER_A11Y_BOARD=poor PALAVER_A11Y_PASSWORD=poor \
   PALAVER_A11Y_LABEL=modern PALAVER_A11Y_ENFORCE=1 PALAVER_A11Y_CENTER=1 node audit.mjs) || status=1
if [ "$classic" = 1 ]; then
  sed -i 's/^DefaultPageStyle = modern$/DefaultPageStyle = classic/' "$site/cgi-bin/Palaver.conf"
  (cd tests/a11y && PALAVER_URL=$base PALAVER_A11Y_BOARD=old PALAVER_A11Y_PASSWORD=poor \
     PALAVER_A11Y_LABEL=classic PALAVER_A11Y_CENTER=1 node audit.mjs) || true
fi
echo "a11y-test: $(( $(date +%s) - started )) s"
[ "$status" = 0 ] && echo "a11y-test: passed" || echo "a11y-test: FAILED"
exit "$status"
