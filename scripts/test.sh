#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#  1. unit and end-to-end tests (ctest) in a Release build,
#  2. the same again under AddressSanitizer (with leak detection) and
#     UndefinedBehaviorSanitizer,
#  3. tests through a real web server, mail transfer agent and browser,
#  4. the hostile-input, load and crash-safety tests,
#  5. a short pass of every fuzz target.
# Environment: LOAD_SECONDS (load test length, default 60), FUZZ_SECONDS
# (per fuzz target, default 30), SKIP_WEB=1 / SKIP_HOSTILE=1 / SKIP_FUZZ=1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
export TZ=${TZ:-UTC}
failed=()

echo "== Release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs") || failed+=("ctest (Release)")

echo "== Sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPALAVER_SANITIZE=ON -DPALAVER_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-asan && ctest --output-on-failure -j "$jobs"
) || failed+=("ctest (ASan+UBSan)")

if [ "${SKIP_WEB:-0}" != 1 ]; then
  echo "== Web server, mail and browser tests"
  PALAVER_BUILD_DIR=$PWD/build scripts/web-test.sh || failed+=("web-test")
fi
if [ "${SKIP_HOSTILE:-0}" != 1 ] && [ -x scripts/hostile.sh ]; then
  echo "== Hostile input, load and crash safety"
  scripts/hostile.sh build/bin || failed+=("hostile")
fi
if [ "${SKIP_FUZZ:-0}" != 1 ] && [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing (short pass)"
  FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh || failed+=("fuzz")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
