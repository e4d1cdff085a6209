#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a table of stages
# (STAGES below), each timed, with up to three of them side by side; ends with
# a table of stage, seconds, passed and failed, also written to
# build/test-times.txt. Exit status non-zero when any stage failed.
#
#   scripts/test.sh                    every stage, short forms
#   scripts/test.sh --long             every stage, long forms (fuzz, load, crash)
#   scripts/test.sh --stage NAME       only this stage (repeatable; "hostile"
#                                      names every hostile-* stage), after the
#                                      builds it needs (up-to-date builds are
#                                      not redone)
#   scripts/test.sh --skip NAME        every stage but this one (repeatable)
#   scripts/test.sh --list             the stages, what they need, and commands
#   scripts/test.sh -v                 stage output on the console as well
#
# Each stage's output goes to build/test-logs/NAME.log; the tail of it is
# printed when the stage fails. Environment: PALAVER_TEST_JOBS (stages side
# by side, default 3), FUZZ_SECONDS, LOAD_SECONDS, CRASH_ROUNDS (see the
# short and long forms below); SKIP_WEB=1, SKIP_HOSTILE=1, SKIP_FUZZ=1 as
# --skip web, hostile, fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# ---------------------------------------------------------------- stages
# One line per stage: name, the stages it needs (comma list, - for none),
# how it shares the machine, and its command (run by bash from the repository
# root, output to its log). "shared": runs beside another stage. "alone": a
# time-bounded stage, whose amount of work depends on the processor time it
# gets (fuzzing, the load test): nothing runs beside it. Stages start in this
# order as soon as what they need has passed. A stage that starts servers
# takes its ports from $PALAVER_TEST_PORT on (a block of 100 of its own).
# A need written ~NAME only orders: the stage waits for NAME when NAME is
# part of the run, passed or not, and --stage does not add NAME for it. The
# Release build runs first with the whole machine, since most stages need it
# and the injection sweep, the longest, starts as soon as it is there; the
# other two builds then run beside the first stages, and the stages that
# mostly wait (browsers, servers, killed writers) fill the processors beside
# the ones that compute.
STAGES=(
  "release           -          shared  build_dir build -DCMAKE_BUILD_TYPE=Release -DPALAVER_TESTS=ON -DPALAVER_BENCH=ON"
  "hostile-injection release    shared  scripts/hostile.sh --only injection build/bin"
  "asan              ~release   shared  build_dir build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DPALAVER_SANITIZE=ON -DPALAVER_TESTS=ON -DPALAVER_BENCH=OFF"
  "ctest             release    shared  run_ctest build"
  "asan-ctest        asan       shared  run_ctest build-asan"
  "web-lighttpd      release    shared  PALAVER_BUILD_DIR=\$PWD/build scripts/web-test.sh --only lighttpd"
  "web-apache        release    shared  PALAVER_BUILD_DIR=\$PWD/build scripts/web-test.sh --only apache"
  "web-nginx         release    shared  PALAVER_BUILD_DIR=\$PWD/build scripts/web-test.sh --only nginx"
  "web-package       release    shared  PALAVER_BUILD_DIR=\$PWD/build scripts/web-test.sh --only package"
  "hostile-crash     release    shared  scripts/hostile.sh --only crash build/bin"
  "hostile-spam      release    shared  scripts/hostile.sh --only spam build/bin"
  "hostile-feed      release    shared  scripts/hostile.sh --only feed build/bin"
  "hostile-guess     release    shared  PALAVER_BUILD_DIR=\$PWD/build scripts/guess-test.sh"
  "a11y              release    shared  PALAVER_BUILD_DIR=\$PWD/build scripts/a11y-test.sh"
  "pg                release    shared  PALAVER_BUILD_DIR=\$PWD/build scripts/pg-test.sh"
  "fastcgi           release    shared  PALAVER_BUILD_DIR=\$PWD/build scripts/fastcgi-test.sh"
  "fuzz-build        ~release   shared  scripts/fuzz.sh --build-only"
  "hostile-load      release    alone   scripts/hostile.sh --only load build/bin"
  "fuzz              fuzz-build alone   scripts/fuzz.sh"
)

