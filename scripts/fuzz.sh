#!/bin/bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) in build-fuzz with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs each one
# for a bounded time from a scratch copy of its seed corpus
# (tests/fuzz/corpus/<target>/), FUZZ_JOBS targets at a time (default: one
# per processor; each target is one process and keeps its full time). Exits
# non-zero when any target crashes, leaks or breaks an invariant; the input
# that did it is kept in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh                     every target, FUZZ_SECONDS (30) each
#   scripts/fuzz.sh board multipart     only these targets
#   scripts/fuzz.sh --build-only        build the targets, run none
#
# FUZZ_SEED sets libFuzzer's random seed (the same seed, the same sequence of
# mutations; scripts/test.sh uses 1 for its short form); unset or 0, a seed
# from the clock, printed in each target's log.
#
# A longer run (for example before a release): one hour per target, with the
# corpus kept between runs so that coverage accumulates:
#
#   FUZZ_SECONDS=3600 FUZZ_CORPUS_DIR=$HOME/palaver-fuzz-corpus scripts/fuzz.sh
#
# New inputs worth keeping as seeds can be merged back into the repository
# corpus with: build-fuzz/bin/fuzz_<target> -merge=1 tests/fuzz/corpus/<target> <dir>
# A crashing input is replayed by passing its file to the target.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-30}

# Longest input per target: enough for a real request or file, small enough
# to keep the executions fast.
max_len() {
  case "$1" in
    board) echo 8192 ;;
    multipart) echo 8192 ;;
    settings) echo 8192 ;;
    urlencoded) echo 4096 ;;
    hputs) echo 4096 ;;
    cookie) echo 2048 ;;
    urlcode) echo 2048 ;;
    email) echo 256 ;;
    *) echo 4096 ;;
  esac
}

build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
if [ $# -gt 0 ]; then
  targets="$*"
else
  targets=$(cd "$root/tests/fuzz" && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//')
fi

command -v clang++ >/dev/null || "$root/scripts/deps.sh" clang
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPALAVER_FUZZ=ON -DPALAVER_TESTS=OFF -DPALAVER_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done) \
  >/dev/null
[ "$build_only" = 1 ] && { echo "fuzz: targets built in $build/bin"; exit 0; }

mkdir -p "$build/artifacts"
scratch=$(mktemp -d /tmp/palaver-fuzz-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
jobs=${FUZZ_JOBS:-$(nproc)}
seed=()
[ "${FUZZ_SEED:-0}" != 0 ] && seed=(-seed="$FUZZ_SEED")

# One target: its corpus, its log, its verdict in $scratch/<target>.status.
run_target() {
  t=$1
  if [ -n "${FUZZ_CORPUS_DIR:-}" ]; then
    corpus="$FUZZ_CORPUS_DIR/$t"
  else
    corpus="$scratch/$t"
  fi
  mkdir -p "$corpus"
  if [ -d "$root/tests/fuzz/corpus/$t" ]; then
    cp "$root/tests/fuzz/corpus/$t"/* "$corpus"/
  fi
  log="$build/artifacts/fuzz_$t.log"
  if "$build/bin/fuzz_$t" "$corpus" -max_total_time="$seconds" -max_len="$(max_len "$t")" \
      -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "${seed[@]}" \
      -artifact_prefix="$build/artifacts/$t-" >"$log" 2>&1; then
    echo 0 >"$scratch/$t.status"
  else
    echo 1 >"$scratch/$t.status"
  fi
}

report() {
  t=$1
  log="$build/artifacts/fuzz_$t.log"
  echo "== fuzz_$t (${seconds}s, max_len $(max_len "$t"), $(grep -m1 -o 'Seed: [0-9]*' "$log" || echo 'no seed'))"
  if [ "$(cat "$scratch/$t.status" 2>/dev/null || echo 1)" = 0 ]; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
  else
    echo "   FAILED: see $log"
    grep -E '^==[0-9]+==ERROR|^SUMMARY|invariant broken|Test unit written' "$log" | sed 's/^/   /' || true
    failed="$failed $t"
  fi
}

failed=""
count=0
running=()
for t in $targets; do
  run_target "$t" &
  running+=("$t")
  if [ ${#running[@]} -ge "$jobs" ]; then
    wait
    for r in "${running[@]}"; do report "$r"; done
    running=()
  fi
  count=$((count + 1))
done
wait
for r in "${running[@]}"; do report "$r"; done

nfailed=$(echo $failed | wc -w)
echo "stage-counts: passed=$((count - nfailed)) failed=$nfailed"
if [ -n "$failed" ]; then
  echo "fuzz: failures in:$failed"
  exit 1
fi
echo "fuzz: no failures"
