# Functions of serve.sh, sourced by it: who owns a site that root serves, and
# the Apache and nginx (with fcgiwrap) instances of a site. They use
# serve.sh's variables (site, cgi_dir, doc_root, run_dir, real_base,
# html_base, data_dir, data_ext, log_dir, port, max_request_kb, content,
# web_user).

# Run by root: the programs run as $web_user, never as root. That user owns
# what the programs write (the data, log and site message trees, and in the
# CGI directory Palaver.conf, which the Center edits, the site secret and
# PalaverAdmin.conf) and alone may read them. The CGI directory itself stays
# root's, sticky and writable by the user's group: the programs can create
# and replace their own files there, but cannot remove or replace the
# programs. Sets web_group and as_web_user (the command prefix that runs as
# the user).
site_owner() {
  if ! id -u "$web_user" >/dev/null 2>&1; then
    echo "serve.sh: the programs are to run as '$web_user' (PALAVER_WEB_USER), which does not exist" >&2
    exit 1
  fi
  if [ "$(id -u "$web_user")" -eq 0 ]; then
    echo "serve.sh: the programs must not run as root (PALAVER_WEB_USER=$web_user)" >&2
    exit 1
  fi
  web_group=$(id -gn "$web_user")
  as_web_user=(setpriv --reuid="$web_user" --regid="$web_group" --init-groups)

  chown root:"$web_group" "$cgi_dir"
  chmod 1770 "$cgi_dir"
  chown root:root "$cgi_dir/Palaver.cgi" "$cgi_dir/PalaverAdmin.cgi"

  # The site secret (32 random bytes), made here so that it is the web
  # user's from the start.
  local secret=$cgi_dir/Palaver.secret
  if [ ! -e "$secret" ]; then
    (umask 077 && head -c 32 /dev/urandom > "$secret.new" && mv "$secret.new" "$secret")
  fi
  local f
  for f in Palaver.conf Palaver.secret PalaverAdmin.conf; do
    if [ -e "$cgi_dir/$f" ]; then
      chown "$web_user:$web_group" "$cgi_dir/$f"
      chmod 0600 "$cgi_dir/$f"
    fi
  done

  # lighttpd opens its error log once it is the web user; the run directory
  # (pid files) stays root's.
  mkdir -p "$run_dir"
  touch "$run_dir/error.log"
  chown "$web_user:$web_group" "$run_dir/error.log"

  chown -R "$web_user:$web_group" "$real_base/$data_dir" "$real_base/system"
  if [ -n "$log_dir" ]; then
    chown -R "$web_user:$web_group" "$real_base/$log_dir"
  fi

  if ! "${as_web_user[@]}" test -x "$cgi_dir/Palaver.cgi" -a -r "$cgi_dir/Palaver.conf" \
       -a -w "$real_base/$data_dir" -a -r "$real_base/icon/write.gif" -a -r "$doc_root/index.html"; then
    echo "serve.sh: $web_user cannot reach the site in $site: every directory above it must be searchable (chmod o+x)" >&2
    exit 1
  fi
}

# The configurations hold the site's paths unquoted in regular expressions
# and quoted elsewhere: keep to characters that need no escaping there.
check_conf_paths() {
  local value
  for value in "$site" "$real_base" "$html_base" "$data_dir" "$data_ext"; do
    if ! [[ "$value" =~ ^[A-Za-z0-9_./+-]+$ ]]; then
      echo "serve.sh: '$value' holds characters the web server configuration cannot take (letters, digits and _ . / + - only)" >&2
      exit 1
    fi
  done
  if ! [[ "$data_ext" =~ ^[A-Za-z0-9]+$ ]]; then
    echo "serve.sh: DataExtension '$data_ext' must be letters and digits" >&2
    exit 1
  fi
}

# The FastCGI sockets' directory: the processes serve.sh starts, or those of
# the systemd units (PALAVER_FCGI_DIR=/run/palaver).
fcgi_dir() { echo "${PALAVER_FCGI_DIR:-$run_dir/fastcgi}"; }

