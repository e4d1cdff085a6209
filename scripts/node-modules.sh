#!/bin/sh
# Installs a test folder's node modules (npm ci from its lock file) when
# node_modules/PACKAGE is missing. One install at a time per folder: test
# stages that run side by side may ask for the same folder at once.
#
#   scripts/node-modules.sh tests/browser playwright-core
set -eu
cd "$(dirname "$0")/.."
dir=$1
package=$2
lock=/tmp/palaver-npm-$(printf '%s' "$PWD/$dir" | cksum | cut -d' ' -f1).lock
exec 9>"$lock"
flock 9
[ -d "$dir/node_modules/$package" ] ||
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
