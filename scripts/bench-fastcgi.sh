#!/usr/bin/env bash
# CGI against FastCGI through lighttpd on 127.0.0.1: requests per second and
# latency of the list page, the article page and a post on boards of 1k and
# 100k articles, at 8 concurrent clients (ab, bounded request counts) and
# the median at one client (ab with keep-alive, so the client's own start
# and connection do not count); then the memory of one FastCGI process after
# 1,000 and after 100,000 requests, and the memory of each process. The
# load average is printed before and after: the machine may be shared.
#
# Usage: scripts/bench-fastcgi.sh [--store gdbm|postgresql] [sizes...]
#   (default: gdbm, 1000 100000). With postgresql, a private PostgreSQL 15
#   cluster (scripts/pg-cluster.sh) holds one database per served site; the
#   boards are copied in by `palaver migrate --to postgresql` and the
#   programs connect over TCP to 127.0.0.1 (a password from a passfile), as
#   a site with its store on another host would; the memory loop is skipped.
# Environment: PALAVER_BUILD_DIR (default build, Release), BENCH_REQUESTS
# (requests per measurement, default 2000), BENCH_LATENCY_REQUESTS (one
# client, default 500), BENCH_MEM_REQUESTS (default 100000; 0 skips; the
# loop also stops after BENCH_MEM_SECONDS, default 900; 100,000 requests
# took about 14 minutes on the loaded 2-core machine),
# BENCH_PORT (first port tried, default 18900), BENCH_BOARDS (the boards
# built once and kept, default BUILD/bench-boards; each run works on copies).
# Needs apache2-utils (ab), installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${PALAVER_BUILD_DIR:-build}
store=gdbm
if [ "${1:-}" = --store ]; then store=$2; shift 2; fi
case $store in gdbm | postgresql) ;; *) echo "unknown store: $store" >&2; exit 2 ;; esac
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 100000)
requests=${BENCH_REQUESTS:-2000}
latency_requests=${BENCH_LATENCY_REQUESTS:-500}
mem_requests=${BENCH_MEM_REQUESTS:-100000}
[ "$store" = postgresql ] && mem_requests=0
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

