#!/usr/bin/env bash
# Tests the programs run as FastCGI applications:
#   1. the differential test: one FastCGI process of each program against
#      separate CGI processes, request by request (tests/fastcgi/diff_test.py);
#   2. the life of a process: max requests, SIGTERM/SIGUSR1, configuration
#      and secret changes, per-request CPU time (tests/fastcgi/life_test.py);
#   3. the curl checks of tests/web/curl_test.sh with lighttpd (mod_fastcgi),
#      nginx and Apache (mod_proxy_fcgi, both with spawn-fcgi and multiwatch),
#      each a private instance on a free 127.0.0.1 port (serve.sh --fastcgi);
#   4. the load test against FastCGI: plainly, with processes ended by
#      SIGTERM under load (no accepted request lost) and killed by SIGKILL
#      (0 lost posts, no partial article);
#   5. the crash test with FastCGI processes killed in the middle of a
#      request (FASTCGI_CRASH_ROUNDS, default 40);
#   6. the browser flow tests/browser/board.test.mjs (Debian's chromium)
#      once against the lighttpd FastCGI site, after its curl checks (about
#      45 s on the loaded 2-core machine; FASTCGI_BROWSER=0 leaves it out).
# Runs standalone from the repository root; exit status non-zero on failure.
#
# Environment: PALAVER_BUILD_DIR (default build), PALAVER_TEST_PORT (first
# port tried, default 18180), FASTCGI_ROUNDS (differential rounds, default 2),
# FASTCGI_LOAD_SECONDS (each load run, default 10), FASTCGI_CRASH_ROUNDS
# (default 40), PALAVER_KEEP_SITE=1 keeps sites,
# FASTCGI_BROWSER=0 leaves out the browser flow (which needs chromium, node
# and npm: installed when missing, as scripts/web-test.sh does).
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
cd "$project"
build_dir=${PALAVER_BUILD_DIR:-$project/build}
started=$(date +%s)

scripts/deps.sh
scripts/server-deps.sh apache nginx fastcgi python3-gdbm
if [ "${FASTCGI_BROWSER:-1}" = 1 ]; then
  browser_packages=chromium
  command -v node >/dev/null && command -v npm >/dev/null || browser_packages="$browser_packages nodejs npm"
  # shellcheck disable=SC2086
  scripts/server-deps.sh $browser_packages
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target Palaver PalaverAdmin -j2
bin=$build_dir/bin

. scripts/ports.sh
ports_from "${PALAVER_TEST_PORT:-18180}"
sites=()
cleanup() {
  for s in "${sites[@]}"; do
    PALAVER_SITE=$s scripts/serve.sh stop >/dev/null 2>&1 || true
    if [ "${PALAVER_KEEP_SITE:-0}" = 1 ]; then echo "Site kept in $s"; else rm -rf "$s"; fi
  done
}
trap cleanup EXIT
web_user=""
[ "$(id -u)" -eq 0 ] && web_user=www-data
max_kb=4096

status=0
echo "== Differential test: one FastCGI process against CGI processes"
/usr/bin/python3 tests/fastcgi/diff_test.py --bin "$bin" --rounds "${FASTCGI_ROUNDS:-2}" || status=1

echo "== The life of a FastCGI process"
/usr/bin/python3 tests/fastcgi/life_test.py --bin "$bin" || status=1

for server in lighttpd nginx apache; do
  echo "== Web server checks (curl, $server, FastCGI)"
  free_port
  site=$(mktemp -d /tmp/palaver-fcgi-web-XXXXXX)
  chmod 0755 "$site"
  sites+=("$site")
  # The curl checks post without the compose form: the demo board without Spam Guard.
  if PALAVER_SITE=$site PALAVER_PORT=$port PALAVER_SERVER=$server PALAVER_MAX_REQUEST_KB=$max_kb \
       PALAVER_DEMO_SPAM_GUARD=false \
       PALAVER_BUILD_DIR=$build_dir scripts/serve.sh --background --no-deps --no-build --fastcgi \
       >/dev/null; then
    PALAVER_WEB_USER=$web_user tests/web/curl_test.sh "http://127.0.0.1:$port" "$site" demo "$max_kb" \
      > "$site/run/curl.log" 2>&1 || status=1
    grep -v '^ok' "$site/run/curl.log" || true
    if [ "$server" = lighttpd ] && [ "${FASTCGI_BROWSER:-1}" = 1 ]; then
      echo "-- Browser flow (board.test.mjs) on FastCGI"
      scripts/node-modules.sh tests/browser playwright-core
      (cd tests/browser && PALAVER_URL=http://127.0.0.1:$port PALAVER_DEMO_BOARD=demo \
         PALAVER_SHOTS="$project/test-output/browser-fastcgi" \
         node --test --test-concurrency=1 board.test.mjs > "$site/run/browser.log" 2>&1) ||
        { status=1; cat "$site/run/browser.log"; }
      grep -E '^# (pass|fail)' "$site/run/browser.log" || true
    fi
    # The pages came from FastCGI processes, running as the web user.
    pids=$(pgrep -f "^$site/cgi-bin/Palaver.cgi" || true)
    if [ -z "$pids" ]; then
      echo "FAIL - no FastCGI process of Palaver.cgi"; status=1
    else
      for pid in $pids; do
        user=$(ps -o user= -p "$pid")
        if [ -n "$web_user" ] && [ "$user" != "$web_user" ]; then
          echo "FAIL - FastCGI process $pid runs as $user"; status=1
        fi
      done
      echo "ok - $(wc -w <<<"$pids") FastCGI processes of Palaver.cgi${web_user:+ as $web_user}"
    fi
  else
    echo "FAIL - serve.sh --fastcgi could not serve the site with $server"
    status=1
  fi
  PALAVER_SITE=$site scripts/serve.sh stop >/dev/null
done

echo "== Load test against FastCGI"
for mode in "" term kill; do
  free_port
  args=(--fastcgi --bin "$bin" --seconds "${FASTCGI_LOAD_SECONDS:-10}" --readers 4 --writers 2 --port "$port")
  # Without stops, the processes live through the run: a process that ends
  # at its request limit while lighttpd is sending it a request (each has a
  # socket of its own there) cuts that request off, which the stop modes
  # tolerate and count.
  if [ -n "$mode" ]; then
    args+=(--stop-processes "$mode" --stop-every 1.5)
  else
    args+=(--max-requests-per-process 100000)
  fi
  echo "-- ${mode:-no processes stopped}"
  /usr/bin/python3 tests/hostile/load_test.py "${args[@]}" | tail -3 || status=1
done

echo "== Crash test: FastCGI processes killed in the middle of a request"
/usr/bin/python3 tests/hostile/crash_test.py --fastcgi --bin "$bin" --rounds "${FASTCGI_CRASH_ROUNDS:-40}" \
  | tail -4 || status=1

echo "FastCGI tests took $(( $(date +%s) - started )) s."
if [ "$status" = 0 ]; then echo "FastCGI tests passed."; else echo "FastCGI tests FAILED."; fi
exit "$status"
