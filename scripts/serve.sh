#!/usr/bin/env bash
# Builds Palaver, lays out a demo site and serves it with lighttpd on
# 127.0.0.1.
#
#   scripts/serve.sh                 build, set up, serve in the foreground (Ctrl-C stops)
#   scripts/serve.sh --background    the same, but lighttpd runs in the background
#   scripts/serve.sh stop            stop a background server of the site
#
# More options: --no-deps (do not install packages), --no-build (use the
# programs already built).
# Environment: PALAVER_SITE      site directory (default: demo/ in the project)
#              PALAVER_PORT      port on 127.0.0.1 (default 8080)
#              PALAVER_MAX_REQUEST_KB  request body limit in kilobytes (default 32768)
#              PALAVER_BUILD_DIR build directory (default: build/ in the project)
#              PALAVER_DEMO_BOARD name of the demo board (default demo)
# Running it again keeps the site's data, "Palaver.conf", the Center's
# password and the site messages; programs, icons and help pages are renewed.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
site=${PALAVER_SITE:-$project/demo}
port=${PALAVER_PORT:-8080}
max_request_kb=${PALAVER_MAX_REQUEST_KB:-32768}
build_dir=${PALAVER_BUILD_DIR:-$project/build}
demo_board=${PALAVER_DEMO_BOARD:-demo}
demo_password=demo

action=start
background=0
install_deps=1
build=1
for arg in "$@"; do
  case "$arg" in
    stop) action=stop ;;
    --background) background=1 ;;
    --no-deps) install_deps=0 ;;
    --no-build) build=0 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "serve.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done

mkdir -p "$site"
site=$(cd "$site" && pwd)
cgi_dir=$site/cgi-bin
doc_root=$site/htdocs
run_dir=$site/run
pid_file=$run_dir/lighttpd.pid

# ---------------------------------------------------------------- stop

