#!/usr/bin/env bash
# Hostile-input and heavy-load tests of the built programs:
#   injection  the injection sweep (tests/hostile/injection_test.py; pages
#              parsed by html5-parser in a pool of worker processes, a sample
#              cross-checked by html5lib),
#   spam       robots against the spam defences (spam_test.py, programs and
#              lighttpd),
#   feed       the Atom feed read by feedparser and xmllint (feed_test.py,
#              lighttpd),
#   load       load and concurrency through lighttpd on 127.0.0.1 (load_test.py),
#   crash      writers killed with SIGKILL (crash_test.py).
#
#   scripts/hostile.sh [--only NAME[,NAME...]] [--deps-only] [BIN_DIR]
#                                     BIN_DIR holds Palaver.cgi and
#                                     PalaverAdmin.cgi (default build/bin;
#                                     built as Release when missing)
# Environment: LOAD_SECONDS   duration of the load test (default 60)
#              CRASH_ROUNDS   rounds of the crash test (default 300)
#              CRASH_SEED     seed of the crash test (default: from the clock;
#                             0 also means from the clock)
#              HOSTILE_QUICK  1: a reduced injection sweep (6 payloads, English)
#              HOSTILE_NO_DEPS 1: do not install missing packages
#              PALAVER_TEST_PORT first port the lighttpd tests try (each its
#                             own block of 30 from there; default: their own)
# Exits non-zero when any of them fails.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
all_tests="injection spam feed load crash"
only=$all_tests
deps_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=${2//,/ }; shift 2 ;;
    --only=*) only=${1#--only=}; only=${only//,/ }; shift ;;
    --deps-only) deps_only=1; shift ;;
    -*) echo "hostile.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
for t in $only; do
  [[ " $all_tests " == *" $t "* ]] || { echo "hostile.sh: no test $t ($all_tests)" >&2; exit 2; }
done
bin_dir=${1:-$project/build/bin}

if [ "${HOSTILE_NO_DEPS:-0}" != 1 ]; then
  missing=()
  [ -x "$python" ] || missing+=(python3)
  "$python" -c 'import html5_parser' 2>/dev/null || missing+=(python3-html5-parser)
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
[ "$deps_only" = 1 ] && exit 0

if [ ! -x "$bin_dir/Palaver.cgi" ] || [ ! -x "$bin_dir/PalaverAdmin.cgi" ]; then
  build_dir=$(dirname "$bin_dir")
  echo "hostile.sh: building Release into $build_dir"
  [ -f "$build_dir/CMakeCache.txt" ] ||
    cmake -S "$project" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" --target Palaver PalaverAdmin -j "$(nproc)"
fi
bin_dir=$(cd "$bin_dir" && pwd)

status=0
quick=()
[ "${HOSTILE_QUICK:-0}" = 1 ] && quick=(--quick)
crash_seed=()
[ "${CRASH_SEED:-0}" != 0 ] && crash_seed=(--seed "$CRASH_SEED")
port() {  # the first port of a test's block: PALAVER_TEST_PORT + offset, or its own default
  if [ -n "${PALAVER_TEST_PORT:-}" ]; then echo $((PALAVER_TEST_PORT + $1)); else echo "$2"; fi
}

for t in $only; do
  case "$t" in
    injection)
      echo "== injection sweep"
      "$python" "$project/tests/hostile/injection_test.py" --bin "$bin_dir" "${quick[@]}" \
        || status=1 ;;
    spam)
      echo "== spam defences against robots (programs and lighttpd)"
      "$python" "$project/tests/hostile/spam_test.py" --bin "$bin_dir" \
        --port "$(port 0 19100)" || status=1 ;;
    feed)
      echo "== Atom feed read by feedparser and xmllint (lighttpd)"
      "$python" "$project/tests/hostile/feed_test.py" --bin "$bin_dir" \
        --port "$(port 30 19120)" || status=1 ;;
    load)
      echo "== load and concurrency (${LOAD_SECONDS:-60} s)"
      "$python" "$project/tests/hostile/load_test.py" --bin "$bin_dir" \
        --seconds "${LOAD_SECONDS:-60}" --port "$(port 60 18500)" || status=1 ;;
    crash)
      echo "== killed writers (${CRASH_ROUNDS:-300} rounds)"
      "$python" "$project/tests/hostile/crash_test.py" --bin "$bin_dir" \
        --rounds "${CRASH_ROUNDS:-300}" "${crash_seed[@]}" || status=1 ;;
  esac
done

if [ "$status" = 0 ]; then
  echo "hostile.sh: all passed ($only)"
else
  echo "hostile.sh: FAILED ($only)" >&2
fi
exit "$status"
