#!/usr/bin/env bash
# Whole-process benchmark of the board program. Builds boards of 1k, 10k and
# 100k articles through the store and times, as a web server runs them:
#   the floor (a CGI program that only prints a header), the list page, the
#   article page and a search (with their ratio to the floor), the first
#   list page after the order index was removed (full pass and write-back),
#   a post (writesave), and the anonymous memory of a list request.
# With BASE set to the build directory of an earlier version of the programs
# (BASE/bin/Palaver.cgi), the same requests are timed with it too ("today")
# and the first list after a stale index and the post are compared with it.
# With --stores, the list page, the article page and a post are timed on
# each store named (a comma-separated list; default gdbm):
#   gdbm        the board files, as above;
#   postgresql  a private PostgreSQL 15 cluster (scripts/pg-cluster.sh), the
#               board moved in by `palaver migrate --to postgresql`, the
#               program connecting over TCP to 127.0.0.1 with a passfile;
#   pgbouncer   the same database through a pgbouncer in transaction mode
#               on a free 127.0.0.1 port (from BENCH_PORT, default 18950);
#   pgbouncer-socket  the same pgbouncer through its unix socket, without a
#               password login (what a CGI site on this store should run: a
#               bouncer on the web host, reached as the peer; here trust on
#               the socket in a private directory).
# and a table with a store column compares them (each page against gdbm's,
# each board against the store's smallest).
# Usage: scripts/bench.sh [--stores gdbm,postgresql,pgbouncer,pgbouncer-socket] [sizes...]
#   (default: gdbm, 1000 10000 100000)
# BUILD selects the build directory (default build-bench, Release);
# BENCH_CLOCK=cpu times processor time (user + system) instead of wall time,
# which a machine busy with other work disturbs less;
# BENCH_BOARDS names a directory that keeps the built boards between runs
# (building the 100k board takes minutes);
# BENCH_RUNS (default 21) and BENCH_RUNS_BIG (boards of 100k articles and
# more, default 9): runs per measurement, each one request.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-build-bench}
stores=gdbm
if [ "${1:-}" = --stores ]; then stores=$2; shift 2; fi
has_store() { [[ ",$stores," == *",$1,"* ]]; }
IFS=, read -r -a store_list <<<"$stores"
for s in "${store_list[@]}"; do
  case $s in gdbm | postgresql | pgbouncer | pgbouncer-socket) ;; *) echo "unknown store: $s" >&2; exit 2 ;; esac
done
pg_wanted=0
if has_store postgresql || has_store pgbouncer || has_store pgbouncer-socket; then pg_wanted=1; fi
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 10000 100000)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPALAVER_TESTS=OFF >/dev/null
cmake --build "$build" --target Palaver -j "$(nproc)" >/dev/null
if [ "$pg_wanted" = 1 ]; then
  scripts/deps.sh postgresql-15 pgbouncer >/dev/null
  cmake --build "$build" --target palaver -j "$(nproc)" >/dev/null
fi
if cmake --build "$build" --target mkboard -j "$(nproc)" >/dev/null 2>&1; then
  :
else
  # Not (yet) a CMake target: build it against the store library by hand.
  c++ -std=c++20 -O2 -I. bench/mkboard.cpp "$build/libstore.a" "$build/libcgikit.a" \
      -lgdbm -lcrypt -o "$build/bin/mkboard"
fi
mkboard=$root/$build/bin/mkboard
palaver=$root/$build/bin/Palaver.cgi

