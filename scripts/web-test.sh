#!/usr/bin/env bash
# Tests Palaver through a real web server, a real mail transfer agent and a
# real browser: installs what is missing (lighttpd, chromium, exim4, node),
# builds, serves a scratch site with lighttpd on a free 127.0.0.1 port, runs
# the curl checks, the mail test and the browser tests, and stops everything.
# Screenshots go to test-output/browser/. Exit status non-zero on any failure.
#
# Environment: PALAVER_BUILD_DIR (default build/), PALAVER_KEEP_SITE=1 keeps
# the scratch site for inspection.
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
cd "$project"
build_dir=${PALAVER_BUILD_DIR:-$project/build}

# ---- packages
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
scripts/deps.sh
missing=()
for p in chromium exim4-daemon-light fonts-nanum; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

# ---- build
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target Palaver PalaverAdmin -j "$(nproc)"

# ---- a scratch site on a free port
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=18080
while ! port_free "$port"; do
  port=$((port + 1))
  [ "$port" -gt 18180 ] && { echo "no free port in 18080-18180" >&2; exit 1; }
done
site=$(mktemp -d /tmp/palaver-web-XXXXXX)
max_kb=4096
export PALAVER_SITE=$site PALAVER_PORT=$port PALAVER_MAX_REQUEST_KB=$max_kb PALAVER_BUILD_DIR=$build_dir
cleanup() {
  scripts/serve.sh stop >/dev/null 2>&1 || true
  if [ "${PALAVER_KEEP_SITE:-0}" = 1 ]; then echo "Site kept in $site"; else rm -rf "$site"; fi
}
trap cleanup EXIT
scripts/serve.sh --background --no-deps --no-build
base=http://127.0.0.1:$port

status=0
echo "== Web server checks (curl)"
tests/web/curl_test.sh "$base" "$site" demo "$max_kb" || status=1

echo "== Notification mail through exim4"
if [ "$(id -u)" -eq 0 ]; then
  tests/web/mail_test.sh "$base" "$site" || status=1
else
  echo "skipped: the mail test needs root (it adds local users and a mail domain)"
fi

echo "== Browser tests (chromium)"
rm -rf test-output/browser
(cd tests/browser && PALAVER_URL=$base PALAVER_DEMO_BOARD=demo \
   PALAVER_SHOTS="$project/test-output/browser" \
   node --test --test-concurrency=1 xss.test.mjs board.test.mjs) || status=1

if [ "$status" = 0 ]; then echo "Web tests passed."; else echo "Web tests FAILED."; fi
exit "$status"
