#!/usr/bin/env bash
# Tests Palaver through real web servers, a real mail transfer agent and a
# real browser: installs what is missing (lighttpd, Apache, nginx, fcgiwrap,
# linkchecker, chromium, exim4, node), builds, serves a scratch site with
# lighttpd on a free 127.0.0.1 port, runs the curl checks, the link check,
# the mail test and the browser tests; then serves fresh sites with Apache
# (mod_cgid) and with nginx and fcgiwrap and runs the same curl checks
# against each; then builds the Debian package, installs it and checks a
# site set up from the installed files; and stops everything. Run as root,
# the programs run as www-data and the checks make sure of it.
# Screenshots go to test-output/browser/. Exit status non-zero on any failure.
#
#
#   scripts/web-test.sh [--only PART[,PART...]]
#
# PART: lighttpd (curl checks, links, mail, browser), apache, nginx, package;
# default all, in that order. Parts are independent (own sites, own ports),
# so scripts/test.sh runs them as separate stages side by side.
#
# Environment: PALAVER_BUILD_DIR (default build/), PALAVER_KEEP_SITE=1 keeps
# the scratch sites for inspection, PALAVER_TEST_PORT first port tried
# (default 18080; the servers take the free ports from there on).
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
cd "$project"
build_dir=${PALAVER_BUILD_DIR:-$project/build}
parts="lighttpd apache nginx package"
case "${1:-}" in
  --only) parts=${2//,/ } ;;
  --only=*) parts=${1#--only=}; parts=${parts//,/ } ;;
  "") ;;
  *) echo "web-test.sh: unknown argument $1" >&2; exit 2 ;;
esac
for part in $parts; do
  case "$part" in
    lighttpd|apache|nginx|package) ;;
    *) echo "web-test.sh: no part $part (lighttpd apache nginx package)" >&2; exit 2 ;;
  esac
done
want() { [[ " $parts " == *" $1 "* ]]; }

# ---- packages
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
scripts/deps.sh
scripts/server-deps.sh apache nginx
missing=()
# fonts-noto-cjk: the Korean and Japanese glyphs of the UTF-8 board screenshots.
for p in chromium exim4-daemon-light fonts-nanum fonts-noto-cjk linkchecker dpkg-dev file; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
if want lighttpd; then
  scripts/node-modules.sh tests/browser playwright-core
fi

# ---- build (configured only when new, so a build directory that
# scripts/test.sh configured keeps its options)
[ -f "$build_dir/CMakeCache.txt" ] ||
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target Palaver PalaverAdmin -j "$(nproc)"

# ---- a scratch site on a free port
. scripts/ports.sh
ports_from "${PALAVER_TEST_PORT:-18080}"
sites=()
new_site() {  # a scratch site the web server's user can reach -> $site
  site=$(mktemp -d /tmp/palaver-web-XXXXXX)
  chmod 0755 "$site"
  sites+=("$site")
}
max_kb=4096
web_user=""
[ "$(id -u)" -eq 0 ] && web_user=www-data
export PALAVER_MAX_REQUEST_KB=$max_kb PALAVER_BUILD_DIR=$build_dir
# The curl, upload and script-payload checks post to the demo board without
# its compose form: no Spam Guard on the scratch sites' demo boards.
export PALAVER_DEMO_SPAM_GUARD=false
cleanup() {
  for s in "${sites[@]}"; do
    PALAVER_SITE=$s scripts/serve.sh stop >/dev/null 2>&1 || true
    if [ "${PALAVER_KEEP_SITE:-0}" = 1 ]; then echo "Site kept in $s"; else rm -rf "$s"; fi
  done
}
trap cleanup EXIT
status=0

if want lighttpd; then
  free_port
  new_site
  export PALAVER_SITE=$site PALAVER_PORT=$port
  scripts/serve.sh --background --no-deps --no-build
  base=http://127.0.0.1:$port

  echo "== Web server checks (curl, lighttpd)"
  PALAVER_WEB_USER=$web_user tests/web/curl_test.sh "$base" "$site" demo "$max_kb" || status=1

  echo "== Links of the demo site (linkchecker)"
  tests/web/link_test.sh "$base" demo || status=1

  echo "== Notification mail through exim4"
  if [ "$(id -u)" -eq 0 ]; then
    tests/web/mail_test.sh "$base" "$site" || status=1
  else
    echo "skipped: the mail test needs root (it adds local users and a mail domain)"
  fi

  echo "== Browser tests (chromium)"
  rm -rf test-output/browser
  # The UTF-8 and modern boards are created in the Center with the initial
  # root password, so those tests run before board.test.mjs changes it.
  (cd tests/browser && PALAVER_URL=$base PALAVER_DEMO_BOARD=demo \
     PALAVER_SHOTS="$project/test-output/browser" \
     node --test --test-concurrency=1 utf8.test.mjs modern.test.mjs) || status=1
  (cd tests/browser && PALAVER_URL=$base PALAVER_DEMO_BOARD=demo \
     PALAVER_SHOTS="$project/test-output/browser" \
     node --test --test-concurrency=1 xss.test.mjs board.test.mjs spam.test.mjs) || status=1

  PALAVER_SITE=$site scripts/serve.sh stop
fi

for server in apache nginx; do
  want "$server" || continue
  echo "== Web server checks (curl, $server)"
  free_port
  new_site
  if PALAVER_SITE=$site PALAVER_PORT=$port PALAVER_SERVER=$server \
       scripts/serve.sh --background --no-deps --no-build; then
    PALAVER_WEB_USER=$web_user tests/web/curl_test.sh "http://127.0.0.1:$port" "$site" demo "$max_kb" \
      || status=1
  else
    echo "FAIL - serve.sh could not serve the site with $server"
    status=1
  fi
  PALAVER_SITE=$site scripts/serve.sh stop
done

want package && echo "== The Debian package"
if ! want package; then
  :
elif [ "$(id -u)" -eq 0 ]; then
  free_port
  cmake --build "$build_dir" -j "$(nproc)"
  tests/web/package_test.sh "$build_dir" "$port" || status=1
else
  echo "skipped: installing the package needs root"
fi

if [ "$status" = 0 ]; then echo "Web tests passed ($parts)."; else echo "Web tests FAILED ($parts)."; fi
exit "$status"