site=$(mktemp -d /tmp/palaver-bench-XXXXXX)
pg_dir=""
psite=""
cleanup() {
  if [ -n "$pg_dir" ]; then
    [ -s "$pg_dir/bouncer/pgbouncer.pid" ] && kill "$(cat "$pg_dir/bouncer/pgbouncer.pid")" 2>/dev/null
    scripts/pg-cluster.sh stop "$pg_dir/cluster" >/dev/null 2>&1 || true
    rm -rf "$pg_dir"
  fi
  rm -rf "$site" "$psite"
}
trap cleanup EXIT
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$site/data" "$site/logs" "$site/message"
printf '<body>\n' >"$site/message/head.html"
printf '</body>\n' >"$site/message/tail.html"
{
  echo "ProgramName = Palaver.cgi"
  echo "RealBasePath = $site"
  cat <<'KEYS'
HtmlBasePath = /palaver
DefaultTitle = Palaver Bench
DefaultCharSet =
UploadSoftLimit = 0
UploadHardLimit = 0
DataDirectory = data
DataExtension = db
LogDirectory = logs
HtmlHead = message/head.html
HtmlTail = message/tail.html
Help = message/help.html
IconAdmin = icon/admin.gif
IconStat = icon/stat.gif
IconHome = icon/home.gif
IconBack = icon/back.gif
IconHelp = icon/help.gif
IconList = icon/list.gif
IconReload = icon/reload.gif
IconWrite = icon/write.gif
IconModify = icon/modify.gif
IconReply = icon/reply.gif
IconDelete = icon/delete.gif
IconUp = icon/up.gif
IconDown = icon/down.gif
IconBlank = icon/blank.gif
IconWidth = 13
IconHeight = 13
IconOpen = icon/open.gif
IconClose = icon/close.gif
IconOpenNew = icon/opennew.gif
IconCloseNew = icon/closenew.gif
IconTypeDefault = icon/type/default.gif
IconTypeUnknown = icon/type/unknown.gif
StatBarWidth = 10
StatBarMaxHeight = 100
StatBarUnder = icon/stat/under.gif
StatBar90 = icon/stat/bar90.gif
StatBar80 = icon/stat/bar80.gif
StatBar70 = icon/stat/bar70.gif
StatBar60 = icon/stat/bar60.gif
StatBar50 = icon/stat/bar50.gif
StatBar40 = icon/stat/bar40.gif
StatBar30 = icon/stat/bar30.gif
StatBar20 = icon/stat/bar20.gif
StatBar10 = icon/stat/bar10.gif
StatBar00 = icon/stat/bar00.gif
CryptSalt = pl
SendmailDirectory = /usr/sbin
SendmailFilename = sendmail
SendmailOptions = -t
MailHead = message/mailhead.txt
MailTail = message/mailtail.txt
MailName = Palaver
MailOrganization = Palaver Bench
CookieEnable = true
CookieExpireDays = 30
PageLinkNum = 10
TextFieldLength = 60
ReSubject = Re:
ReText = wrote:
ReLine = >
PreviewLines = 10
HiddenAdminLink = false
HiddenStatLink = false
HiddenHelpLink = false
AllowDBhtml = true
AllowDBmail = true
AllowUpload = true
IconTypeText-TXT = icon/type/txt.gif
KEYS
} >"$site/Palaver.conf"

[ "${BENCH_CLOCK:-wall}" = cpu ] && export MKBOARD_CLOCK=cpu
timeit() {  # runs program query
  "$mkboard" time "$1" "$site" "$2" "$3"
}
timein() {  # dir runs program query
  "$mkboard" time "$2" "$1" "$3" "$4"
}
# One GET request as a web server runs it, in dir: the page.
cgi_get() {  # dir query
  (cd "$1" && env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING="$2" \
     SERVER_NAME=127.0.0.1 SERVER_PORT=8080 REMOTE_ADDR=127.0.0.1 TZ=UTC "$palaver")
}

# The PostgreSQL server (and pgbouncer in front of it): once for the run.
if [ "$pg_wanted" = 1 ]; then
  pg_bin=${PALAVER_PG_BIN:-/usr/lib/postgresql/15/bin}
  pg_dir=$(mktemp -d /tmp/palaver-bench-pg-XXXXXX)
  chmod 755 "$pg_dir"
  eval "$(scripts/pg-cluster.sh start "$pg_dir/cluster")"
  pg_password=$(cut -d: -f5 "$PGC_PASSFILE")
  # The programs' passfile: the server's port and the bouncer's.
  (umask 077; printf '127.0.0.1:*:*:palaver:%s\n' "$pg_password" > "$pg_dir/pgpass")
  if has_store pgbouncer || has_store pgbouncer-socket; then
    . scripts/ports.sh
    ports_from "${BENCH_PORT:-18950}"
    free_port
    bouncer_port=$port
    b=$pg_dir/bouncer
    mkdir -p "$b"
    printf '"palaver" "%s"\n' "$pg_password" > "$b/users.txt"
    chmod 600 "$b/users.txt"
    # A password login over TCP; none on the socket, whose directory only
    # this run reaches.
    printf 'local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n' > "$b/hba.conf"
    mkdir -p "$b/sock"
    chmod 700 "$b/sock"
    # Every database of the server under its own name (the fallback entry).
    cat > "$b/pgbouncer.ini" <<EOF
[databases]
* = host=127.0.0.1 port=$PGC_PORT
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bouncer_port
unix_socket_dir = $b/sock
auth_type = hba
auth_hba_file = $b/hba.conf
auth_file = $b/users.txt
pool_mode = transaction
max_client_conn = 100
default_pool_size = 8
logfile = $b/pgbouncer.log
pidfile = $b/pgbouncer.pid
EOF
    as=()
    if [ "$(id -u)" -eq 0 ]; then  # pgbouncer refuses to run as root
      chown -R nobody "$b"
      as=(-u nobody)
    fi
    /usr/sbin/pgbouncer -q -d "${as[@]}" "$b/pgbouncer.ini"
    for _ in $(seq 300); do port_free "$bouncer_port" || break; sleep 0.05; done
    port_free "$bouncer_port" && { echo "pgbouncer did not start" >&2; cat "$b/pgbouncer.log" >&2; exit 1; }
  fi
