#!/usr/bin/env bash
# Installs the Debian packages of the web servers serve.sh can run besides
# lighttpd, for private instances of a site, without letting the packages
# start the system's own server (which would take port 80): a service that
# this script installs is left stopped and disabled.
#
#   scripts/server-deps.sh apache|nginx... [more packages]
#
# apache: apache2 (mod_cgid); nginx: nginx and fcgiwrap; fastcgi: spawn-fcgi
# and multiwatch (serve.sh --fastcgi with Apache or nginx). Does nothing when
# everything is present.
set -euo pipefail
packages=()
for arg in "$@"; do
  case "$arg" in
    apache) packages+=(apache2) ;;
    nginx) packages+=(nginx fcgiwrap) ;;
    fastcgi) packages+=(spawn-fcgi multiwatch) ;;
    *) packages+=("$arg") ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# While installing, invoke-rc.d asks policy-rc.d whether it may start a
# service; 101 says no. A policy already in place is left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
  own_policy=1
fi
remove_policy() { [ "$own_policy" = 1 ] && $SUDO rm -f "$policy"; return 0; }
trap remove_policy EXIT

echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null

# Where systemd runs the system, the units were enabled all the same.
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  for p in "${missing[@]}"; do
    case "$p" in
      apache2) units=(apache2 apache-htcacheclean) ;;
      nginx) units=(nginx) ;;
      fcgiwrap) units=(fcgiwrap.socket fcgiwrap) ;;
      *) units=() ;;
    esac
    for u in "${units[@]}"; do
      $SUDO systemctl disable --now "$u" >/dev/null 2>&1 || true
    done
  done
fi