fcgi_socket() {
  if [ "${fastcgi:-0}" = 1 ]; then
    # nginx's location names the program in $1: one socket per program.
    echo "$(fcgi_dir)/\$1.cgi.sock"
  else
    echo "${PALAVER_FCGI_SOCKET:-$run_dir/fcgiwrap/fcgiwrap.sock}"
  fi
}

# Fills in a template of the site content: fill_template TEMPLATE OUTPUT SITE_CONF
fill_template() {
  local user_directives
  if [ "${#as_web_user[@]}" -gt 0 ]; then
    case "$1" in
      */apache/*) user_directives="User $web_user\nGroup $web_group" ;;
      *) user_directives="user $web_user $web_group;" ;;
    esac
  else
    user_directives="# Started without root: the server runs as the user who started it."
  fi
  sed -e "s|@CGI_DIR@|$cgi_dir|g" \
      -e "s|@DOC_ROOT@|$doc_root|g" \
      -e "s|@RUN_DIR@|$run_dir|g" \
      -e "s|@REAL_BASE@|$real_base|g" \
      -e "s|@HTML_BASE@|$html_base|g" \
      -e "s|@DATA_DIR@|$data_dir|g" \
      -e "s|@DATA_EXT@|$data_ext|g" \
      -e "s|@MAX_REQUEST_BYTES@|$((max_request_kb * 1024))|g" \
      -e "s|@MAX_REQUEST_KB@|$max_request_kb|g" \
      -e "s|@LISTEN@|127.0.0.1:$port|g" \
      -e "s|@FCGI_SOCKET@|$(fcgi_socket)|g" \
      -e "s|@FCGI_DIR@|$(fcgi_dir)|g" \
      -e "s|@SITE_CONF@|$3|g" \
      -e "s|@USER@|${web_user}|g" \
      -e "s|@USER_DIRECTIVES@|$user_directives|g" \
      "$1" > "$2.new"
  mv "$2.new" "$2"
}

apache_bin() { PATH=$PATH:/usr/sbin command -v apache2 || echo /usr/sbin/apache2; }
nginx_bin() { PATH=$PATH:/usr/sbin command -v nginx || echo /usr/sbin/nginx; }

# Writes SITE/apache-site.conf and SITE/apache.conf, or SITE/nginx-site.conf
# and SITE/nginx.conf, and has the server check them.
write_server_conf() {
  check_conf_paths
  case "$1" in
    apache)
      [ -x "$(apache_bin)" ] || { echo "serve.sh: apache2 is not installed" >&2; exit 1; }
      fill_template "$content/apache/palaver.conf.in" "$site/apache-site.conf" ""
      if [ "${fastcgi:-0}" = 1 ]; then
        fill_template "$content/apache/palaver-fastcgi.conf.in" "$site/apache-fastcgi.conf" ""
        echo "Include \"$site/apache-fastcgi.conf\"" >> "$site/apache-site.conf"
      fi
      fill_template "$content/apache/httpd.conf.in" "$site/apache.conf" "$site/apache-site.conf"
      if ! "$(apache_bin)" -t -f "$site/apache.conf" >"$run_dir/apache-check.log" 2>&1; then
        cat "$run_dir/apache-check.log" >&2
        exit 1
      fi
      ;;
    nginx)
      [ -x "$(nginx_bin)" ] || { echo "serve.sh: nginx is not installed" >&2; exit 1; }
      fill_template "$content/nginx/palaver.conf.in" "$site/nginx-site.conf" ""
      fill_template "$content/nginx/nginx.conf.in" "$site/nginx.conf" "$site/nginx-site.conf"
      mkdir -p "$run_dir/nginx"
      if ! "$(nginx_bin)" -q -t -c "$site/nginx.conf" -e "$run_dir/nginx-error.log" \
           >"$run_dir/nginx-check.log" 2>&1; then
        cat "$run_dir/nginx-check.log" >&2
        exit 1
      fi
      ;;
  esac
}

# fcgiwrap for the site's nginx, as the web user, in a process group of its
# own (it forks its workers): fcgiwrap.pid names the group.
start_fcgiwrap() {
  [ -z "${PALAVER_FCGI_SOCKET:-}" ] || return 0
  [ "${fastcgi:-0}" = 0 ] || return 0
  local fcgiwrap
  fcgiwrap=$(PATH=$PATH:/usr/sbin command -v fcgiwrap || true)
  [ -n "$fcgiwrap" ] || { echo "serve.sh: fcgiwrap is not installed" >&2; exit 1; }
  local sock dir
  sock=$(fcgi_socket)
  dir=$(dirname "$sock")
  mkdir -p "$dir"
  chmod 0750 "$dir"
  if [ "${#as_web_user[@]}" -gt 0 ]; then
    chown "$web_user:$web_group" "$dir"
  fi
  rm -f "$sock"
  setsid "${as_web_user[@]}" "$fcgiwrap" -c 4 -s "unix:$sock" \
    </dev/null >>"$run_dir/fcgiwrap.log" 2>&1 &
  echo $! > "$run_dir/fcgiwrap.pid"
  for _ in $(seq 1 50); do
    [ -S "$sock" ] && return 0
    sleep 0.1
  done
  echo "serve.sh: fcgiwrap did not start: $(tail -3 "$run_dir/fcgiwrap.log" 2>/dev/null)" >&2
  exit 1
}

# --fastcgi with Apache or nginx: each program as long-lived FastCGI
# processes on a unix socket of its own in run/fastcgi/, started by
# spawn-fcgi as the web user in the CGI directory. multiwatch keeps
# PALAVER_FCGI_PROCS of them running: it starts a new one when one ends
# (after PALAVER_MAX_REQUESTS requests, or killed), and passes SIGTERM on
# (each finishes the request in hand). The pid files name the multiwatch
# processes.
start_fastcgi() {
  # Processes started elsewhere (the systemd units): nothing to start.
  [ -z "${PALAVER_FCGI_DIR:-}" ] || return 0
  local dir=$run_dir/fastcgi program owner=()
  command -v spawn-fcgi >/dev/null && command -v multiwatch >/dev/null ||
    { echo "serve.sh: --fastcgi needs spawn-fcgi and multiwatch (scripts/server-deps.sh fastcgi)" >&2; exit 1; }
  mkdir -p "$dir"
  chmod 0750 "$dir"
  if [ "${#as_web_user[@]}" -gt 0 ]; then
    chown "$web_user:$web_group" "$dir"
    owner=(-u "$web_user" -g "$web_group" -U "$web_user" -G "$web_group")
  fi
  for program in Palaver.cgi PalaverAdmin.cgi; do
    rm -f "$dir/$program.sock"
    local said
    if ! said=$(env -i PATH=/usr/sbin:/usr/bin:/bin PALAVER_MAX_REQUESTS="$max_requests" \
         spawn-fcgi -s "$dir/$program.sock" -M 0660 "${owner[@]}" -d "$cgi_dir" -- \
           "$(command -v multiwatch)" -f "$fcgi_procs" -s TERM -t 100 -- "$cgi_dir/$program" 2>&1); then
      echo "serve.sh: spawn-fcgi could not start $program: $said" >&2
      exit 1
    fi
    echo "$said" >> "$run_dir/spawn-fcgi.log"
    # "spawn-fcgi: child spawned successfully: PID: 1234"
    echo "${said##*PID: }" > "$run_dir/fastcgi/$program.pids"
  done
}

start_server() {
  [ "${fastcgi:-0}" = 1 ] && start_fastcgi
  case "$1" in
    apache) "$(apache_bin)" -f "$site/apache.conf" -k start ;;
    nginx)
      start_fcgiwrap
      "$(nginx_bin)" -c "$site/nginx.conf" -e "$run_dir/nginx-error.log"
      ;;
  esac
}

run_server_foreground() {
  [ "${fastcgi:-0}" = 1 ] && start_fastcgi
  case "$1" in
    apache) exec "$(apache_bin)" -f "$site/apache.conf" -DFOREGROUND ;;
    nginx)
      start_fcgiwrap
      trap 'stop_server >/dev/null' EXIT
      "$(nginx_bin)" -c "$site/nginx.conf" -e "$run_dir/nginx-error.log" -g "daemon off;"
      ;;
  esac
}

wait_for_server() {
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "serve.sh: the web server does not answer $1; see $run_dir" >&2
  exit 1
}
