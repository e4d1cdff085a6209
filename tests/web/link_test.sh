#!/usr/bin/env bash
# Crawls a Palaver site from its front page with Debian's linkchecker and
# fails on a broken link: one that does not answer, or one that leaves the
# site. A site served on 127.0.0.1 links nowhere else, so a link outside it
# (a board's HOME button left at its placeholder, say) is broken too; only
# javascript: and mailto: links are let through, unchecked. Nothing outside
# the site is ever fetched (linkchecker checks only the start URL's host
# unless told otherwise).
#
# Usage: tests/web/link_test.sh BASE_URL BOARD
#   BASE_URL  e.g. http://127.0.0.1:18080, whose front page links to BOARD
set -uo pipefail

base=${1%/}
board=$2
work=$(mktemp -d)
chmod 0755 "$work"  # linkchecker run by root works as nobody
trap 'rm -rf "$work"' EXIT

if ! command -v linkchecker >/dev/null; then
  echo "FAIL - linkchecker is not installed"
  echo "0 passed, 1 failed"
  exit 1
fi

# A board's pages count the pages since the list in "backdepth" (their Back
# button goes back that many), so every hop makes new URLs: pages past the
# second hop are checked but not followed, which ends the crawl.
timeout 300 linkchecker --no-status --threads=4 --timeout=30 \
  --ignore-url='^mailto:' --no-follow-url='[?&]backdepth=([2-9]|[0-9][0-9]+)' \
  --verbose --output=csv "$base/" > "$work/links.csv" 2> "$work/stderr"
status=$?

python3 - "$work/links.csv" "$base" "$board" "$status" <<'EOF'
import csv
import sys

path, base, board, status = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(path, encoding="utf-8", errors="replace") as f:
    rows = list(csv.DictReader((line for line in f if not line.startswith("#")), delimiter=";"))

passed = failed = 0
def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
        print("ok - " + what)
    else:
        failed += 1
        print("FAIL - " + what)

check(status in (0, 1), "linkchecker ran (exit status %d)" % status)
local = [r for r in rows if r["url"].startswith(base + "/")]
broken = [r for r in local if r["valid"] != "True"]
outside = [r for r in rows if not r["url"].startswith(base + "/")
           and not r["url"].startswith(("javascript:", "mailto:"))]
for r in broken:
    print("  broken: %s (from %s): %s" % (r["url"], r["parentname"], r["result"]))
for r in outside:
    print("  leaves the site: %s (from %s, line %s)" % (r["urlname"], r["parentname"], r["line"]))
check(not broken, "%d links within the site, none broken" % len(local))
check(not outside, "no link leaves the site")
check(status == 0 or broken, "linkchecker found no error")
reached = lambda needle: any(needle in r["url"] and r["result"].startswith("200") for r in local)
check(reached("Palaver.cgi?db=%s&mode=read" % board), "the crawl reached the articles of board %s" % board)
check(reached("PalaverAdmin.cgi"), "the crawl reached the DataBase Center")
check(reached("/icon/"), "the crawl reached the icons")
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
EOF