# Short forms (what CI runs) and long forms (--long) of the stages that can
# only sample: seconds of fuzzing per target, seconds of load, rounds of
# killed writers. The short forms use fixed seeds; the long ones fresh seeds.
# The FastCGI stage's load runs (three) and crash rounds have their own.
short_form() {
  export FUZZ_SECONDS=${FUZZ_SECONDS:-30} FUZZ_SEED=${FUZZ_SEED:-1}
  export LOAD_SECONDS=${LOAD_SECONDS:-60}
  export CRASH_ROUNDS=${CRASH_ROUNDS:-300} CRASH_SEED=${CRASH_SEED:-1}
  export FASTCGI_LOAD_SECONDS=${FASTCGI_LOAD_SECONDS:-10} FASTCGI_CRASH_ROUNDS=${FASTCGI_CRASH_ROUNDS:-40}
}
long_form() {
  export FUZZ_SECONDS=${FUZZ_SECONDS:-600} FUZZ_SEED=${FUZZ_SEED:-0}
  export LOAD_SECONDS=${LOAD_SECONDS:-600}
  export CRASH_ROUNDS=${CRASH_ROUNDS:-3000} CRASH_SEED=${CRASH_SEED:-0}
  export FASTCGI_LOAD_SECONDS=${FASTCGI_LOAD_SECONDS:-60} FASTCGI_CRASH_ROUNDS=${FASTCGI_CRASH_ROUNDS:-300}
  export PALAVER_TEST_LONG=1
}

# ---------------------------------------------------------------- stage helpers
# Configures (when not yet configured with these options) and builds a
# build directory; make rebuilds only what changed.
build_dir() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# ctest in a build directory; reports its counts.
run_ctest() {
  local dir=$1 status=0 summary
  if [ "$dir" = build-asan ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fi
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)") 2>&1 | tee "$dir/ctest-output.txt" \
    || status=$?
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' \
              "$dir/ctest-output.txt" | tail -1 || true)
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    echo "stage-counts: passed=$((BASH_REMATCH[2] - BASH_REMATCH[1])) failed=${BASH_REMATCH[1]}"
  fi
  return "$status"
}

# ---------------------------------------------------------------- arguments
verbose=0
list=0
long=0
selected=()
skipped=()
while [ $# -gt 0 ]; do
  case "$1" in
    --stage) selected+=("${2:?--stage needs a name}"); shift 2 ;;
    --stage=*) selected+=("${1#--stage=}"); shift ;;
    --skip) skipped+=("${2:?--skip needs a name}"); shift 2 ;;
    --skip=*) skipped+=("${1#--skip=}"); shift ;;
    --list) list=1; shift ;;
    --long) long=1; shift ;;
    -v|--verbose) verbose=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ "${SKIP_WEB:-0}" = 1 ] && skipped+=(web)
[ "${SKIP_HOSTILE:-0}" = 1 ] && skipped+=(hostile)
[ "${SKIP_FUZZ:-0}" = 1 ] && skipped+=(fuzz fuzz-build)

