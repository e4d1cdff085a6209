#!/bin/sh
# The PostgreSQL store stage: starts one private PostgreSQL 15 cluster
# (scripts/pg-cluster.sh), runs the store's unit tests and the whole
# end-to-end suite with every test site on that cluster, then the store's
# bad-weather tests, and stops the cluster.
#
#   PALAVER_BUILD_DIR=build scripts/pg-test.sh
#
# Needs postgresql-15 (initdb, pg_ctl) and libpq5; runs as root (the server
# then runs as nobody) or as an ordinary user.
set -eu
cd "$(dirname "$0")/.."
BUILD=${PALAVER_BUILD_DIR:-build}
JOBS=${PALAVER_PG_JOBS:-2}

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

# The store's unit tests and the end-to-end suite, against the cluster. Not
# yet on PostgreSQL, so left out here: the order index (its gdbm file beside
# the board; a PostgreSQL site reads boards by the full pass) and the tool's
# whole-file commands (backup, restore, check, convert refuse on PostgreSQL);
# and the tests that look at the gdbm files themselves (a board file on disk,
# its mode bits, the data directory as the catalogue, a file lock held by the
# test, a stray "*.db.bak" file that is no board, the wrong-password counts'
# file of the site).
gdbm_files='CenterTest\.(LoginFormForARemovalCarriesBoardAndModeThrough|CatalogueTypesOrderUrlsAndRemoveForms|CreateMakesAnEmptyDatabase|RemoveLogs|NamesDifferingInCaseAreDifferentBoards|RemovalsRefuseBadNamesBeforeTouchingAnything|MissingDataDirectory)'
gdbm_files="$gdbm_files|DeleteTest\.(SyncRefusals|SyncCompactsForTheAdministrator)"
gdbm_files="$gdbm_files|AttemptTest\.(LimitsWithDefaultsAndKeys|ToolsReadTheRecords|SiteWideLimitAcrossTargets|CountsThatCannotBeStoredAreAnError|SyncNeverWaitsForTheBoardsLock)"
gdbm_files="$gdbm_files|SessionTest\.(PalaverAdminConfOpensNothing|ExpiredCatalogueUrlsOpenNothing|DatabasesMasterFileAndLogsAreTheOwnersAlone)"
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -L 'store|e2e' \
  -E "^(OrderIndexTest\.|StaleIndexTest\.|ToolTest\.|$gdbm_files\$)" || status=1

# The server stopped and started under the board program: alone, since it
# stops the server every other test uses.
PALAVER_TEST_PG_RESTART=1 "$BUILD/bin/e2e_pg_weather_test" \
  --gtest_filter='PgWeatherTest.ServerStoppedGives503AndServiceResumes' || status=1
exit $status