server_pid() {
  [ -f "$pid_file" ] || return 1
  local pid
  pid=$(cat "$pid_file" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

stop_server() {
  local pid
  if pid=$(server_pid); then
    kill "$pid"
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "Stopped lighttpd ($pid) of $site"
  fi
  rm -f "$pid_file"
}

if [ "$action" = stop ]; then
  stop_server
  exit 0
fi

# ---------------------------------------------------------------- build

if [ "$install_deps" = 1 ]; then
  "$project/scripts/deps.sh"
fi
if [ "$build" = 1 ]; then
  cmake -S "$project" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" --target Palaver PalaverAdmin -j "$(nproc)"
fi
for program in Palaver.cgi PalaverAdmin.cgi; do
  if [ ! -x "$build_dir/bin/$program" ]; then
    echo "serve.sh: $build_dir/bin/$program is missing; build first" >&2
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
      "$project/site/Palaver.conf.in" > "$conf.new"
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
cp -R "$project/site/base/icon" "$real_base/icon.new"
cp -R "$project/site/base/message" "$real_base/message.new"
rm -rf "$real_base/icon" "$real_base/message"
mv "$real_base/icon.new" "$real_base/icon"
mv "$real_base/message.new" "$real_base/message"
for f in "$project"/site/base/system/*; do
  [ -e "$real_base/system/$(basename "$f")" ] || cp "$f" "$real_base/system/"
done
cp "$project/site/htdocs/index.html" "$doc_root/index.html"

# Install the programs side by side beside "Palaver.conf" (copy, then rename,
# so a running server never starts a half-written file).
for program in Palaver.cgi PalaverAdmin.cgi; do
  install -m 0755 "$build_dir/bin/$program" "$cgi_dir/.$program.new"
  mv -f "$cgi_dir/.$program.new" "$cgi_dir/$program"
done

# ---------------------------------------------------------------- web server

if [ $((max_request_kb)) -le 0 ]; then
  echo "serve.sh: PALAVER_MAX_REQUEST_KB must be a positive number" >&2
  exit 1
fi

publish=""
for dir in icon message "$data_dir"; do
  publish+="  \"$html_base/$dir/\" => \"$real_base/$dir/\","$'\n'
done

cat > "$site/lighttpd.conf.new" <<EOF
# Written by scripts/serve.sh; changes are lost on its next run.
server.modules = ( "mod_access", "mod_alias", "mod_redirect", "mod_setenv", "mod_cgi" )

server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$doc_root"
server.pid-file = "$pid_file"
server.errorlog = "$run_dir/error.log"
server.tag = "lighttpd"
# Upper bound of a request body (uploads), in kilobytes.
server.max-request-size = $max_request_kb
server.follow-symlink = "disable"
index-file.names = ( "index.html" )

# Only these directories of the site are published: the programs and, below
# HtmlBasePath, the icons, the help pages and the upload directories. Board
# databases, logs, site messages and the configuration stay unreachable.
alias.url = (
  "/cgi-bin/" => "$cgi_dir/",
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
setenv.add-response-header = ( "X-Content-Type-Options" => "nosniff" )

# The CGI directory: only the two programs may be requested, and only there
# is anything executed. They run in this directory, which holds Palaver.conf.
\$HTTP["url"] =~ "^/cgi-bin/" {
  url.access-allow = ( "/Palaver.cgi", "/PalaverAdmin.cgi" )
  cgi.assign = ( ".cgi" => "" )
  cgi.execute-x-only = "enable"
}

# Uploaded files: never executed (no cgi.assign here), never the database,
# and sandboxed so an uploaded page or image cannot run script in this origin.
\$HTTP["url"] =~ "^$html_base/$data_dir/" {
  url.access-deny = ( "~", ".conf", ".$data_ext", ".pid", ".log" )
  setenv.add-response-header = (
    "X-Content-Type-Options" => "nosniff",
    "Content-Security-Policy" => "sandbox",
  )
}
EOF
mv "$site/lighttpd.conf.new" "$site/lighttpd.conf"
lighttpd -tt -f "$site/lighttpd.conf" >/dev/null

# ---------------------------------------------------------------- demo board

# Runs a program of the site as the web server does, answering a GET request.
run_cgi() {
  local program=$1 query=$2
  (cd "$cgi_dir" && env -i PATH=/usr/sbin:/usr/bin:/bin \
     GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING="$query" \
     SERVER_NAME=127.0.0.1 SERVER_PORT="$port" SERVER_PROTOCOL=HTTP/1.1 \
     SCRIPT_NAME="/cgi-bin/$program" REMOTE_ADDR=127.0.0.1 \
     "$cgi_dir/$program" >/dev/null 2>&1) || true
}

board_db=$real_base/$data_dir/$demo_board.$data_ext
demo_created=0
if [ -n "$demo_board" ] && [ ! -e "$board_db" ]; then
  if [ -f "$cgi_dir/PalaverAdmin.conf" ]; then
    echo "serve.sh: not creating the demo board: the root password may have changed" >&2
  else
    run_cgi PalaverAdmin.cgi "mode=create&db=$demo_board&password=$initial_root"
    if [ -e "$board_db" ]; then
      demo_created=1
      if command -v python3 >/dev/null; then
        python3 "$project/scripts/configure-board.py" "$cgi_dir" "$demo_board" \
            --set cPassword="$demo_password" --set cPassword2="$demo_password" \
            --set cTitle="Palaver demo board" \
            --set cMessage="Welcome to the Palaver demo board" \
            --set cAdminName="Demo Administrator" --set cAdminEmail="admin@example.com" \
            --set cMailToAdmin=false --set cMailToSender=false \
            --set cUseSysDefHtml=true --set cUseSysDefMail=true \
            --set cLanguage=english \
          || echo "serve.sh: the demo board is left for its first visitor to configure" >&2
      fi
    else
      echo "serve.sh: the Center did not create the demo board" >&2
    fi
  fi
fi

# ---------------------------------------------------------------- start

if server_pid >/dev/null; then
  stop_server
fi

url=http://127.0.0.1:$port
cat <<EOF

Palaver is served from $site
  DataBase Center:  $url/cgi-bin/PalaverAdmin.cgi
  Demo board:       $url/cgi-bin/Palaver.cgi?db=$demo_board
  Root password:    $initial_root (the initial one, until it is changed in the Center)
EOF
if [ "$demo_created" = 1 ]; then
  echo "  Demo board administrator password: $demo_password"
fi

if [ "$background" = 1 ]; then
  lighttpd -f "$site/lighttpd.conf"
  for _ in $(seq 1 50); do
    curl -fs -o /dev/null "$url/" && break
    sleep 0.1
  done
  echo "lighttpd runs in the background; stop it with: scripts/serve.sh stop"
  [ -n "${PALAVER_SITE:-}" ] && echo "  (with PALAVER_SITE=$PALAVER_SITE)"
  exit 0
fi
echo "Press Ctrl-C to stop."
exec lighttpd -D -f "$site/lighttpd.conf"
