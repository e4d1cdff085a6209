#!/usr/bin/python3
"""Memory of one long-lived FastCGI process of the board program: resident
and anonymous memory after 1,000 and after N (default 100,000) mixed
requests (list pages, articles, searches, error pages, administrator logins
and refusals, posts to a board of its own), sent over its socket one at a
time; and the median latency of the list page at one client (no web server
in between). A wrong administrator password costs a password hash (tens of
milliseconds), so it comes once in 1,000 requests and a post once in 50;
the rest are pages a reader asks for. The loop stops after N requests or
MAX_SECONDS (default 900), whichever comes first, and says how far it got.

Usage: fastcgi_mem.py BIN_DIR SITE_DIR BOARD [N [MAX_SECONDS]]
Prints: "rss_1k_kb anon_1k_kb rss_n_kb anon_n_kb growth_percent median_list_ms
requests_done seconds"
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "tests", "fastcgi"))
import fcgi  # noqa: E402


def memory(pid):
    rss = anon = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("RssAnon:"):
                anon = int(line.split()[1])
    return rss, anon


def main():
    bin_dir, site_dir, board = sys.argv[1:4]
    total = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
    max_seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 900.0
    p = fcgi.Process(os.path.join(bin_dir, "Palaver.cgi"), site_dir,
                     env={"PALAVER_MAX_REQUESTS": str(total + 1000)})
    base = {"GATEWAY_INTERFACE": "CGI/1.1", "SCRIPT_NAME": "/cgi-bin/Palaver.cgi",
            "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "8080", "REMOTE_ADDR": "127.0.0.1"}

    def get(query, **extra):
        e = dict(base, REQUEST_METHOD="GET", QUERY_STRING=query)
        e.update(extra)
        return p.send(e)

    def post(body):
        e = dict(base, REQUEST_METHOD="POST", QUERY_STRING="",
                 CONTENT_TYPE="application/x-www-form-urlencoded", CONTENT_LENGTH=str(len(body)))
        return p.send(e, body)

    mix = [
        lambda i: get("db=%s&page=%d" % (board, 1 + i % 7)),
        lambda i: get("db=%s&mode=read&num=%d" % (board, 1 + i % 900)),
        lambda i: get("db=%s&fsubject=on&fval=subject+%d" % (board, i % 50)),
        lambda i: get("db=nosuch%d" % (i % 3)),
        lambda i: get("db=%s&mode=admin&password=wrong" % board, HTTP_COOKIE="NAME=x%d" % i)
        if i % 1000 == 4 else get("db=%s&page=2" % board, HTTP_COOKIE="NAME=x%d" % i),
        lambda i: get("db=%s&mode=write" % board, HTTP_USER_AGENT="bench/%d" % i),
        lambda i: get("db=%s&mode=stat" % board),
        lambda i: post(b"db=memposts&mode=writesave&pName=m&pEmail=&pSubject=s&pText=t&pPassword=")
        if i % 50 == 0 else get("db=%s" % board),
    ]
    first = None
    start = time.monotonic()
    done = 0
    for i in range(total):
        r = mix[i % len(mix)](i)
        if r.status not in (0, 1):
            raise SystemExit("request %d ended with status %s" % (i, r.status))
        done = i + 1
        if done == 1000:
            first = memory(p.proc.pid)
        if done % 10000 == 0:
            print("%d requests, %.0f s, RSS/anon kB %s" % (done, time.monotonic() - start,
                                                        memory(p.proc.pid)), file=sys.stderr)
        if time.monotonic() - start > max_seconds:
            break
    elapsed = time.monotonic() - start
    last = memory(p.proc.pid)
    times = []
    for _ in range(300):
        t = time.perf_counter()
        get("db=%s" % board)
        times.append((time.perf_counter() - t) * 1000)
    p.stop()
    growth = (last[0] - first[0]) * 100.0 / first[0]
    print("%d %d %d %d %.1f %.3f %d %.0f" % (first[0], first[1], last[0], last[1], growth,
                                             statistics.median(times), done, elapsed))


if __name__ == "__main__":
    main()