fi
# pg_site N FILE: a site of the same settings on the PostgreSQL store
# ($psite), a database of its own holding board bN moved in from FILE by
# palaver migrate; the board file is then removed from its data directory.
pg_site() {
  local n=$1 file=$2
  rm -rf "$psite"
  psite=$(mktemp -d /tmp/palaver-bench-pgsite-XXXXXX)
  mkdir -p "$psite/data" "$psite/logs" "$psite/message"
  cp "$site/message/"* "$psite/message/"
  sed "s|^RealBasePath = .*|RealBasePath = $psite|" "$site/Palaver.conf" > "$psite/Palaver.conf"
  "$pg_bin/dropdb" --if-exists -h "$PGC_DIR/sock" -p "$PGC_PORT" -U palaver "bench_$n" 2>/dev/null
  "$pg_bin/createdb" -h "$PGC_DIR/sock" -p "$PGC_PORT" -U palaver "bench_$n"
  pg_connection postgresql "$n"
  cp "$file" "$psite/data/b$n.db"
  "$root/$build/bin/palaver" --site "$psite" migrate --to postgresql >/dev/null
  grep -q '^Store = postgresql' "$psite/Palaver.conf" || { echo "the site did not move to PostgreSQL" >&2; exit 1; }
  rm -f "$psite/data/b$n.db"
}
# pg_connection STORE N: the site's StoreConnection, straight to the server
# or through the bouncer.
pg_connection() {
  local host=127.0.0.1 port=$PGC_PORT
  [ "$1" = pgbouncer ] && port=$bouncer_port
  [ "$1" = pgbouncer-socket ] && { host=$b/sock; port=$bouncer_port; }
  sed -i '/^StoreConnection = /d' "$psite/Palaver.conf"
  echo "StoreConnection = host=$host port=$port dbname=bench_$2 user=palaver passfile=$pg_dir/pgpass" \
    >> "$psite/Palaver.conf"
}
declare -A by_store
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

