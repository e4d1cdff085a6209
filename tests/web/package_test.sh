#!/usr/bin/env bash
# The Debian package: built by cpack from a build directory, installed with
# dpkg, its Depends covering every shared library the installed programs
# load, and a site laid out from the installed files alone
# (/usr/share/palaver/serve.sh) and served by Apache passing the curl checks,
# with the programs running as www-data. The package is removed at the end
# unless it was installed before.
#
# Usage: tests/web/package_test.sh BUILD_DIR PORT   (as root)
set -uo pipefail

build_dir=$1
port=$2
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/palaver-package-XXXXXX)
chmod 0755 "$work"
max_kb=4096

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1"; }
finish() { echo "$passed passed, $failed failed"; [ "$failed" = 0 ]; exit $?; }

was_installed=0
dpkg-query -W -f='${Status}' palaver 2>/dev/null | grep -q "install ok installed" && was_installed=1
cleanup() {
  [ -x /usr/share/palaver/serve.sh ] && PALAVER_SITE=$work/site /usr/share/palaver/serve.sh stop >/dev/null 2>&1
  if [ "$was_installed" = 0 ]; then
    dpkg -r palaver >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- build and install
if (cd "$build_dir" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1); then
  ok "cpack built the package"
else
  fail "cpack: $(tail -5 "$work/cpack.log")"; finish
fi
deb=$(ls "$work"/package/palaver_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { fail "no palaver_*.deb"; finish; }
if dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  ok "dpkg installed $(basename "$deb")"
else
  fail "dpkg -i: $(tail -5 "$work/dpkg.log")"; finish
fi

for f in /usr/lib/cgi-bin/palaver/Palaver.cgi /usr/lib/cgi-bin/palaver/PalaverAdmin.cgi \
         /usr/share/palaver/Palaver.conf.in /usr/share/palaver/base/icon/write.gif \
         /usr/share/palaver/base/icon/write.svg /usr/share/palaver/base/icon/type/zip.svg \
         /usr/share/palaver/base/message/help.html /usr/share/palaver/base/system/head.html \
         /usr/share/palaver/htdocs/index.html /usr/share/palaver/apache/palaver.conf.in \
         /usr/share/palaver/nginx/palaver.conf.in /usr/share/palaver/serve.sh; do
  [ -e "$f" ] && ok "installed $f" || fail "missing $f"
done
if [ -x "$build_dir/bin/palaver" ]; then
  [ -x /usr/bin/palaver ] && ok "installed /usr/bin/palaver" || fail "missing /usr/bin/palaver"
fi

# ---- every library the programs name (their own NEEDED entries; what those
# libraries need in turn their packages declare) comes from a package named
# in Depends
depends=$(dpkg-query -W -f='${Depends}' palaver)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort -u)
programs=(/usr/lib/cgi-bin/palaver/Palaver.cgi /usr/lib/cgi-bin/palaver/PalaverAdmin.cgi)
[ -x /usr/bin/palaver ] && programs+=(/usr/bin/palaver)
direct_libs() {
  local program=$1 needed
  for needed in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    ldd "$program" | awk -v n="$needed" '$1 == n && $3 ~ /^\// { print $3 }'
  done
}
for lib in $(for p in "${programs[@]}"; do direct_libs "$p"; done | sort -u); do
  real=$(readlink -f "$lib")
  owner=""
  for candidate in "$lib" "$real" "/usr$real" "${real#/usr}"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  if [ -z "$owner" ]; then
    fail "no package owns $lib"
  elif grep -qxF "$owner" <<<"$depends_names"; then
    ok "$lib comes from $owner, which Depends names"
  else
    fail "$lib comes from $owner, which Depends ($depends) does not name"
  fi
done

# ---- a site from the installed files, served by Apache
site=$work/site
if (cd "$work" && PALAVER_SITE=$site PALAVER_PORT=$port PALAVER_MAX_REQUEST_KB=$max_kb \
      PALAVER_SERVER=apache /usr/share/palaver/serve.sh --background) >"$work/serve.log" 2>&1; then
  ok "the installed serve.sh laid out and served a site"
else
  fail "installed serve.sh: $(tail -5 "$work/serve.log")"; finish
fi
cmp -s "$site/cgi-bin/Palaver.cgi" /usr/lib/cgi-bin/palaver/Palaver.cgi \
  && ok "the site runs the installed board program" || fail "the site's Palaver.cgi is not the installed one"
if PALAVER_WEB_USER=www-data "$project/tests/web/curl_test.sh" "http://127.0.0.1:$port" "$site" demo "$max_kb" \
     >"$work/curl.log" 2>&1; then
  ok "curl checks of the installed site ($(tail -1 "$work/curl.log"))"
else
  grep -v '^ok' "$work/curl.log"
  fail "curl checks of the installed site"
fi
finish
