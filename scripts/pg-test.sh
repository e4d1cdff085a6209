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
