#!/usr/bin/env bash
# Times the palaver tool on big boards: backup, restore (as another name),
# check and list of boards built through the store by mkboard, with a
# 2048-byte upload file for every article that names one (every 50th).
# Usage: scripts/bench-tool.sh [sizes...]   (default: 100000)
# BUILD selects the build directory (default build-bench, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-build-bench}
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(100000)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPALAVER_TESTS=OFF >/dev/null
cmake --build "$build" --target palaver mkboard -j "$(nproc)" >/dev/null
tool=$root/$build/bin/palaver
mkboard=$root/$build/bin/mkboard

site=$(mktemp -d /tmp/palaver-bench-tool-XXXXXX)
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/data" "$site/logs" "$site/work"
cat >"$site/Palaver.conf" <<KEYS
ProgramName = Palaver.cgi
RealBasePath = $site
HtmlBasePath = /palaver
DataDirectory = data
DataExtension = db
LogDirectory = logs
HtmlHead = message/head.html
HtmlTail = message/tail.html
IconBack = icon/back.gif
IconReload = icon/reload.gif
CryptSalt = pl
MailHead = message/mailhead.txt
MailTail = message/mailtail.txt
KEYS

# Wall time of a command in seconds (its output discarded); fails with it.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

printf '%-8s %10s %10s %10s %10s %10s %10s\n' articles db-MB archive-MB backup restore check list
for n in "${sizes[@]}"; do
  db="b$n"
  "$mkboard" create "$site/data/$db.db" "$n"
  mkdir -p "$site/data/$db"
  head -c 2048 /dev/zero | tr '\0' 'x' >"$site/work/file"
  for ((k = 50; k <= n; k += 50)); do cp "$site/work/file" "$site/data/$db/file$k.txt"; done
  cd "$site/work"
  backup=$(seconds "$tool" --site "$site" backup "$db" -o "$db.tar.gz")
  restore=$(seconds "$tool" --site "$site" restore "$db.tar.gz" --as "r$db")
  check=$(seconds "$tool" --site "$site" check "r$db" || true)
  list=$(seconds "$tool" --site "$site" list)
  cd "$root"
  cmp <("$tool" --site "$site" check "$db" | tail -1 | sed 's/^[^:]*//') \
      <("$tool" --site "$site" check "r$db" | tail -1 | sed 's/^[^:]*//') >/dev/null ||
    { echo "restored board $db differs in its check" >&2; exit 1; }
  printf '%-8s %10s %10s %9ss %9ss %9ss %9ss\n' "$n" \
    "$(awk -v s="$(stat -c %s "$site/data/$db.db")" 'BEGIN { printf "%.1f", s / 1048576 }')" \
    "$(awk -v s="$(stat -c %s "$site/work/$db.tar.gz")" 'BEGIN { printf "%.1f", s / 1048576 }')" \
    "$backup" "$restore" "$check" "$list"
  rm -rf "$site/data/r$db" "$site/data/r$db.db" "$site/work/$db.tar.gz"
done
