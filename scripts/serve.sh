#!/usr/bin/env bash
# Builds Palaver, lays out a demo site and serves it with lighttpd (or Apache
# or nginx with fcgiwrap) on 127.0.0.1.
#
#   scripts/serve.sh                 build, set up, serve in the foreground (Ctrl-C stops)
#   scripts/serve.sh --background    the same, but the web server runs in the background
#   scripts/serve.sh stop            stop a background server of the site
#
# More options: --no-deps (do not install packages), --no-build (use the
# programs already built), --server=lighttpd|apache|nginx (default lighttpd),
# --no-start (lay out the site and write the web server configuration only),
# --fastcgi (the programs run as long-lived FastCGI processes instead of one
# process per request: lighttpd spawns them itself, for Apache and nginx
# spawn-fcgi starts them on unix sockets in SITE/run/fastcgi/),
# --store=postgresql (the site's boards and shared state in PostgreSQL: a
# private PostgreSQL 15 cluster in SITE/pg, started with the site and stopped
# by "stop", unless PALAVER_STORE_CONNECTION names a server; default
# --store=gdbm, the boards as files).
# Environment: PALAVER_SITE      site directory (default: demo/ in the project)
#              PALAVER_PORT      port on 127.0.0.1 (default 8080)
#              PALAVER_MAX_REQUEST_KB  request body limit in kilobytes (default 32768)
#              PALAVER_BUILD_DIR build directory (default: build/ in the project)
#              PALAVER_DEMO_BOARD name of the demo board (default demo; empty: none)
#              PALAVER_DEMO_SPAM_GUARD Spam Guard of a new demo board (default true)
#              PALAVER_SERVER    the web server, as --server
#              PALAVER_WEB_USER  user that runs the programs when started as root (www-data)
#              PALAVER_STORE_CONNECTION  with --store=postgresql: the libpq
#                                connection string of the operator's own server
#                                (its password in a passfile or service file,
#                                never in the string); no private cluster
#              PALAVER_FCGI_SOCKET  fcgiwrap socket for nginx (default: a private
#                                fcgiwrap started with the site's nginx)
#              PALAVER_FCGI_PROCS  with --fastcgi: processes per program (default 2)
#              PALAVER_MAX_REQUESTS  with --fastcgi: requests a process serves
#                                before it ends and is started anew (default 10000)
#              PALAVER_FCGI_DIR  with --fastcgi and Apache or nginx: the sockets of
#                                FastCGI processes started elsewhere (the package's
#                                systemd units: /run/palaver); none are started
# Running it again keeps the site's data, "Palaver.conf", the Center's
# password and the site messages; programs, icons and help pages are renewed.
# Run as root, the programs never run as root: the web server runs them as
# PALAVER_WEB_USER, which owns the data, log and site message trees and alone
# may read Palaver.conf and the site secret.
# Installed from the package (/usr/share/palaver/serve.sh), it takes the
# programs from /usr/lib/cgi-bin/palaver, builds nothing, installs nothing,
# and the site directory defaults to /srv/palaver.
set -euo pipefail
# The web servers live in /usr/sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin

here=$(cd "$(dirname "$0")" && pwd)
if [ -f "$here/Palaver.conf.in" ]; then
  # Installed: the site content and the tools lie beside this script.
  installed=1
  project=$here
  content=$here
  tools=$here
  default_site=/srv/palaver
else
  installed=0
  project=$(cd "$here/.." && pwd)
  content=$project/site
  tools=$project/scripts
  default_site=$project/demo
fi
site=${PALAVER_SITE:-$default_site}
port=${PALAVER_PORT:-8080}
max_request_kb=${PALAVER_MAX_REQUEST_KB:-32768}
build_dir=${PALAVER_BUILD_DIR:-$project/build}
demo_board=${PALAVER_DEMO_BOARD-demo}
demo_password=demo
# The demo board signs its compose form (Spam Guard); a test site whose
# checks post without the form sets PALAVER_DEMO_SPAM_GUARD=false.
demo_spam_guard=${PALAVER_DEMO_SPAM_GUARD:-true}
server=${PALAVER_SERVER:-lighttpd}
web_user=${PALAVER_WEB_USER:-www-data}