if ! command -v ab >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends apache2-utils >/dev/null
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target Palaver PalaverAdmin mkboard palaver -j2 >/dev/null
case $build in /*) build_path=$build ;; *) build_path=$root/$build ;; esac
mkboard=$build_path/bin/mkboard

. scripts/ports.sh
ports_from "${BENCH_PORT:-18900}"
sites=()
pg_dir=""
cleanup() {
  [ -z "$pg_dir" ] || scripts/pg-cluster.sh stop "$pg_dir" >/dev/null 2>&1 || true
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
  # On the disk before the timing, as in bench.sh.
  sync "$data"/*.db
  if [ "$(id -u)" -eq 0 ]; then chown -R www-data:www-data "$data"; fi
  if [ "$store" = postgresql ]; then
    # A database of the site's own in the one cluster; the boards move in.
    "${PALAVER_PG_BIN:-/usr/lib/postgresql/15/bin}/createdb" -h "$PGC_DIR/sock" -p "$PGC_PORT" \
      -U palaver "bench_$1"
    cp "$PGC_PASSFILE" "$site/palaver/pgpass"
    chmod 600 "$site/palaver/pgpass"
    if [ "$(id -u)" -eq 0 ]; then chown www-data:www-data "$site/palaver/pgpass"; fi
    printf 'StoreConnection = host=127.0.0.1 port=%s dbname=bench_%s user=palaver passfile=%s\n' \
      "$PGC_PORT" "$1" "$site/palaver/pgpass" >> "$site/cgi-bin/Palaver.conf"
    local as=()
    [ "$(id -u)" -eq 0 ] && as=(runuser -u www-data --)
    "${as[@]}" "$build_path/bin/palaver" --site "$site/cgi-bin" migrate --to postgresql >/dev/null
    grep -q '^Store = postgresql' "$site/cgi-bin/Palaver.conf" ||
      { echo "the site did not switch to postgresql" >&2; exit 1; }
  fi
}

# ab_rate CLIENTS URL [POSTFILE] -> "req/s median_ms"
# (BENCH_AB_FLAGS, e.g. -k, and AB_N, the request count, for one call)
ab_rate() {
  local out n=${AB_N:-$requests} csv
  # The percentiles as a table, in fractions of a millisecond.
  csv=$(mktemp /tmp/palaver-bench-ab-XXXXXX)
  if [ -n "${3:-}" ]; then
    out=$(ab -q -l ${BENCH_AB_FLAGS:-} -e "$csv" -n "$n" -c "$1" -p "$3" \
      -T application/x-www-form-urlencoded "$2" 2>&1)
  else
    out=$(ab -q -l ${BENCH_AB_FLAGS:-} -e "$csv" -n "$n" -c "$1" "$2" 2>&1)
  fi
  local failed rate median
  failed=$(awk '/^Failed requests:/ {print $3}' <<<"$out")
  rate=$(awk '/^Requests per second:/ {print $4}' <<<"$out")
  median=$(awk -F, '$1 == 50 {printf "%.2f", $2}' "$csv")
  rm -f "$csv"
  [ "${failed:-1}" = 0 ] || { echo "ab: $failed failed requests for $2" >&2; }
  echo "$rate $median"
}
# articles URL -> the article count the list page shows
articles() {
  local page
  page=$(curl -s "$1" | sed 's/<[^>]*>//g')
  grep -o 'Total Articles : [0-9]*' <<<"$page" | grep -o '[0-9]*$' ||
    { echo "no list page at $1:" >&2; grep -v '^\s*$' <<<"$page" | head -c 3000 >&2; return 1; }
}
# one-client median latency in ms: ab over one kept-alive connection
latency1() {
  local rate median
  read -r rate median <<<"$(BENCH_AB_FLAGS=-k AB_N=$latency_requests ab_rate 1 "$1")"
  echo "$median"
}

# The boards are built once (mkboard, about half a minute for 100k
# articles) and kept; each site gets copies.
boards=${BENCH_BOARDS:-$build_path/bench-boards}
mkdir -p "$boards"
for n in "${sizes[@]}" 0; do
  name=b$n.db
  [ "$n" = 0 ] && name=memposts.db
  if [ ! -s "$boards/$name" ]; then
    echo "Building the board of $n articles (once, kept in $boards)"
    "$mkboard" create "$boards/$name.new" "$n"
    mv "$boards/$name.new" "$boards/$name"
  fi
done

if [ "$store" = postgresql ]; then
  pg_dir=$(mktemp -d /tmp/palaver-bench-pg-XXXXXX)
  eval "$(scripts/pg-cluster.sh start "$pg_dir")"
fi

declare -A result
for kind in cgi fastcgi; do
  serve "$kind"
  for n in "${sizes[@]}"; do
    printf 'db=b%s&mode=writesave&pName=bench&pEmail=&pSubject=bench+post&pText=text&pPassword=' \
      "$n" > "$site/post$n"
    # Warm the order index and the page cache, and see that the pages are
    # the board's, not an error page.
    curl -s "$base?db=b$n" > "$site/check.html"
    curl -s "$base?db=b$n&mode=read&num=$((n / 2))" >> "$site/check.html"
    if ! grep -q 'Total Articles' "$site/check.html" ||
       ! grep -q "The text of article $((n / 2))" "$site/check.html"; then
      echo "$kind: the board's pages are not served:" >&2
      head -c 2000 "$site/check.html" >&2
      exit 1
    fi
    result[$kind,list,$n]=$(ab_rate 8 "$base?db=b$n")
    result[$kind,read,$n]=$(ab_rate 8 "$base?db=b$n&mode=read&num=$((n / 2))")
    before=$(articles "$base?db=b$n")
    result[$kind,post,$n]=$(ab_rate 8 "$base" "$site/post$n")
    after=$(articles "$base?db=b$n")
    [ "$((after - before))" = "$requests" ] ||
      { echo "$kind: $requests posts made $((after - before)) articles" >&2; exit 1; }
    # The one-client list latency twice: right after the posts (the board
    # just changed, so a FastCGI process reads it from the file) and once
    # nobody has written for over two seconds (what a process has kept of
    # the board then holds; see "What a process does" in the README).
    result[$kind,lat,$n]=$(latency1 "$base?db=b$n")
    sleep 2.5
    result[$kind,slat,$n]=$(latency1 "$base?db=b$n")
    result[$kind,rlat,$n]=$(latency1 "$base?db=b$n&mode=read&num=$((n / 3))")
  done
  if [ "$kind" = fastcgi ]; then
    rss=$(ps -C Palaver.cgi -o rss=,args= | grep -F "$site/" | awk '{s = s $1 " "} END {print s}')
  fi
  PALAVER_SITE=$site scripts/serve.sh stop >/dev/null
done

echo "Load average after the rates: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Store: $store"
echo "Requests per second at 8 clients (ab, $requests requests each) and median latency at 1 client" \
  "(ab -k, $latency_requests requests):"
printf '%-8s %-6s %12s %12s %8s %14s %14s %18s\n' board page "CGI req/s" "FastCGI req/s" ratio \
  "CGI ms (1 cl)" "FastCGI ms" "settled CGI/FastCGI"
for n in "${sizes[@]}"; do
  for page in list read post; do
    read -r crate _ <<<"${result[cgi,$page,$n]}"
    read -r frate _ <<<"${result[fastcgi,$page,$n]}"
    lat_c="" lat_f="" settled=""
    if [ "$page" = list ]; then
      lat_c=${result[cgi,lat,$n]}; lat_f=${result[fastcgi,lat,$n]}
      settled="${result[cgi,slat,$n]} / ${result[fastcgi,slat,$n]}"
    fi
    if [ "$page" = read ]; then lat_c=${result[cgi,rlat,$n]}; lat_f=${result[fastcgi,rlat,$n]}; fi
    printf '%-8s %-6s %12s %12s %8s %14s %14s %18s\n' "$n" "$page" "$crate" "$frate" \
      "$(awk -v a="$frate" -v b="$crate" 'BEGIN {printf "%.1fx", a / b}')" "$lat_c" "$lat_f" "$settled"
  done
done
echo "Resident memory of each FastCGI process of the board after the run (kB): $rss"

# Memory of one process over many requests, on the first board size.
[ "$mem_requests" -gt 0 ] || exit 0
mem_site=$(mktemp -d /tmp/palaver-bench-mem-XXXXXX)
chmod 0755 "$mem_site"
sites+=("$mem_site")
PALAVER_SITE=$mem_site PALAVER_DEMO_BOARD="" PALAVER_BUILD_DIR=$build \
  scripts/serve.sh --no-start --no-deps --no-build >/dev/null
cp "$boards/b${sizes[0]}.db" "$boards/memposts.db" "$mem_site/palaver/data/"
if [ "$(id -u)" -eq 0 ]; then chown -R www-data:www-data "$mem_site/palaver"; fi
read -r rss1 anon1 rssn anonn growth lat done_n secs <<<"$(/usr/bin/python3 bench/fastcgi_mem.py \
  "$mem_site/cgi-bin" "$mem_site/cgi-bin" "b${sizes[0]}" "$mem_requests" \
  "${BENCH_MEM_SECONDS:-900}")"
echo "One FastCGI process, mixed requests over its socket: after 1000 requests RSS ${rss1} kB" \
  "(anon ${anon1}), after $done_n (of $mem_requests, $secs s) RSS ${rssn} kB (anon ${anonn}): growth ${growth}%;" \
  "list page median ${lat} ms at one client without a web server"
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