names=()
declare -A needs share command
for line in "${STAGES[@]}"; do
  read -r n d s c <<<"$line"
  names+=("$n")
  needs[$n]=${d/#-/}
  share[$n]=$s
  command[$n]=$c
done

if [ "$list" = 1 ]; then
  printf '%-18s %-11s %-7s %s\n' stage needs shares command
  for n in "${names[@]}"; do
    printf '%-18s %-11s %-7s %s\n' "$n" "${needs[$n]:--}" "${share[$n]}" "${command[$n]}"
  done
  exit 0
fi

# "hostile" names hostile-*; a name no stage has is an error.
matches() {  # matches NAME PATTERN
  [ "$1" = "$2" ] || [[ $1 == "$2"-* ]]
}
expand() {  # the stages a list of names selects -> stdout
  local pattern n found
  for pattern in "$@"; do
    found=0
    for n in "${names[@]}"; do
      if matches "$n" "$pattern"; then echo "$n"; found=1; fi
    done
    [ "$found" = 1 ] || { echo "test.sh: no stage $pattern (see --list)" >&2; return 1; }
  done
}
declare -A want
if [ ${#selected[@]} -gt 0 ]; then
  sel=$(expand "${selected[@]}") || exit 2
  # With what they need, transitively.
  todo=($sel)
  while [ ${#todo[@]} -gt 0 ]; do
    n=${todo[0]}
    todo=("${todo[@]:1}")
    [ -n "${want[$n]:-}" ] && continue
    want[$n]=1
    IFS=, read -r -a deps <<<"${needs[$n]}"
    for d in "${deps[@]}"; do
      [[ $d == "~"* ]] || todo+=("$d")
    done
  done
else
  for n in "${names[@]}"; do want[$n]=1; done
fi
if [ ${#skipped[@]} -gt 0 ]; then
  sk=$(expand "${skipped[@]}") || exit 2
  for n in $sk; do unset "want[$n]"; done
fi

if [ "$long" = 1 ]; then long_form; else short_form; fi
export TZ=${TZ:-UTC}
jobs=${PALAVER_TEST_JOBS:-3}
logs=$root/build/test-logs
mkdir -p "$logs"
times_file=$root/build/test-times.txt

# Package installs of stages running side by side take turns: apt-get and
# dpkg found first in PATH wait for one lock (an install's own dpkg calls,
# marked by PALAVER_PKG_LOCKED, go straight through).
tools=$(mktemp -d /tmp/palaver-test-XXXXXX)
trap 'rm -rf "$tools"' EXIT
for tool in apt-get dpkg; do
  real=$(command -v "$tool" || true)
  [ -n "$real" ] || continue
  cat >"$tools/$tool" <<EOF
#!/bin/sh
[ -n "\${PALAVER_PKG_LOCKED:-}" ] && exec $real "\$@"
export PALAVER_PKG_LOCKED=1
exec flock /tmp/palaver-test-packages.lock $real "\$@"
EOF
  chmod 0755 "$tools/$tool"
done
export PATH=$tools:$PATH

# ---------------------------------------------------------------- run
# Each stage in a process group of its own, stopped as a whole when the
# test command is interrupted.
set -m
stop_stages() {
  local p
  for p in "${pid_of[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  exit 130
}
trap stop_stages INT TERM
started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
elapsed() { echo $(( $(date +%s) - started )); }
say() { printf '[%5ss] %s\n' "$(elapsed)" "$*"; }

declare -A state seconds cpu passed failed pid_of began
order=()

# Packages first, alone: what building needs (clang: the sanitizer build,
# whose instrumented programs start faster than GCC's and build in half the
# time, and the fuzz targets).
say "deps: scripts/deps.sh clang"
t=$(date +%s)
if scripts/deps.sh clang >"$logs/deps.log" 2>&1; then
  seconds[deps]=$(( $(date +%s) - t )); passed[deps]=1; failed[deps]=0; state[deps]=passed
else
  seconds[deps]=$(( $(date +%s) - t )); passed[deps]=0; failed[deps]=1; state[deps]=failed
  tail -n 40 "$logs/deps.log"
fi
order+=(deps)

for n in "${names[@]}"; do
  [ -n "${want[$n]:-}" ] && state[$n]=pending
done

port_block=0
start_stage() {
  local n=$1 log=$logs/$1.log
  port_block=$((port_block + 1))
  say "start $n"
  began[$n]=$(date +%s)
  state[$n]=running
  (
    export PALAVER_TEST_PORT=$((21000 + 100 * port_block))
    st=0
    # shellcheck disable=SC2086
    if [ "$verbose" = 1 ]; then
      eval "${command[$n]}" > >(tee "$log") 2>&1 || st=$?
    else
      eval "${command[$n]}" >"$log" 2>&1 || st=$?
    fi
    # Processor seconds (user and system) of the stage's processes; servers
    # that detach from it are not counted.
    # (times itself in this shell: in a pipeline it would see no children)
    times >"$logs/$n.times"
    awk 'NR == 2 { print cpu($1) + cpu($2) }
         function cpu(t,  m) { split(t, m, /[ms]/); return m[1] * 60 + m[2] }' \
      "$logs/$n.times" >"$logs/$n.cpu"
    exit "$st"
  ) &
  pid_of[$n]=$!
}

finish_stage() {  # finish_stage NAME STATUS
  local n=$1 st=$2 log=$logs/$1.log counts
  seconds[$n]=$(( $(date +%s) - ${began[$n]} ))
  cpu[$n]=$(printf '%.0f' "$(cat "$logs/$n.cpu" 2>/dev/null || echo 0)")
  counts=$(grep -E '^stage-counts: passed=[0-9]+ failed=[0-9]+' "$log" | tail -1 || true)
  if [ -n "$counts" ]; then
    passed[$n]=$(sed -E 's/.*passed=([0-9]+).*/\1/' <<<"$counts")
    failed[$n]=$(sed -E 's/.*failed=([0-9]+).*/\1/' <<<"$counts")
  elif [ "$st" = 0 ]; then
    passed[$n]=1; failed[$n]=0
  else
    passed[$n]=0; failed[$n]=1
  fi
  if [ "$st" = 0 ]; then
    state[$n]=passed
    say "passed $n (${seconds[$n]} s)"
  else
    state[$n]=failed
    [ "${failed[$n]}" = 0 ] && failed[$n]=1
    say "FAILED $n (${seconds[$n]} s, exit status $st); the end of $log:"
    tail -n 60 "$log" | sed 's/^/    /'
  fi
  order+=("$n")
}

ready() {  # 0: may start now; 1: not yet; 2: never (a need failed)
  local n=$1 d
  IFS=, read -r -a deps <<<"${needs[$n]}"
  for d in "${deps[@]}"; do
    if [[ $d == "~"* ]]; then
      case "${state[${d#\~}]:-passed}" in
        pending|running) return 1 ;;
      esac
      continue
    fi
    case "${state[$d]:-passed}" in
      passed) ;;
      failed|skipped) return 2 ;;
      *) return 1 ;;
    esac
  done
  return 0
}

running=0
alone_running=0
while :; do
  # Start what can start, in table order.
  for n in "${names[@]}"; do
    [ "${state[$n]:-}" = pending ] || continue
    r=0; ready "$n" || r=$?
    if [ "$r" = 2 ]; then
      state[$n]=skipped; seconds[$n]=0; passed[$n]=0; failed[$n]=0; order+=("$n")
      say "skipped $n: a stage it needs failed"
      continue
    fi
    [ "$r" = 0 ] || continue
    [ "$alone_running" = 0 ] || break
    if [ "${share[$n]}" = alone ]; then
      [ "$running" = 0 ] || continue
      alone_running=1
    fi
    [ "$running" -lt "$jobs" ] || break
    start_stage "$n"
    running=$((running + 1))
    [ "$alone_running" = 0 ] || break
  done
  [ "$running" -gt 0 ] || break
  # Wait for one stage to end.
  st=0
  wait -n -p ended "${pid_of[@]}" 2>/dev/null || st=$?
  for n in "${!pid_of[@]}"; do
    if [ "${pid_of[$n]}" = "${ended:-}" ]; then
      unset "pid_of[$n]"
      finish_stage "$n" "$st"
      running=$((running - 1))
      [ "${share[$n]}" = alone ] && alone_running=0
    fi
  done
done

# ---------------------------------------------------------------- the table
total=$(elapsed)
any_failed=0
{
  echo "| stage | seconds | processor seconds | passed | failed |"
  echo "|---|---:|---:|---:|---:|"
  cpu_total=0
  for n in "${order[@]}"; do
    label=$n
    [ "${state[$n]}" = skipped ] && label="$n (skipped)"
    echo "| $label | ${seconds[$n]} | ${cpu[$n]:-} | ${passed[$n]} | ${failed[$n]} |"
    cpu_total=$((cpu_total + ${cpu[$n]:-0}))
    [ "${state[$n]}" = passed ] || any_failed=1
  done
  echo "| total (wall clock) | $total | $cpu_total | | |"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, load average before $load_before," \
       "after $(cut -d' ' -f1-3 /proc/loadavg); $([ "$long" = 1 ] && echo long || echo short) forms" \
       "(FUZZ_SECONDS=$FUZZ_SECONDS, LOAD_SECONDS=$LOAD_SECONDS, CRASH_ROUNDS=$CRASH_ROUNDS," \
       "FASTCGI_LOAD_SECONDS=$FASTCGI_LOAD_SECONDS, FASTCGI_CRASH_ROUNDS=$FASTCGI_CRASH_ROUNDS)"
} >"$times_file"
echo
cat "$times_file"
echo "(table in $times_file, logs in $logs/)"
if [ "$any_failed" = 1 ]; then
  # What failed, last, where a reader of only the end of the output sees it:
  # the failing tests' names and first error lines of each failed stage.
  for n in "${order[@]}"; do
    [ "${state[$n]}" = failed ] || continue
    echo "== $n: $(grep -cE '\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|^not ok|FAIL' "$logs/$n.log" || true) failure lines in $logs/$n.log"
    grep -E '\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|^\[  FAILED  \]|^not ok|FAIL|Failure$|rror:' \
      "$logs/$n.log" | head -n 25 | cut -c1-300 | sed 's/^/    /'
  done
  echo "FAILED: $(for n in "${order[@]}"; do [ "${state[$n]}" = passed ] || printf '%s ' "$n"; done)"
  exit 1
fi
echo "All tests passed."
