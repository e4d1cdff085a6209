#!/usr/bin/env bash
# Hostile-input and heavy-load tests of the built programs:
#   1. injection sweep (tests/hostile/injection_test.py, html5lib),
#   2. load and concurrency through lighttpd on 127.0.0.1 (load_test.py),
#   3. writers killed with SIGKILL (crash_test.py),
#   4. robots against the spam defences (spam_test.py) and the Atom feed
#      read by feedparser and xmllint (feed_test.py), through lighttpd.
#
#   scripts/hostile.sh [BIN_DIR]      BIN_DIR holds Palaver.cgi and
#                                     PalaverAdmin.cgi (default build/bin;
#                                     built as Release when missing)
# Environment: LOAD_SECONDS   duration of the load test (default 60)
#              CRASH_ROUNDS   rounds of the crash test (default 300)
#              HOSTILE_QUICK  1: a reduced injection sweep (6 payloads, English)
#              HOSTILE_NO_DEPS 1: do not install missing packages
# Exits non-zero when any of them fails.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${1:-$project/build/bin}
python=/usr/bin/python3

if [ "${HOSTILE_NO_DEPS:-0}" != 1 ]; then
  missing=()
  [ -x "$python" ] || missing+=(python3)
  "$python" -c 'import html5lib' 2>/dev/null || missing+=(python3-html5lib)
  "$python" -c 'import dbm.gnu' 2>/dev/null || missing+=(python3-gdbm)
  command -v lighttpd >/dev/null || missing+=(lighttpd)
  "$python" -c 'import feedparser' 2>/dev/null || missing+=(python3-feedparser)
  command -v xmllint >/dev/null || missing+=(libxml2-utils)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "hostile.sh: installing ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" = 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
fi

if [ ! -x "$bin_dir/Palaver.cgi" ] || [ ! -x "$bin_dir/PalaverAdmin.cgi" ]; then
  build_dir=$(dirname "$bin_dir")
  echo "hostile.sh: building Release into $build_dir"
  cmake -S "$project" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DPALAVER_BENCH=OFF \
        -DPALAVER_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target Palaver PalaverAdmin -j "$(nproc)"
fi
bin_dir=$(cd "$bin_dir" && pwd)

status=0
quick=()
[ "${HOSTILE_QUICK:-0}" = 1 ] && quick=(--quick)

echo "== injection sweep"
"$python" "$project/tests/hostile/injection_test.py" --bin "$bin_dir" "${quick[@]}" || status=1
echo "== spam defences against robots (programs and lighttpd)"
"$python" "$project/tests/hostile/spam_test.py" --bin "$bin_dir" || status=1
echo "== Atom feed read by feedparser and xmllint (lighttpd)"
"$python" "$project/tests/hostile/feed_test.py" --bin "$bin_dir" || status=1
echo "== load and concurrency (${LOAD_SECONDS:-60} s)"
"$python" "$project/tests/hostile/load_test.py" --bin "$bin_dir" --seconds "${LOAD_SECONDS:-60}" \
  || status=1
echo "== killed writers (${CRASH_ROUNDS:-300} rounds)"
"$python" "$project/tests/hostile/crash_test.py" --bin "$bin_dir" --rounds "${CRASH_ROUNDS:-300}" \
  || status=1

if [ "$status" = 0 ]; then
  echo "hostile.sh: all passed"
else
  echo "hostile.sh: FAILED" >&2
fi
exit "$status"