action=start
background=0
install_deps=1
build=1
start=1
fastcgi=0
fcgi_procs=${PALAVER_FCGI_PROCS:-2}
max_requests=${PALAVER_MAX_REQUESTS:-10000}
store=gdbm
for arg in "$@"; do
  case "$arg" in
    stop) action=stop ;;
    --background) background=1 ;;
    --no-deps) install_deps=0 ;;
    --no-build) build=0 ;;
    --no-start) start=0 ;;
    --fastcgi) fastcgi=1 ;;
    --server=*) server=${arg#--server=} ;;
    --store=*) store=${arg#--store=} ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    *) echo "serve.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done
case "$server" in
  lighttpd|apache|nginx) ;;
  *) echo "serve.sh: unknown web server '$server' (lighttpd, apache or nginx)" >&2; exit 2 ;;
esac
case "$store" in
  gdbm|postgresql) ;;
  *) echo "serve.sh: unknown store '$store' (gdbm or postgresql)" >&2; exit 2 ;;
esac
if [ "$installed" = 1 ]; then
  install_deps=0
  build=0
  program_dir=$(cd "$here/../../lib/cgi-bin/palaver" 2>/dev/null && pwd || true)
else
  program_dir=$build_dir/bin
fi
. "$tools/site-servers.sh"

mkdir -p "$site"
site=$(cd "$site" && pwd)
cgi_dir=$site/cgi-bin
doc_root=$site/htdocs
run_dir=$site/run
pid_file=$run_dir/lighttpd.pid

# ---------------------------------------------------------------- stop

# The pid files of the servers serve.sh starts; fcgiwrap's names a process
# group (it forks its workers).
server_pid_files=(lighttpd.pid apache2.pid nginx.pid fcgiwrap.pid)
# spawn-fcgi's pid files (--fastcgi with Apache or nginx): one pid a line.
fastcgi_pid_files=(Palaver.cgi.pids PalaverAdmin.cgi.pids)

