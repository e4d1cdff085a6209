#!/usr/bin/python3
"""Load and concurrency through the real web server.

Starts lighttpd on 127.0.0.1 with a minimal configuration of its own (mod_cgi,
the programs in a cgi-bin directory beside Palaver.conf), fills one board
with articles, then runs readers (list page, then an article page) and
writers (new posts, each with a unique subject token) against that board for
a bounded time. Afterwards, with the server stopped, the board database must
show:

  * every post answered with the redirect page stored complete (all thirteen
    records) and exactly once; no post answered otherwise stored at all;
  * unique article numbers, conf.LastNum equal to the highest;
  * each article's hit count equal to its successful article views;
  * every request that failed answered with the time-out page and nothing
    else.

Prints requests per second and latency percentiles of list, read and post.

With --guessers N, N robots guess the board administrator's password (a
yescrypt hash) as fast as the server answers, beside the readers and
writers: the limits on wrong passwords refuse all but the first few guesses
with status 429 before any hash is computed. Their answers are counted
(checked, refused) and must be nothing else.

With --fastcgi, lighttpd runs the board program as FastCGI processes it
spawns itself (mod_fastcgi, two processes, each ending after
--max-requests-per-process requests and started anew). --stop-processes
kill|term then sends SIGKILL or SIGTERM to one of them every --stop-every
seconds (lighttpd starts a new one):

  * kill: a request in hand when its process dies may be answered with an
    error or not at all; its post may or may not be stored, but never
    partly, and every post answered as saved is stored (0 lost posts);
  * term: the process finishes the request in hand first, so every request
    it accepted is answered in full; a request lighttpd could not hand to a
    process is answered with an error status and has done nothing.

Usage: load_test.py [--bin DIR] [--seconds 60] [--readers 8] [--writers 4]
                    [--guessers 0] [--port 18500] [--max-requests 100000]
                    [--fastcgi [--stop-processes kill|term] [--stop-every 1.0]]
"""

import argparse
import http.client
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import (SITE_KEYS, EXTRA_LINES, article_records, board_records,  # noqa: E402
                    crypt_hash, multipart, read_db, split_response, write_db, yescrypt_hash,
                    TIME_OUT)

BOARD = "load"
REDIRECT = b"Please, wait a second while refreshing page"


def free_port(start):
    for port in range(start, start + 100):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port from %d" % start)


