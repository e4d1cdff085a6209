#!/bin/sh
# The PostgreSQL store stage: starts one private PostgreSQL 15 cluster
# (scripts/pg-cluster.sh), runs the store's unit tests and the whole
# end-to-end suite with every test site on that cluster, then the store's
# bad-weather tests, and stops the cluster; last, the browser flow on the
# demo site served with serve.sh --store=postgresql (its own private
# cluster; about 50 s).
#
#   PALAVER_BUILD_DIR=build scripts/pg-test.sh
#
# Needs postgresql-15 (initdb, pg_ctl), libpq5 and pgbouncer (the two-host
# test starts its own), and for the browser flow lighttpd, chromium, node
# and npm (installed when missing, as scripts/web-test.sh does, with the
# flow's node modules); PALAVER_TEST_PORT is the first port tried for its
# site (default 18380). Runs as root (the server
# then runs as nobody) or as an ordinary user.
set -eu
cd "$(dirname "$0")/.."
BUILD=${PALAVER_BUILD_DIR:-build}
JOBS=${PALAVER_PG_JOBS:-2}
scripts/deps.sh postgresql-15 libpq-dev pgbouncer >/dev/null

work=$(mktemp -d /tmp/palaver-pg-XXXXXX)
chmod 755 "$work"
cleanup() { scripts/pg-cluster.sh stop "$work/cluster" || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM
eval "$(scripts/pg-cluster.sh start "$work/cluster")"

export PALAVER_TEST_STORE=postgresql
export PALAVER_TEST_PGCONN="$PGC_CONN"
export PALAVER_TEST_PGDIR="$PGC_DIR"
export PALAVER_TEST_PGPORT="$PGC_PORT"
export PALAVER_TEST_PGPASSFILE="$PGC_PASSFILE"
export PALAVER_SOURCE_DIR="$(pwd)"

# The store's unit tests and the end-to-end suite, against the cluster (the
# order index tests run on its rows of palaver_index, the tool's tests on
# the store; the order index's unit tests' gdbm cases run with the other unit
# tests). Left out here: the tests that look at the gdbm files
# themselves (a board file on disk,
# its mode bits, the data directory as the catalogue, a file lock held by the
# test, a stray "*.db.bak" file that is no board, the wrong-password counts'
# file of the site).
gdbm_files='CenterTest\.(LoginFormForARemovalCarriesBoardAndModeThrough|CatalogueTypesOrderUrlsAndRemoveForms|CreateMakesAnEmptyDatabase|RemoveLogs|NamesDifferingInCaseAreDifferentBoards|RemovalsRefuseBadNamesBeforeTouchingAnything|MissingDataDirectory)'
gdbm_files="$gdbm_files|DeleteTest\.(SyncRefusals|SyncCompactsForTheAdministrator)"
gdbm_files="$gdbm_files|AttemptTest\.(LimitsWithDefaultsAndKeys|ToolsReadTheRecords|SiteWideLimitAcrossTargets|CountsThatCannotBeStoredAreAnError|SyncNeverWaitsForTheBoardsLock)"
gdbm_files="$gdbm_files|SessionTest\.(PalaverAdminConfOpensNothing|ExpiredCatalogueUrlsOpenNothing|DatabasesMasterFileAndLogsAreTheOwnersAlone)"
# (a parameterised test's name ends in its parameter: "  # GetParam() = ...")
gdbm_files="$gdbm_files|Stores/OrderIndexUnitTest\.[A-Za-z]+/gdbm .*"
# The tests of the site's own state (root password, secret, site texts,
# settings, access records) run here on the store's records
# (tests/e2e/harness.h); the two of them that test one host's file skip
# themselves, naming where their PostgreSQL side is tested.
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -L 'store|e2e' \
  -E "^($gdbm_files\$)" || status=1

# The server stopped and started under the board program: alone, since it
# stops the server every other test uses.
PALAVER_TEST_PG_RESTART=1 "$BUILD/bin/e2e_pg_weather_test" \
  --gtest_filter='PgWeatherTest.ServerStoppedGives503AndServiceResumes' || status=1

# The demo site served with the operator's own server (serve.sh
# --store=postgresql with PALAVER_STORE_CONNECTION): a database of its own
# on this stage's cluster, the password in a passfile the programs' user
# reads (never in Palaver.conf; a password that only this shell's PGPASSFILE
# gives is refused, as the programs never see it). The demo board's list, a
# post and its article page through lighttpd (curl); the boards are rows of
# that database, no board file and no private cluster are made. About 8 s.
echo "== serve.sh with the operator's PostgreSQL server"
op_started=$(date +%s)
op_site="$work/op-site"
op_db=palaver_op
mkdir -p "$op_site" "$work/op-store"
chmod 755 "$op_site"
(umask 077 && cp "$PGC_PASSFILE" "$work/op-store/pgpass")
chmod 700 "$work/op-store"
[ "$(id -u)" = 0 ] && chown -R "${PALAVER_WEB_USER:-www-data}" "$work/op-store"
op_conn="host=127.0.0.1 port=$PGC_PORT dbname=$op_db user=palaver passfile=$work/op-store/pgpass"
op_sql() { psql -X -A -t -q -h "$PGC_DIR/sock" -p "$PGC_PORT" -U palaver -d "$1" -c "$2"; }
op_port=$(bash -c '. scripts/ports.sh && ports_from "${PALAVER_TEST_PORT:-18380}" && free_port && echo $port')
op_url=http://127.0.0.1:$op_port/cgi-bin/Palaver.cgi
stop_op_site() { PALAVER_SITE="$op_site" scripts/serve.sh stop >/dev/null 2>&1 || true; }
trap 'stop_op_site; cleanup' EXIT INT TERM
has() { printf '%s\n' "$1" | grep -qF -- "$2"; }
op_fail() { echo "FAIL: serve.sh with the operator's server: $1"; cat "$work/op-serve.log" 2>/dev/null || true; status=1; }
if ! op_sql palaver "CREATE DATABASE $op_db"; then
  op_fail "cannot create its database"
elif PGPASSFILE="$work/op-store/pgpass" PALAVER_SITE="$op_site" PALAVER_PORT=$op_port PALAVER_BUILD_DIR="$BUILD" \
       PALAVER_STORE_CONNECTION="host=127.0.0.1 port=$PGC_PORT dbname=$op_db user=palaver" \
       scripts/serve.sh --background --no-deps --no-build --store=postgresql > "$work/op-serve.log" 2>&1 ||
     ! grep -qF "name the password file in the string" "$work/op-serve.log"; then
  # The password only in this shell's PGPASSFILE, which the programs never
  # see: refused with a word on the passfile, nothing served.
  op_fail "it took a password that only the shell's PGPASSFILE gives"
elif ! PALAVER_SITE="$op_site" PALAVER_PORT=$op_port PALAVER_BUILD_DIR="$BUILD" \
       PALAVER_DEMO_SPAM_GUARD=false PALAVER_STORE_CONNECTION="$op_conn" \
       scripts/serve.sh --background --no-deps --no-build --store=postgresql > "$work/op-serve.log" 2>&1; then
  op_fail "it did not start"
else
  op_list=$(curl -s --max-time 30 "$op_url?db=demo" || true)
  op_posted=$(curl -s --max-time 30 -F db=demo -F mode=writesave -F num=0 -F page=1 -F ftype=6 -F fval= \
                -F pName=operator -F pEmail= -F pPassword=secret -F "pSubject=Stored on the operator's server" \
                -F "pText=one article, one row set" "$op_url" || true)
  op_num=$(op_sql "$op_db" "SELECT split_part(encode(key, 'escape'), '.', 1) FROM palaver_record WHERE board = 'demo' AND encode(key, 'escape') ~ '^[0-9]+[.]Subject\$' AND value = convert_to('Stored on the operator''s server', 'UTF8')" || true)
  op_read=$(curl -s --max-time 30 "$op_url?db=demo&mode=read&num=${op_num:-0}" || true)
  op_boards=$(op_sql "$op_db" "SELECT count(*) FROM palaver_board WHERE name = 'demo'" || echo 0)
  op_articles=$(op_sql "$op_db" "SELECT count(*) FROM palaver_record WHERE board = 'demo' AND encode(key, 'escape') ~ '^[0-9]+[.]Subject\$'" || echo 0)
  op_files=$(find "$op_site/palaver/data" -maxdepth 1 -name '*.db' | wc -l)
  op_conf="$op_site/cgi-bin/Palaver.conf"
  op_password=$(cut -d: -f5 "$PGC_PASSFILE")
  echo "boards in $op_db: $op_boards, demo articles: $op_articles; board files: $op_files"
  if ! has "$op_list" "Welcome to the Palaver demo board"; then
    op_fail "the demo board's list page"
  elif ! has "$op_posted" 'http-equiv="refresh"'; then
    op_fail "the post: $(printf '%s' "$op_posted" | head -c 300)"
  elif [ -z "$op_num" ] || ! has "$op_read" "one article, one row set"; then
    op_fail "the posted article's page (article '${op_num}')"
  elif [ "$op_boards" != 1 ] || [ "$op_articles" != 4 ] || [ "$op_files" != 0 ] || [ -e "$op_site/pg" ]; then
    op_fail "the boards are not (only) rows of $op_db"
  elif ! grep -qxF "StoreConnection = $op_conn" "$op_conf" || ! grep -qx 'Store = postgresql' "$op_conf" ||
       grep -qF "$op_password" "$op_conf"; then
    op_fail "Palaver.conf does not name the operator's server (or holds its password)"
  fi
fi
stop_op_site
trap cleanup EXIT INT TERM
echo "serve.sh with the operator's server: $(($(date +%s) - op_started)) s"

# The demo site on PostgreSQL in a browser (serve.sh --store=postgresql with
# its own private cluster): Center login, board creation, post, read,
# modify, delete (tests/browser/board.test.mjs); then the boards are rows of
# that cluster and no board file was written.
echo "== Browser flow on the demo site with Store = postgresql"
browser_started=$(date +%s)
browser_packages=chromium
command -v node >/dev/null && command -v npm >/dev/null || browser_packages="$browser_packages nodejs npm"
# shellcheck disable=SC2086
scripts/server-deps.sh $browser_packages
scripts/node-modules.sh tests/browser playwright-core
port=$(bash -c '. scripts/ports.sh && ports_from "${PALAVER_TEST_PORT:-18380}" && free_port && echo $port')
site="$work/site"
mkdir -p "$site"
chmod 755 "$site"
stop_site() { PALAVER_SITE="$site" scripts/serve.sh stop >/dev/null 2>&1 || true; }
trap 'stop_site; cleanup' EXIT INT TERM
if PALAVER_SITE="$site" PALAVER_PORT=$port PALAVER_BUILD_DIR="$BUILD" PALAVER_DEMO_SPAM_GUARD=false \
     scripts/serve.sh --background --no-deps --no-build --store=postgresql > "$work/serve.log" 2>&1; then
  (cd tests/browser && PALAVER_URL=http://127.0.0.1:$port PALAVER_DEMO_BOARD=demo \
     PALAVER_SHOTS="$(pwd)/../../test-output/browser-pg" \
     node --test --test-concurrency=1 board.test.mjs > "$work/browser.log" 2>&1) ||
    { status=1; cat "$work/browser.log"; }
  # The browser's board (br...) and the demo board are in the site's cluster,
  # with their articles; the data directory holds no board file.
  . "$site/pg/cluster.env"
  sql() { psql -X -A -t -h "$PGC_DIR/sock" -p "$PGC_PORT" -U palaver -d palaver -c "$1"; }
  boards=$(sql "SELECT count(*) FROM palaver_board WHERE name = 'demo' OR name LIKE 'br%'" || echo 0)
  articles=$(sql "SELECT count(*) FROM palaver_record WHERE board LIKE 'br%' AND encode(key, 'escape') ~ '^[0-9]+[.]Subject\$'" || echo 0)
  demo_articles=$(sql "SELECT count(*) FROM palaver_record WHERE board = 'demo' AND encode(key, 'escape') ~ '^[0-9]+[.]Subject\$'" || echo 0)
  files=$(find "$site/palaver/data" -maxdepth 1 -name '*.db' | wc -l)
  echo "boards in PostgreSQL: $boards, articles: $articles (browser board), $demo_articles (demo); board files: $files"
  if [ "$boards" != 2 ] || [ "$articles" != 1 ] || [ "$demo_articles" != 3 ] || [ "$files" != 0 ]; then
    echo "FAIL: the demo site's boards are not (only) in PostgreSQL"
    cat "$work/serve.log"
    status=1
  fi
else
  echo "FAIL: serve.sh --store=postgresql"
  cat "$work/serve.log"
  status=1
fi
stop_site
echo "Browser flow on PostgreSQL: $(($(date +%s) - browser_started)) s"
exit $status