server_pid() {  # [pid file name]
  local file=$run_dir/${1:-lighttpd.pid}
  [ -f "$file" ] || return 1
  local pid
  pid=$(cat "$file" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

stop_server() {
  local name pid target
  for name in "${server_pid_files[@]}"; do
    if pid=$(server_pid "$name"); then
      target=$pid
      [ "$name" = fcgiwrap.pid ] && target=-$pid
      kill -- "$target" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      echo "Stopped ${name%.pid} ($pid) of $site"
    fi
    rm -f "$run_dir/$name"
  done
  local file
  for name in "${fastcgi_pid_files[@]}"; do
    file=$run_dir/fastcgi/$name
    [ -f "$file" ] || continue
    while read -r pid; do
      [[ "$pid" =~ ^[0-9]+$ ]] || continue
      kill -TERM "$pid" 2>/dev/null || continue
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      echo "Stopped FastCGI process $pid of $site"
    done < "$file"
    rm -f "$file"
  done
}

# The site's private PostgreSQL cluster (--store=postgresql without
# PALAVER_STORE_CONNECTION). "stop" stops its server and keeps the cluster,
# so the site's boards are there at the next start.
pg_dir=$site/pg
pg_running() {
  local pid
  pid=$(head -n 1 "$pg_dir/data/postmaster.pid" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null
}

if [ "$action" = stop ]; then
  stop_server
  if [ -d "$pg_dir/data" ] && pg_running; then
    "$tools/pg-cluster.sh" restart-stop "$pg_dir" || true
    echo "Stopped PostgreSQL of $site"
  fi
  exit 0
fi

# ---------------------------------------------------------------- build

if [ "$install_deps" = 1 ]; then
  if [ "$store" = postgresql ] && [ -z "${PALAVER_STORE_CONNECTION:-}" ]; then
    "$project/scripts/deps.sh" postgresql-15
  else
    "$project/scripts/deps.sh"
  fi
  [ "$server" = lighttpd ] || "$project/scripts/server-deps.sh" "$server"
  [ "$server" = lighttpd ] || [ "$fastcgi" = 0 ] || "$project/scripts/server-deps.sh" fastcgi
fi
if [ "$build" = 1 ]; then
  cmake -S "$project" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  targets=(Palaver PalaverAdmin)
  [ "$store" = postgresql ] && targets+=(palaver)
  cmake --build "$build_dir" --target "${targets[@]}" -j "$(nproc)"
fi
for program in Palaver.cgi PalaverAdmin.cgi; do
  if [ ! -x "$program_dir/$program" ]; then
    echo "serve.sh: $program_dir/$program is missing; build first" >&2
    exit 1
  fi
done

# ---------------------------------------------------------------- layout

# The first value of a key in a settings file, trimmed as the programs do.
conf_value() {
  awk -v key="$2" '
    { line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t\r]+$/, "", line) }
    line == "" || substr(line, 1, 1) == "#" { next }
    {
      eq = index(line, "="); if (eq == 0) next
      name = substr(line, 1, eq - 1); sub(/[ \t]+$/, "", name)
      if (name != key) next
      value = substr(line, eq + 1); sub(/^[ \t]+/, "", value)
      print value; exit
    }' "$1"
}

random_salt() {
  local chars=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./
  local salt="" i
  for i in 1 2; do
    salt+=${chars:$((RANDOM % ${#chars})):1}
  done
  printf '%s' "$salt"
}

mkdir -p "$cgi_dir" "$doc_root" "$run_dir"

# "Palaver.conf" is written once; later runs keep the administrator's edits.
conf=$cgi_dir/Palaver.conf
if [ ! -f "$conf" ]; then
  sed -e "s|@REAL_BASE@|$site/palaver|" \
      -e "s|@HTML_BASE@|/palaver|" \
      -e "s|@CRYPT_SALT@|$(random_salt)|" \
      -e "s|@SENDMAIL_DIR@|/usr/sbin|" \
      "$content/Palaver.conf.in" > "$conf.new"
  mv "$conf.new" "$conf"
  echo "Wrote $conf"
fi
chmod 0600 "$conf"

real_base=$(conf_value "$conf" RealBasePath)
html_base=$(conf_value "$conf" HtmlBasePath)
data_dir=$(conf_value "$conf" DataDirectory)
data_ext=$(conf_value "$conf" DataExtension)
log_dir=$(conf_value "$conf" LogDirectory)
initial_root=$(conf_value "$conf" InitialRootPassword)
initial_root=${initial_root:-4817}
case "$html_base" in
  /*) ;;
  *) echo "serve.sh: HtmlBasePath must be an absolute URL path for this server" >&2; exit 1 ;;
esac

mkdir -p "$real_base/$data_dir" "$real_base/system"
[ -n "$log_dir" ] && mkdir -p "$real_base/$log_dir"
# Icons and help pages are ours: renew them. The site messages are edited in
# the Center: copy them only when missing.
rm -rf "$real_base/icon.new" "$real_base/message.new"
cp -R "$content/base/icon" "$real_base/icon.new"
cp -R "$content/base/message" "$real_base/message.new"
rm -rf "$real_base/icon" "$real_base/message"
mv "$real_base/icon.new" "$real_base/icon"
mv "$real_base/message.new" "$real_base/message"
for f in "$content"/base/system/*; do
  [ -e "$real_base/system/$(basename "$f")" ] || cp "$f" "$real_base/system/"
done
cp "$content/htdocs/index.html" "$doc_root/index.html"

# Install the programs side by side beside "Palaver.conf" (copy, then rename,
# so a running server never starts a half-written file).
for program in Palaver.cgi PalaverAdmin.cgi; do
  install -m 0755 "$program_dir/$program" "$cgi_dir/.$program.new"
  mv -f "$cgi_dir/.$program.new" "$cgi_dir/$program"
done

# ---------------------------------------------------------------- who runs the programs

# Started by root, the web server runs the programs as $web_user (see
# site_owner in site-servers.sh); otherwise they run as whoever runs this.
as_web_user=()
if [ "$(id -u)" -eq 0 ]; then
  site_owner
fi

# ---------------------------------------------------------------- web server

if [ $((max_request_kb)) -le 0 ]; then
  echo "serve.sh: PALAVER_MAX_REQUEST_KB must be a positive number" >&2
  exit 1
fi

lighttpd_user=""
if [ "${#as_web_user[@]}" -gt 0 ]; then
  lighttpd_user="server.username = \"$web_user\"
server.groupname = \"$web_group\""
fi

publish=""
for dir in icon message "$data_dir"; do
  publish+="  \"$html_base/$dir/\" => \"$real_base/$dir/\","$'\n'
done

# How lighttpd runs the programs: a process per request (mod_cgi), or
# long-lived FastCGI processes it spawns itself, each program with its own
# socket, started in the CGI directory (the one holding Palaver.conf).
if [ "$fastcgi" = 1 ]; then
  mkdir -p "$run_dir/fastcgi"
  if [ "${#as_web_user[@]}" -gt 0 ]; then
    chown "$web_user:$web_group" "$run_dir/fastcgi"
  fi
  program_handler="fastcgi.server = ("
  for program in Palaver.cgi PalaverAdmin.cgi; do
    program_handler+="
    \"/cgi-bin/$program\" => ((
      \"socket\" => \"$run_dir/fastcgi/$program.sock\",
      \"bin-path\" => \"/usr/bin/env -C $cgi_dir $cgi_dir/$program\",
      \"bin-environment\" => ( \"PALAVER_MAX_REQUESTS\" => \"$max_requests\" ),
      \"max-procs\" => $fcgi_procs,
      \"check-local\" => \"disable\",
    )),"
  done
  program_handler+="
  )"
else
  program_handler='cgi.assign = ( ".cgi" => "" )
  cgi.execute-x-only = "enable"'
fi

cat > "$site/lighttpd.conf.new" <<EOF
# Written by scripts/serve.sh; changes are lost on its next run.
server.modules = ( "mod_access", "mod_alias", "mod_redirect", "mod_setenv", "mod_cgi", "mod_fastcgi" )

server.bind = "127.0.0.1"
server.port = $port
# SERVER_NAME for the programs (the feed's absolute URLs): the configured
# name, never the client's Host header.
server.name = "127.0.0.1"
server.document-root = "$doc_root"
server.pid-file = "$pid_file"
server.errorlog = "$run_dir/error.log"
server.tag = "lighttpd"
# Upper bound of a request body (uploads), in kilobytes.
server.max-request-size = $max_request_kb
server.follow-symlink = "disable"
index-file.names = ( "index.html" )
$lighttpd_user

# Only these directories of the site are published: the programs and, below
# HtmlBasePath, the icons, the help pages and the upload directories. Board
# databases, logs, site messages and the configuration stay unreachable.
alias.url = (
  "/cgi-bin/" => "$cgi_dir/",
  "/favicon.ico" => "$real_base/icon/favicon.svg",
$publish)

# The Center's catalogue links to HtmlBasePath itself: send it to the front page.
url.redirect = ( "^$html_base/?\$" => "/" )

mimetype.assign = (
  ".html" => "text/html; charset=utf-8", ".htm" => "text/html; charset=utf-8",
  ".css" => "text/css", ".txt" => "text/plain",
  ".gif" => "image/gif", ".png" => "image/png", ".jpg" => "image/jpeg",
  ".jpeg" => "image/jpeg", ".bmp" => "image/bmp", ".svg" => "image/svg+xml",
  ".pdf" => "application/pdf", ".zip" => "application/zip",
  ".mp3" => "audio/mpeg", ".wav" => "audio/wav", ".mid" => "audio/midi",
  ".mp4" => "video/mp4", ".mpg" => "video/mpeg", ".mpeg" => "video/mpeg",
  ".avi" => "video/x-msvideo", ".mov" => "video/quicktime",
  "" => "application/octet-stream",
)

url.access-deny = ( "~", ".conf", ".$data_ext", ".pid", ".log" )
# Every response, static pages included: no sniffing, no framing by others.
setenv.add-response-header = (
  "X-Content-Type-Options" => "nosniff",
  "X-Frame-Options" => "SAMEORIGIN",
  "Content-Security-Policy" => "frame-ancestors 'self'",
)

# The CGI directory: only the two programs may be requested, and only there
# is anything executed. They run in this directory, which holds Palaver.conf.
# Their pages may be framed by this site alone.
\$HTTP["url"] =~ "^/cgi-bin/" {
  url.access-allow = ( "/Palaver.cgi", "/PalaverAdmin.cgi" )
  $program_handler
  setenv.add-response-header = (
    "X-Content-Type-Options" => "nosniff",
    "X-Frame-Options" => "SAMEORIGIN",
    "Content-Security-Policy" => "frame-ancestors 'self'",
  )
}

# Uploaded files: never executed (no cgi.assign here), never the database,
# and sandboxed so an uploaded page or image cannot run script in this origin.
\$HTTP["url"] =~ "^$html_base/$data_dir/" {
  url.access-deny = ( "~", ".conf", ".$data_ext", ".pid", ".log" )
  setenv.add-response-header = (
    "X-Content-Type-Options" => "nosniff",
    "X-Frame-Options" => "SAMEORIGIN",
    "Content-Security-Policy" => "sandbox",
  )
  # Only the boards' upload directories: nothing beside the databases.
  \$HTTP["url"] =~ "^$html_base/$data_dir/[^/]*\$" {
    url.access-deny = ( "" )
  }
}
EOF
mv "$site/lighttpd.conf.new" "$site/lighttpd.conf"
if [ "$server" = lighttpd ]; then
  lighttpd -tt -f "$site/lighttpd.conf" >/dev/null
else
  # Apache and nginx: the site's rules and a private instance, from the
  # templates under apache/ and nginx/ of the site content.
  write_server_conf "$server"
fi

# ---------------------------------------------------------------- PostgreSQL store

# Runs the site administrator's tool on the site, as the programs' user and
# in their environment (the web server passes none of this shell's PG*
# variables to them): what reaches the store here reaches it from the pages.
if [ "$installed" = 1 ]; then
  tool=$(command -v palaver || echo /usr/bin/palaver)
else
  tool=$(realpath -m "$build_dir/bin/palaver")
fi
run_tool() {
  (cd "$cgi_dir" && "${as_web_user[@]}" env -i PATH=/usr/sbin:/usr/bin:/bin ${TMPDIR:+"TMPDIR=$TMPDIR"} \
     "$tool" --site "$cgi_dir" "$@")
}

# Sets (or adds) KEY = VALUE in Palaver.conf, keeping every other line:
# written beside it and renamed over it, with its owner and mode.
set_conf() {
  local key=$1 value=$2
  KEY=$key VALUE=$value awk '
    BEGIN { key = ENVIRON["KEY"]; value = ENVIRON["VALUE"] }
    {
      line = $0; sub(/^[ \t]+/, "", line)
      eq = index(line, "=")
      if (substr(line, 1, 1) != "#" && eq > 0) {
        name = substr(line, 1, eq - 1); sub(/[ \t]+$/, "", name)
        if (name == key) { if (!done) print key " = " value; done = 1; next }
      }
      print
    }
    END { if (!done) print key " = " value }' "$conf" > "$conf.new"
  chmod --reference="$conf" "$conf.new"
  chown --reference="$conf" "$conf.new" 2>/dev/null || true
  mv "$conf.new" "$conf"
}

# A value in a libpq connection string: single-quoted, with \ and ' escaped.
pg_quote() {
  local v=${1//\\/\\\\}
  printf "'%s'" "${v//\'/\\\'}"
}

if [ "$store" = postgresql ]; then
  if [ ! -x "$tool" ]; then
    echo "serve.sh: $tool is missing; build first" >&2
    exit 1
  fi
  if [ -n "${PALAVER_STORE_CONNECTION:-}" ]; then
    # The operator's own server: its password is in a passfile or service
    # file the programs' user can read, never here.
    store_connection=$PALAVER_STORE_CONNECTION
    # A password keyword (not passfile=, nor a path that holds the word) or
    # the user:password@ of a URI.
    if [[ "$store_connection" =~ (^|[[:space:]?&])password[[:space:]]*= ]] ||
       [[ "$store_connection" =~ ://[^/@]*:[^/@]*@ ]]; then
      echo "serve.sh: PALAVER_STORE_CONNECTION holds a password; put it in a passfile or service file (see README)" >&2
      exit 1
    fi
    store_note="PostgreSQL ($store_connection)"
  else
    if [ ! -x "$tools/pg-cluster.sh" ]; then
      echo "serve.sh: no private PostgreSQL here; name a server with PALAVER_STORE_CONNECTION" >&2
      exit 1
    fi
    if [ ! -f "$pg_dir/cluster.env" ]; then
      rm -rf "$pg_dir"
      "$tools/pg-cluster.sh" start "$pg_dir" > "$site/pg-cluster.env.new"
      mv "$site/pg-cluster.env.new" "$pg_dir/cluster.env"
    elif ! pg_running; then
      "$tools/pg-cluster.sh" restart-start "$pg_dir"
    fi
    . "$pg_dir/cluster.env"
    # The programs' own copy of the password file, outside every published
    # directory, theirs alone.
    pass_dir=$site/store
    mkdir -p "$pass_dir"
    chmod 0700 "$pass_dir"
    (umask 077 && cp "$PGC_PASSFILE" "$pass_dir/pgpass.new" && mv "$pass_dir/pgpass.new" "$pass_dir/pgpass")
    if [ "${#as_web_user[@]}" -gt 0 ]; then
      chown -R "$web_user:$web_group" "$pass_dir"
    fi
    store_connection="host=127.0.0.1 port=$PGC_PORT dbname=palaver user=palaver passfile=$(pg_quote "$pass_dir/pgpass")"
    store_note="PostgreSQL 15 on 127.0.0.1:$PGC_PORT (private cluster in $pg_dir)"
  fi
  set_conf StoreConnection "$store_connection"
  # The operator's server may take a password that only this shell's
  # environment names (PGPASSFILE, PGSERVICEFILE, PGPASSWORD): the programs
  # would then fail on every page; say so and serve nothing.
  store_unreachable() {
    if [ -n "${PALAVER_STORE_CONNECTION:-}" ]; then
      echo "serve.sh: the programs cannot reach the store with PALAVER_STORE_CONNECTION (the line above says why); they run without this shell's environment, so a password that PGPASSFILE, PGSERVICEFILE or PGPASSWORD gives here does not reach them: name the password file in the string (passfile=...) or use a service file they read (see README)" >&2
    fi
    exit 1
  }
  # A site that served from files so far moves with its boards; a new one
  # starts on an empty store.
  if [ "$(conf_value "$conf" Store)" != postgresql ] &&
     compgen -G "$real_base/$data_dir/*.$data_ext" >/dev/null; then
    run_tool migrate --to postgresql || store_unreachable
  else
    set_conf Store postgresql
    run_tool store init >/dev/null || store_unreachable
  fi
fi

# Whether the demo board exists: a file, or a board of the store's catalogue.
demo_board_exists() {
  if [ "$store" = postgresql ]; then
    run_tool list --json | grep -qF "\"name\": \"$demo_board\""
  else
    [ -e "$board_db" ]
  fi
}

# ---------------------------------------------------------------- demo board

# Runs a program of the site as the web server does, answering a GET request.
run_cgi() {
  local program=$1 query=$2
  (cd "$cgi_dir" && "${as_web_user[@]}" env -i PATH=/usr/sbin:/usr/bin:/bin \
     GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING="$query" \
     SERVER_NAME=127.0.0.1 SERVER_PORT="$port" SERVER_PROTOCOL=HTTP/1.1 \
     SCRIPT_NAME="/cgi-bin/$program" REMOTE_ADDR=127.0.0.1 \
     "$cgi_dir/$program" >/dev/null 2>&1) || true
}

board_db=$real_base/$data_dir/$demo_board.$data_ext
demo_created=0
if [ -n "$demo_board" ] && ! demo_board_exists; then
  if [ -f "$cgi_dir/PalaverAdmin.conf" ]; then
    echo "serve.sh: not creating the demo board: the root password may have changed" >&2
  else
    run_cgi PalaverAdmin.cgi "mode=create&db=$demo_board&password=$initial_root"
    if demo_board_exists; then
      demo_created=1
      if command -v python3 >/dev/null; then
        python3 "$tools/configure-board.py" "$cgi_dir" "$demo_board" \
            --set cPassword="$demo_password" --set cPassword2="$demo_password" \
            --set cTitle="Palaver demo board" \
            --set cMessage="Welcome to the Palaver demo board" \
            --set cAdminName="Demo Administrator" --set cAdminEmail="admin@example.com" \
            --set cMailToAdmin=false --set cMailToSender=false \
            --set cUseSysDefHtml=true --set cUseSysDefMail=true \
            --set cLanguage=english --set cHomeUrl=/ --set cPageStyle=modern --set cSpamGuard=false \
            --post "Palaver team|Welcome to the Palaver demo board|This board is yours to try: read, search, post, answer, modify and delete.\\nEvery article asks for a password; it lets you modify or delete the article later.|0" \
            --post "Palaver team|How this board looks on a phone|The pages fit any screen from 320 pixels up and work with the keyboard and with screen readers.|0" \
            --post "A visitor|Re: Welcome to the Palaver demo board|Thank you! Answering works too: this is a reply.|1" \
          && python3 "$tools/configure-board.py" "$cgi_dir" "$demo_board" --password "$demo_password" \
            --set cSpamGuard="$demo_spam_guard" \
          || echo "serve.sh: the demo board is left for its first visitor to configure" >&2
      fi
    else
      echo "serve.sh: the Center did not create the demo board" >&2
    fi
  fi
fi

# ---------------------------------------------------------------- start

url=http://127.0.0.1:$port
if [ "$start" = 0 ]; then
  echo "Site laid out in $site; web server configuration:"
  case "$server" in
    lighttpd) echo "  $site/lighttpd.conf" ;;
    apache) echo "  $site/apache-site.conf (include it in Apache's configuration)" ;;
    nginx) echo "  $site/nginx-site.conf (include it in a server { } block of nginx)" ;;
  esac
  exit 0
fi

stop_server >/dev/null

cat <<EOF

Palaver is served from $site by $server
  DataBase Center:  $url/cgi-bin/PalaverAdmin.cgi
  Demo board:       $url/cgi-bin/Palaver.cgi?db=$demo_board
  Root password:    $initial_root (the initial one, until it is changed in the Center)
EOF
if [ "$store" = postgresql ]; then
  echo "  Store:            $store_note"
fi
if [ "$demo_created" = 1 ]; then
  echo "  Demo board administrator password: $demo_password"
fi
if [ "${#as_web_user[@]}" -gt 0 ]; then
  echo "  The programs run as $web_user."
fi

if [ "$server" != lighttpd ]; then
  if [ "$background" = 1 ]; then
    start_server "$server"
    wait_for_server "$url/"
    echo "$server runs in the background; stop it with: $0 stop"
    [ -n "${PALAVER_SITE:-}" ] && echo "  (with PALAVER_SITE=$PALAVER_SITE)"
    exit 0
  fi
  echo "Press Ctrl-C to stop."
  run_server_foreground "$server"
  exit $?
fi

if [ "$background" = 1 ]; then
  lighttpd -f "$site/lighttpd.conf"
  for _ in $(seq 1 50); do
    curl -fs -o /dev/null "$url/" && break
    sleep 0.1
  done
  echo "lighttpd runs in the background; stop it with: $0 stop"
  [ -n "${PALAVER_SITE:-}" ] && echo "  (with PALAVER_SITE=$PALAVER_SITE)"
  exit 0
fi
echo "Press Ctrl-C to stop."
exec lighttpd -D -f "$site/lighttpd.conf"