ms() { awk -v a="$1" 'BEGIN { printf "%.2fms", a }'; }
base=${BASE:-}
[ -n "$base" ] && base=$(cd "$base" && pwd)/bin/Palaver.cgi
post_query() { echo "db=$1&mode=writesave&num=0&pName=bench&pEmail=&pSubject=bench+post&pText=text&pPassword="; }
results=()
for n in "${sizes[@]}"; do
  db="b$n"
  if [ -n "${BENCH_BOARDS:-}" ] && [ -f "$BENCH_BOARDS/$db.db" ]; then
    cp "$BENCH_BOARDS/$db.db" "$site/data/$db.db"
  else
    "$mkboard" create "$site/data/$db.db" "$n"
    if [ -n "${BENCH_BOARDS:-}" ]; then mkdir -p "$BENCH_BOARDS"; cp "$site/data/$db.db" "$BENCH_BOARDS/"; fi
  fi
  # On the disk before the timing: the first writer's flush (a hit count, a
  # post) must not pay for writing back the copy.
  sync "$site/data/$db.db"
  idx="$site/data/$db.db.idx"
  rm -f "$idx"
  runs=${BENCH_RUNS:-21}
  [ "$n" -ge 100000 ] && runs=${BENCH_RUNS_BIG:-9}
  # The other stores first, from the board as built (the posts below add to it).
  for st in postgresql pgbouncer pgbouncer-socket; do
    has_store "$st" || continue
    [ -n "$psite" ] && [ -f "$psite/.bench-b$n" ] || { pg_site "$n" "$site/data/$db.db"; touch "$psite/.bench-b$n"; }
    pg_connection "$st" "$n"
    # The pages are the board's, not an error page.
    cgi_get "$psite" "db=$db" > "$psite/check.html" || true
    cgi_get "$psite" "db=$db&mode=read&num=$((n / 2))" >> "$psite/check.html" || true
    if ! grep -aq 'Total Articles' "$psite/check.html" ||
       ! grep -aq "The text of article $((n / 2))" "$psite/check.html"; then
      echo "$st: the board's pages are not served:" >&2
      sed 's/<[^>]*>//g' "$psite/check.html" | grep -av '^\s*$' | head -c 3000 >&2
      exit 1
    fi
    by_store[$st,$n,list]=$(timein "$psite" "$runs" "$palaver" "db=$db")
    by_store[$st,$n,read]=$(timein "$psite" "$runs" "$palaver" "db=$db&mode=read&num=$((n / 2))")
    by_store[$st,$n,post]=$(timein "$psite" "$runs" "$palaver" "$(post_query "$db")")
  done
  has_store gdbm || { rm -f "$site/data/$db.db" "$idx"; continue; }
  floor=$(timeit "$runs" "$mkboard" "floor")
  # Each run finds no index: full pass, then the write-back.
  stale=$(MKBOARD_REMOVE="$idx" timeit "$runs" "$palaver" "db=$db")
  list=$(timeit "$runs" "$palaver" "db=$db")
  read=$(timeit "$runs" "$palaver" "db=$db&mode=read&num=$((n / 2))")
  search=$(timeit "$runs" "$palaver" "db=$db&fsubject=checked&fval=article+77")
  mem=$("$mkboard" mem "$site" "$palaver" "db=$db")
  post=$(timeit "$runs" "$palaver" "$(post_query "$db")")
  by_store[gdbm,$n,list]=$list
  by_store[gdbm,$n,read]=$read
  by_store[gdbm,$n,post]=$post
  line=$(printf '%-8s %9s | %9s %6sx | %9s %6sx | %9s %6sx | %9s | %9s | %7skB' "$n" "$(ms "$floor")" \
    "$(ms "$list")" "$(ratio "$list" "$floor")" "$(ms "$read")" "$(ratio "$read" "$floor")" \
    "$(ms "$search")" "$(ratio "$search" "$floor")" "$(ms "$stale")" "$(ms "$post")" "$mem")
  if [ -n "$base" ]; then
    blist=$(timeit "$runs" "$base" "db=$db")
    bread=$(timeit "$runs" "$base" "db=$db&mode=read&num=$((n / 2))")
    bsearch=$(timeit "$runs" "$base" "db=$db&fsubject=checked&fval=article+77")
    bmem=$("$mkboard" mem "$site" "$base" "db=$db")
    bpost=$(timeit "$runs" "$base" "$(post_query "$db")")
    line+=$(printf ' || %9s %9s %9s %9s %7skB | %6sx %6sx' "$(ms "$blist")" "$(ms "$bread")" \
      "$(ms "$bsearch")" "$(ms "$bpost")" "$bmem" "$(ratio "$stale" "$blist")" "$(ratio "$post" "$bpost")")
  fi
  results+=("$line")
  rm -f "$site/data/$db.db" "$idx"
done
header=$(printf '%-8s %9s | %17s | %17s | %17s | %9s | %9s | %9s' articles floor "list (x floor)" \
  "read (x floor)" "search (x floor)" "stale list" post "list anon")
[ -n "$base" ] && header+=$(printf ' || %9s %9s %9s %9s %9s | %7s %7s' "today:list" read search post "anon" \
  "stale/" "post/")
if has_store gdbm; then
  echo "$header"
  printf '%s\n' "${results[@]}"
  echo "(median ${BENCH_CLOCK:-wall} time of runs; stale list = first list request with no usable order index;"
  echo " list anon = most RssAnon seen during one list request)"
  echo "Targets: list and read of 100k within 2x floor, 10k within 1.5x; list anon of 100k under 16 MB;"
  echo "post within 2x today's post; stale list no slower than today's list."
fi
if [ "$stores" != gdbm ]; then
  echo
  printf '%-16s %8s | %9s %9s %9s | %9s %9s %9s | %9s %9s %9s\n' store articles list read post \
    "list/gdbm" "read/gdbm" "post/gdbm" "list/${sizes[0]}" "read/${sizes[0]}" "post/${sizes[0]}"
  for st in "${store_list[@]}"; do
    for n in "${sizes[@]}"; do
      line=$(printf '%-16s %8s |' "$st" "$n")
      for page in list read post; do line+=$(printf ' %9s' "$(ms "${by_store[$st,$n,$page]}")"); done
      line+=" |"
      for page in list read post; do
        g=${by_store[gdbm,$n,$page]:-}
        line+=$(printf ' %8sx' "$([ -n "$g" ] && ratio "${by_store[$st,$n,$page]}" "$g" || echo -)")
      done
      line+=" |"
      for page in list read post; do
        line+=$(printf ' %8sx' "$(ratio "${by_store[$st,$n,$page]}" "${by_store[$st,${sizes[0]},$page]}")")
      done
      echo "$line"
    done
  done
  echo "(median ${BENCH_CLOCK:-wall} time of ${BENCH_RUNS:-21} runs, ${BENCH_RUNS_BIG:-9} on boards of 100k and more; as CGI)"
  echo "Targets: through pgbouncer a page at most 2x gdbm's; the largest board's page at most 1.3x the smallest's."
fi
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