class Server:
    """lighttpd serving a site whose programs run in cgi-bin/, the directory
    holding Palaver.conf."""

    def __init__(self, bin_dir, port, fastcgi=False, max_requests=300):
        self.dir = tempfile.mkdtemp(prefix="palaver-load-")
        self.port = port
        self.cgi = os.path.join(self.dir, "cgi-bin")
        self.base = os.path.join(self.dir, "palaver")
        for d in (self.cgi, self.base + "/data", self.base + "/logs", self.base + "/message",
                  self.base + "/bin", self.dir + "/htdocs", self.dir + "/run"):
            os.makedirs(d, exist_ok=True)
        for prog in ("Palaver.cgi", "PalaverAdmin.cgi"):
            shutil.copy2(os.path.join(bin_dir, prog), os.path.join(self.cgi, prog))
        keys = dict(SITE_KEYS)
        keys["RealBasePath"] = self.base
        keys["SendmailDirectory"] = self.base + "/bin"
        with open(os.path.join(self.cgi, "Palaver.conf"), "w") as f:
            for k, v in keys.items():
                f.write("%s = %s\n" % (k, v))
            for line in EXTRA_LINES:
                f.write(line + "\n")
        for name, text in (("head.html", "<body bgcolor=white>\n<center>"),
                           ("tail.html", "</center>\n</body>"),
                           ("mailhead.txt", ""), ("mailtail.txt", "")):
            with open(os.path.join(self.base, "message", name), "w") as f:
                f.write(text)
        with open(os.path.join(self.base, "bin", "sendmail"), "w") as f:
            f.write("#!/bin/sh\ncat > /dev/null\n")
        os.chmod(os.path.join(self.base, "bin", "sendmail"), 0o755)
        self.conf = os.path.join(self.dir, "lighttpd.conf")
        with open(self.conf, "w") as f:
            f.write("""server.modules = ( "mod_alias", "mod_cgi", "mod_fastcgi" )
server.bind = "127.0.0.1"
server.port = %(port)d
server.document-root = "%(dir)s/htdocs"
server.errorlog = "%(dir)s/run/error.log"
server.max-request-size = 32768
alias.url = ( "/cgi-bin/" => "%(cgi)s/" )
$HTTP["url"] =~ "^/cgi-bin/" {
  %(handler)s
}
""" % {"port": port, "dir": self.dir, "cgi": self.cgi, "handler": self.handler(fastcgi, max_requests)})
        self.proc = None

    def handler(self, fastcgi, max_requests):
        if not fastcgi:
            return 'cgi.assign = ( ".cgi" => "" )'
        self.fastcgi_program = os.path.join(self.cgi, "Palaver.cgi")
        return """fastcgi.server = ( "/cgi-bin/Palaver.cgi" => ((
    "socket" => "%(dir)s/run/palaver.sock",
    "bin-path" => "/usr/bin/env -C %(cgi)s %(cgi)s/Palaver.cgi",
    "bin-environment" => ( "PALAVER_MAX_REQUESTS" => "%(max)d" ),
    "max-procs" => 2,
    "check-local" => "disable",
  )) )""" % {"dir": self.dir, "cgi": self.cgi, "max": max_requests}

    def fastcgi_pids(self):
        """The board program's FastCGI processes of this server."""
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv and argv[0] == self.fastcgi_program.encode():
                pids.append(int(name))
        return pids

    def db_path(self):
        return os.path.join(self.base, "data", BOARD + ".db")

    def start(self):
        subprocess.run(["lighttpd", "-tt", "-f", self.conf], check=True,
                       stdout=subprocess.DEVNULL)
        if "mod_fastcgi" not in open(self.conf).read() and "fastcgi.server" in open(self.conf).read():
            raise RuntimeError("mod_fastcgi missing")
        self.proc = subprocess.Popen(["lighttpd", "-D", "-f", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("lighttpd exited: %r" % self.proc.stderr.read())
                time.sleep(0.1)
        raise RuntimeError("lighttpd did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def remove(self):
        if os.path.basename(self.dir).startswith("palaver-load-"):
            shutil.rmtree(self.dir, ignore_errors=True)


def request(port, method, path, body=None, headers=None, timeout=60):
    """(status, body bytes, seconds)."""
    t = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, data, time.monotonic() - t
    finally:
        conn.close()


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.latency = {"list": [], "read": [], "post": [], "guess": []}
        self.ok = {"list": 0, "read": 0, "post": 0, "guess": 0}
        self.timeouts = {"list": 0, "read": 0, "post": 0, "guess": 0}
        self.refused = 0         # guesses answered with 429
        self.other = []          # (kind, status, first bytes)
        self.views = {}          # num -> successful article views
        self.posted = []         # tokens answered with the redirect page
        self.post_failed = []    # tokens answered with the time-out page
        self.uncertain = False   # a process may die in the middle of a request
        self.post_uncertain = []  # tokens whose process died under them
        self.views_uncertain = {}  # num -> views whose process died under them
        self.dropped = 0         # requests answered with an error status
        self.total = 0
        self.tolerate_errors = False  # error statuses of requests no process took

    def record(self, kind, seconds):
        with self.lock:
            self.latency[kind].append(seconds)
            self.total += 1


def classify(status, data):
    if status == 200 and TIME_OUT in data:
        return "timeout"
    if status != 200:
        return "other"
    return "ok"


def reader(port, stats, stop, known, seed):
    rnd = random.Random(seed)
    while not stop.is_set():
        page = rnd.randint(1, 3)
        st, data, sec = request(port, "GET", "/cgi-bin/Palaver.cgi?db=%s&mode=list&page=%d"
                                % (BOARD, page))
        stats.record("list", sec)
        kind = classify(st, data)
        if kind == "ok" and b"<!-- CPU Time" in data:
            with stats.lock:
                stats.ok["list"] += 1
        elif kind == "timeout":
            with stats.lock:
                stats.timeouts["list"] += 1
        else:
            with stats.lock:
                # A process killed while writing leaves its page cut short.
                if (st >= 500 and stats.tolerate_errors) or (stats.uncertain and st == 200):
                    stats.dropped += 1
                else:
                    stats.other.append(("list", st, data[-300:]))
        if stop.is_set():
            break
        with stats.lock:
            num = rnd.choice(known)
        st, data, sec = request(port, "GET", "/cgi-bin/Palaver.cgi?db=%s&mode=read&num=%d"
                                % (BOARD, num))
        stats.record("read", sec)
        kind = classify(st, data)
        if kind == "ok" and (b"subject-of-%d-" % num) in data and b"<!-- CPU Time" in data:
            with stats.lock:
                stats.ok["read"] += 1
                stats.views[num] = stats.views.get(num, 0) + 1
        elif kind == "timeout":
            with stats.lock:
                stats.timeouts["read"] += 1
        else:
            with stats.lock:
                if (st >= 500 and stats.tolerate_errors) or (stats.uncertain and st == 200):
                    stats.dropped += 1
                    if stats.uncertain:
                        stats.views_uncertain[num] = stats.views_uncertain.get(num, 0) + 1
                else:
                    stats.other.append(("read", st, data[-300:]))


def writer(port, stats, stop, wid, max_posts):
    for i in range(max_posts):
        if stop.is_set():
            break
        token = "tok-w%d-%d-%08x" % (wid, i, random.getrandbits(32))
        boundary, body = multipart([("db", BOARD), ("mode", "writesave"), ("num", "0"),
                                    ("pName", "writer %d" % wid), ("pEmail", ""),
                                    ("pSubject", token),
                                    ("pText", "text of %s\nsecond line\n" % token),
                                    ("pPassword", "secret")])
        try:
            st, data, sec = request(port, "POST", "/cgi-bin/Palaver.cgi", body=body,
                                    headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        except (OSError, http.client.HTTPException):
            if not stats.uncertain:
                raise
            with stats.lock:
                stats.post_uncertain.append(token)
            continue
        stats.record("post", sec)
        kind = classify(st, data)
        with stats.lock:
            if kind == "ok" and REDIRECT in data:
                stats.ok["post"] += 1
                stats.posted.append(token)
            elif kind == "timeout":
                stats.timeouts["post"] += 1
                stats.post_failed.append(token)
            elif st >= 500 and stats.uncertain:
                stats.dropped += 1
                stats.post_uncertain.append(token)
            elif st >= 500 and stats.tolerate_errors:
                stats.dropped += 1
                stats.post_failed.append(token)
            else:
                stats.other.append(("post", st, data[-300:]))
                stats.post_failed.append(token)


def guesser(port, stats, stop, gid, max_guesses):
    """Wrong administrator passwords as fast as the server answers."""
    for i in range(max_guesses):
        if stop.is_set():
            break
        body = urllib.parse.urlencode([("db", BOARD), ("mode", "admin"),
                                       ("password", "guess-%d-%d" % (gid, i))])
        st, data, sec = request(port, "POST", "/cgi-bin/Palaver.cgi", body=body,
                                headers={"Content-Type": "application/x-www-form-urlencoded"})
        stats.record("guess", sec)
        with stats.lock:
            if st == 429:
                stats.refused += 1
            elif st == 200 and b"Board Admin Password" in data:
                stats.ok["guess"] += 1
            elif classify(st, data) == "timeout":
                stats.timeouts["guess"] += 1
            else:
                stats.other.append(("guess", st, data[-300:]))


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * (len(v) - 1)))))
    return v[k]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("LOAD_SECONDS", 60)))
    ap.add_argument("--readers", type=int, default=8)
    ap.add_argument("--writers", type=int, default=4)
    ap.add_argument("--guessers", type=int, default=0,
                    help="robots guessing the administrator's password (default none)")
    ap.add_argument("--max-guesses", type=int, default=100000, help="per guesser")
    ap.add_argument("--no-password-limits", action="store_true",
                    help="PasswordAttempts and PasswordAttemptsPerSite 0: every guess is hashed")
    ap.add_argument("--port", type=int, default=18500)
    ap.add_argument("--articles", type=int, default=30, help="articles before the run")
    ap.add_argument("--max-posts", type=int, default=5000, help="per writer")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--fastcgi", action="store_true", help="FastCGI processes instead of CGI")
    ap.add_argument("--max-requests-per-process", type=int, default=300)
    ap.add_argument("--stop-processes", choices=["kill", "term"], default=None)
    ap.add_argument("--stop-every", type=float, default=1.0)
    args = ap.parse_args()
    if not shutil.which("lighttpd"):
        print("load_test: lighttpd is not installed", file=sys.stderr)
        return 2

    server = Server(os.path.abspath(args.bin), free_port(args.port), args.fastcgi,
                    args.max_requests_per_process)
    if args.no_password_limits:
        with open(os.path.join(server.cgi, "Palaver.conf"), "a") as f:
            f.write("PasswordAttempts = 0\nPasswordAttemptsPerSite = 0\n")
    failures = []
    try:
        records = board_records(conf={"Language": "english", "ArticlesPerPage": "10",
                                      "MailToAdmin": "false", "MailToSender": "false",
                                      "WriteMode": "public", "UploadEnable": "false"})
        for n in range(1, args.articles + 1):
            records.update(article_records(n, 0 if n % 3 == 1 else n - 1,
                                           {"Subject": "subject-of-%d-" % n}))
        records["conf.LastNum"] = str(args.articles)
        if args.guessers:
            records["conf.Password"] = yescrypt_hash("not-guessed")
        write_db(server.db_path(), records)
        os.makedirs(os.path.join(server.base, "data", BOARD), exist_ok=True)
        server.start()

        stats = Stats()
        stats.uncertain = args.stop_processes == "kill"
        stats.tolerate_errors = args.stop_processes is not None
        stop = threading.Event()
        known = list(range(1, args.articles + 1))
        threads = [threading.Thread(target=reader, args=(server.port, stats, stop, known, i))
                   for i in range(args.readers)]
        threads += [threading.Thread(target=writer,
                                     args=(server.port, stats, stop, i, args.max_posts))
                    for i in range(args.writers)]
        threads += [threading.Thread(target=guesser,
                                     args=(server.port, stats, stop, i, args.max_guesses))
                    for i in range(args.guessers)]
        stopped = []
        if args.fastcgi and args.stop_processes:
            sig = signal.SIGKILL if args.stop_processes == "kill" else signal.SIGTERM

            def stopper():
                rnd = random.Random(7)
                while not stop.wait(args.stop_every):
                    pids = server.fastcgi_pids()
                    if pids:
                        pid = rnd.choice(pids)
                        try:
                            os.kill(pid, sig)
                            stopped.append(pid)
                        except ProcessLookupError:
                            pass
            threads.append(threading.Thread(target=stopper))
        started = time.monotonic()
        for t in threads:
            t.start()
        while time.monotonic() - started < args.seconds and any(t.is_alive() for t in threads):
            time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join(timeout=120)
        elapsed = time.monotonic() - started
        if any(t.is_alive() for t in threads):
            failures.append("a client thread did not finish")
        server.stop()

        # ---- the database after the run
        db = read_db(server.db_path())
        by_subject = {}
        nums = set()
        for key, value in db.items():
            if key.startswith(b"conf."):
                continue
            num, field = key.split(b".", 1)
            nums.add(int(num))
            if field == b"Subject":
                by_subject.setdefault(value.decode(), []).append(int(num))
        fields = [b"Name", b"Email", b"Subject", b"Text", b"Filename", b"Filesize", b"Date",
                  b"IP", b"Domain", b"Lines", b"Access", b"Thread", b"Password"]
        for n in sorted(nums):
            missing = [f.decode() for f in fields if b"%d.%s" % (n, f) not in db]
            if missing:
                failures.append("article %d is incomplete: missing %s" % (n, missing))
        for token in stats.posted:
            found = by_subject.get(token, [])
            if len(found) != 1:
                failures.append("post %s answered as saved is stored %d times" % (token, len(found)))
                continue
            n = found[0]
            text = db.get(b"%d.Text" % n, b"")
            if text != ("text of %s\nsecond line" % token).encode() and \
                    text != ("text of %s\nsecond line\n" % token).encode():
                failures.append("post %s: text %r" % (token, text[:80]))
        for token in stats.post_failed:
            if token in by_subject:
                failures.append("post %s answered as failed is stored as %s"
                                % (token, by_subject[token]))
        stored_tokens = [s for s in by_subject if s.startswith("tok-")]
        uncertain_stored = [s for s in stats.post_uncertain if s in by_subject]
        if len(stored_tokens) != len(stats.posted) + len(uncertain_stored):
            failures.append("%d posted articles stored, %d answered as saved"
                            % (len(stored_tokens), len(stats.posted)))
        last = int(db.get(b"conf.LastNum", b"0"))
        if nums and last != max(nums):
            failures.append("conf.LastNum %d, highest article %d" % (last, max(nums)))
        if last != args.articles + len(stats.posted) + len(uncertain_stored):
            failures.append("conf.LastNum %d, expected %d + %d posts"
                            % (last, args.articles, len(stats.posted)))
        for n in range(1, args.articles + 1):
            hits = int(db.get(b"%d.Access" % n, b"0"))
            seen = stats.views.get(n, 0)
            if not seen <= hits <= seen + stats.views_uncertain.get(n, 0):
                failures.append("article %d: hit count %d, successful views %d"
                                % (n, hits, stats.views.get(n, 0)))
        for kind, st, tail in stats.other[:10]:
            failures.append("%s answered with status %d and no time-out page: %r"
                            % (kind, st, tail[-200:]))
        if len(stats.other) > 10:
            failures.append("... %d more such answers" % (len(stats.other) - 10))

        # ---- figures
        print("load: %.1f s, %d readers, %d writers, %d guessers, %d requests, %.1f requests/s"
              % (elapsed, args.readers, args.writers, args.guessers, stats.total,
                 stats.total / elapsed))
        for kind in ("list", "read", "post") + (("guess",) if args.guessers else ()):
            lat = stats.latency[kind]
            print("load: %-4s %6d requests (%5.1f/s), ok %6d, time-out %4d, "
                  "p50 %6.1f ms, p90 %6.1f ms, p99 %6.1f ms, max %6.1f ms"
                  % (kind, len(lat), len(lat) / elapsed, stats.ok[kind], stats.timeouts[kind],
                     percentile(lat, 50) * 1000, percentile(lat, 90) * 1000,
                     percentile(lat, 99) * 1000, (max(lat) if lat else 0) * 1000))
        print("load: %d posts stored, conf.LastNum %d, %d article views counted"
              % (len(stats.posted), last, sum(stats.views.values())))
        if args.guessers:
            print("load: guesses checked %d, refused with 429 %d" % (stats.ok["guess"], stats.refused))
            if stats.ok["guess"] > 5 and not args.no_password_limits:
                failures.append("%d guesses checked from one address (at most 5)" % stats.ok["guess"])
        if args.fastcgi:
            print("load: FastCGI, %d processes sent SIG%s; %d requests answered with an error"
                  " status, %d posts cut short (%d of them stored whole)"
                  % (len(stopped), (args.stop_processes or "none").upper(), stats.dropped,
                     len(stats.post_uncertain), len(uncertain_stored)))
    finally:
        server.stop()
        if not args.keep:
            server.remove()
        else:
            print("load: site kept in", server.dir)
    if failures:
        print("load: %d FAILURES" % len(failures))
        for f in failures[:40]:
            print("  " + f)
        return 1
    print("load: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
