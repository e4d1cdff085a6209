#!/usr/bin/env bash
# CGI against FastCGI through lighttpd on 127.0.0.1: requests per second and
# latency of the list page, the article page and a post on boards of 1k and
# 100k articles, at 8 concurrent clients (ab, bounded request counts) and
# the median at one client; then the memory of one FastCGI process after
# 1,000 and after 100,000 requests, and the memory of each process.
#
# Usage: scripts/bench-fastcgi.sh [sizes...]   (default: 1000 100000)
# Environment: PALAVER_BUILD_DIR (default build, Release), BENCH_REQUESTS
# (requests per measurement, default 2000), BENCH_MEM_REQUESTS (default
# 100000), BENCH_PORT (first port tried, default 18900).
# Needs apache2-utils (ab), installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${PALAVER_BUILD_DIR:-build}
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 100000)
requests=${BENCH_REQUESTS:-2000}
mem_requests=${BENCH_MEM_REQUESTS:-100000}

if ! command -v ab >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends apache2-utils >/dev/null
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target Palaver PalaverAdmin mkboard -j2 >/dev/null
mkboard=$root/$build/bin/mkboard

. scripts/ports.sh
ports_from "${BENCH_PORT:-18900}"
sites=()
cleanup() {
  for s in "${sites[@]}"; do
    PALAVER_SITE=$s scripts/serve.sh stop >/dev/null 2>&1 || true
    rm -rf "$s"
  done
}
trap cleanup EXIT

# serve KIND -> $site, $base: a site served by lighttpd through CGI or FastCGI
serve() {
  site=$(mktemp -d /tmp/palaver-bench-fcgi-XXXXXX)
  chmod 0755 "$site"
  sites+=("$site")
  free_port
  local flags=(--background --no-deps --no-build)
  [ "$1" = fastcgi ] && flags+=(--fastcgi)
  PALAVER_SITE=$site PALAVER_PORT=$port PALAVER_DEMO_BOARD="" PALAVER_BUILD_DIR=$build \
    scripts/serve.sh "${flags[@]}" >/dev/null
  base=http://127.0.0.1:$port/cgi-bin/Palaver.cgi
  local data=$site/palaver/data n
  for n in "${sizes[@]}"; do
    cp "$boards/b$n.db" "$data/b$n.db"
  done
  cp "$boards/memposts.db" "$data/memposts.db"
  if [ "$(id -u)" -eq 0 ]; then chown -R www-data:www-data "$data"; fi
}

# ab_rate CLIENTS URL [POSTFILE] -> "req/s median_ms"
ab_rate() {
  local out
  if [ -n "${3:-}" ]; then
    out=$(ab -q -l -n "$requests" -c "$1" -p "$3" -T application/x-www-form-urlencoded "$2" 2>&1)
  else
    out=$(ab -q -l -n "$requests" -c "$1" "$2" 2>&1)
  fi
  local failed rate median
  failed=$(awk '/^Failed requests:/ {print $3}' <<<"$out")
  rate=$(awk '/^Requests per second:/ {print $4}' <<<"$out")
  median=$(awk '/^ +50%/ {print $2}' <<<"$out")
  [ "${failed:-1}" = 0 ] || { echo "ab: $failed failed requests for $2" >&2; }
  echo "$rate $median"
}
# one-client median latency in ms (curl, keep-alive off, as ab does)
latency1() {
  local i t
  for i in $(seq 1 200); do
    curl -s -o /dev/null -w '%{time_total}\n' "$1"
  done | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)] * 1000}'
}

boards=$(mktemp -d /tmp/palaver-bench-boards-XXXXXX)
sites+=("$boards")
for n in "${sizes[@]}"; do "$mkboard" create "$boards/b$n.db" "$n"; done
"$mkboard" create "$boards/memposts.db" 0
printf 'db=%s&mode=writesave&pName=bench&pEmail=&pSubject=bench+post&pText=text&pPassword=' \
  > "$boards/post.tmp"

declare -A result
for kind in cgi fastcgi; do
  serve "$kind"
  for n in "${sizes[@]}"; do
    printf 'db=b%s&mode=writesave&pName=bench&pEmail=&pSubject=bench+post&pText=text&pPassword=' \
      "$n" > "$boards/post$n"
    curl -s -o /dev/null "$base?db=b$n"  # warm the order index and the page cache
    result[$kind,list,$n]=$(ab_rate 8 "$base?db=b$n")
    result[$kind,read,$n]=$(ab_rate 8 "$base?db=b$n&mode=read&num=$((n / 2))")
    result[$kind,post,$n]=$(ab_rate 8 "$base" "$boards/post$n")
    result[$kind,lat,$n]=$(latency1 "$base?db=b$n")
  done
  if [ "$kind" = fastcgi ]; then
    rss=$(ps -C Palaver.cgi -o rss=,args= | grep -F "$site/" | awk '{s = s $1 " "} END {print s}')
  fi
  PALAVER_SITE=$site scripts/serve.sh stop >/dev/null
done

echo "Requests per second at 8 clients (ab, $requests requests each) and median latency at 1 client:"
printf '%-8s %-6s %12s %12s %8s %14s %14s\n' board page "CGI req/s" "FastCGI req/s" ratio \
  "CGI ms (1 cl)" "FastCGI ms"
for n in "${sizes[@]}"; do
  for page in list read post; do
    read -r crate _ <<<"${result[cgi,$page,$n]}"
    read -r frate _ <<<"${result[fastcgi,$page,$n]}"
    lat_c="" lat_f=""
    if [ "$page" = list ]; then lat_c=${result[cgi,lat,$n]}; lat_f=${result[fastcgi,lat,$n]}; fi
    printf '%-8s %-6s %12s %12s %8s %14s %14s\n' "$n" "$page" "$crate" "$frate" \
      "$(awk -v a="$frate" -v b="$crate" 'BEGIN {printf "%.1fx", a / b}')" "$lat_c" "$lat_f"
  done
done
echo "Resident memory of each FastCGI process of the board after the run (kB): $rss"

# Memory of one process over many requests, on the first board size.
mem_site=$(mktemp -d /tmp/palaver-bench-mem-XXXXXX)
chmod 0755 "$mem_site"
sites+=("$mem_site")
PALAVER_SITE=$mem_site PALAVER_DEMO_BOARD="" PALAVER_BUILD_DIR=$build \
  scripts/serve.sh --no-start --no-deps --no-build >/dev/null
cp "$boards/b${sizes[0]}.db" "$boards/memposts.db" "$mem_site/palaver/data/"
if [ "$(id -u)" -eq 0 ]; then chown -R www-data:www-data "$mem_site/palaver"; fi
read -r rss1 anon1 rssn anonn growth lat <<<"$(/usr/bin/python3 bench/fastcgi_mem.py \
  "$mem_site/cgi-bin" "$mem_site/cgi-bin" "b${sizes[0]}" "$mem_requests")"
echo "One FastCGI process, mixed requests over its socket: after 1000 requests RSS ${rss1} kB" \
  "(anon ${anon1}), after $mem_requests RSS ${rssn} kB (anon ${anonn}): growth ${growth}%;" \
  "list page median ${lat} ms at one client without a web server"
