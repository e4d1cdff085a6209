#!/usr/bin/env bash
# The password-guessing robot (tests/hostile/guess_test.py) against the built
# programs, directly and through lighttpd on a free 127.0.0.1 port.
#   scripts/guess-test.sh            build dir: PALAVER_BUILD_DIR (default build)
# Needs python3 with python3-gdbm, and lighttpd (installed when missing unless
# HOSTILE_NO_DEPS=1).
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
build=${PALAVER_BUILD_DIR:-build}
case $build in /*) ;; *) build=$project/$build ;; esac
python=/usr/bin/python3
if [ "${HOSTILE_NO_DEPS:-0}" != 1 ]; then
  missing=()
  [ -x "$python" ] || missing+=(python3)
  "$python" -c 'import dbm.gnu' 2>/dev/null || missing+=(python3-gdbm)
  command -v lighttpd >/dev/null || missing+=(lighttpd)
  if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" = 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
fi
if [ ! -x "$build/bin/Palaver.cgi" ] || [ ! -x "$build/bin/PalaverAdmin.cgi" ]; then
  cmake -S "$project" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target Palaver PalaverAdmin
fi
exec "$python" "$project/tests/hostile/guess_test.py" --bin "$build/bin" "$@"
