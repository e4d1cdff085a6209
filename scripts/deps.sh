#!/usr/bin/env bash
# Installs the Debian packages that building, serving and testing need.
# Does nothing when they are all present. Usage: scripts/deps.sh [extra packages]
set -euo pipefail
packages=(build-essential cmake pkg-config libgdbm-dev libcrypt-dev libgtest-dev
          libbenchmark-dev libsodium-dev libarchive-dev libfcgi-dev libpq-dev lighttpd curl python3
          "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
