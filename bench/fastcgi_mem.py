#!/usr/bin/python3
"""Memory of one long-lived FastCGI process of the board program: resident
and anonymous memory after 1,000 and after N (default 100,000) mixed
requests (list pages, articles, searches, error pages, administrator logins
and refusals, posts to a board of its own), sent over its socket one at a
time; and the median latency of the list page at one client (no web server
in between).

Usage: fastcgi_mem.py BIN_DIR SITE_DIR BOARD [N]
Prints: "rss_1k_kb anon_1k_kb rss_n_kb anon_n_kb growth_percent median_list_ms"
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
        lambda i: get("db=%s&mode=admin&password=wrong" % board, HTTP_COOKIE="NAME=x%d" % i),
        lambda i: get("db=%s&mode=write" % board, HTTP_USER_AGENT="bench/%d" % i),
        lambda i: get("db=%s&mode=stat" % board),
        lambda i: post(b"db=memposts&mode=writesave&pName=m&pEmail=&pSubject=s&pText=t&pPassword=")
        if i % 50 == 0 else get("db=%s" % board),
    ]
    first = None
    for i in range(total):
        r = mix[i % len(mix)](i)
        if r.status not in (0, 1):
            raise SystemExit("request %d ended with status %s" % (i, r.status))
        if i + 1 == 1000:
            first = memory(p.proc.pid)
    last = memory(p.proc.pid)
    times = []
    for _ in range(300):
        t = time.perf_counter()
        get("db=%s" % board)
        times.append((time.perf_counter() - t) * 1000)
    p.stop()
    growth = (last[0] - first[0]) * 100.0 / first[0]
    print("%d %d %d %d %.1f %.3f" % (first[0], first[1], last[0], last[1], growth,
                                     statistics.median(times)))


if __name__ == "__main__":
    main()
