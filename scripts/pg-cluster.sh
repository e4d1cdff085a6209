#!/bin/sh
# A private PostgreSQL 15 cluster for the tests.
#
#   scripts/pg-cluster.sh start DIR   initdb in DIR (made if missing), start the
#                                     server on 127.0.0.1 and a free port with
#                                     its socket in DIR/sock; prints shell
#                                     assignments (PGC_PORT, PGC_CONN, ...)
#   scripts/pg-cluster.sh stop DIR    stop it (immediate) and remove DIR
#
# The server runs as an unprivileged user (initdb refuses root): the caller
# when it is not root, else PALAVER_PG_USER (default nobody). The login role
# "palaver" has a random password kept in DIR/pgpass (0600, readable by the
# caller), which the connection string names with passfile=.
set -eu

BIN=${PALAVER_PG_BIN:-/usr/lib/postgresql/15/bin}
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

if [ "$(id -u)" = 0 ]; then
  runas=${PALAVER_PG_USER:-nobody}
  as() { runuser -u "$runas" -- "$@"; }
else
  runas=$(id -un)
  as() { "$@"; }
fi

case $cmd in
start)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 755 "$dir"
  mkdir -p "$dir/data" "$dir/sock" "$dir/run"
  [ "$(id -u)" = 0 ] && chown "$runas" "$dir/data" "$dir/sock" "$dir/run"
  chmod 700 "$dir/data"
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  umask 077
  printf '%s\n' "$password" > "$dir/pw"
  [ "$(id -u)" = 0 ] && chown "$runas" "$dir/pw"
  as "$BIN/initdb" -D "$dir/data" -U palaver --pwfile="$dir/pw" -A scram-sha-256 \
     --auth-local=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  rm -f "$dir/pw"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >> "$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/sock'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
EOF
  as "$BIN/pg_ctl" -D "$dir/data" -l "$dir/run/server.log" -w -t 30 start >/dev/null ||
    { cat "$dir/run/server.log" >&2; exit 1; }
  as "$BIN/createdb" -h "$dir/sock" -p "$port" -U palaver palaver
  printf '127.0.0.1:%s:*:palaver:%s\n' "$port" "$password" > "$dir/pgpass"
  chmod 600 "$dir/pgpass"
  umask 022
  echo "PGC_DIR='$dir'"
  echo "PGC_PORT=$port"
  echo "PGC_PASSFILE='$dir/pgpass'"
  echo "PGC_CONN='host=127.0.0.1 port=$port dbname=palaver user=palaver passfile=$dir/pgpass'"
  ;;
stop)
  [ -d "$dir/data" ] && as "$BIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
  ;;
restart-stop)
  # Stops the server but keeps the cluster (bad-weather tests).
  as "$BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
  ;;
restart-start)
  as "$BIN/pg_ctl" -D "$dir/data" -l "$dir/run/server.log" -w -t 30 start >/dev/null
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
