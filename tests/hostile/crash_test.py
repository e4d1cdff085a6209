#!/usr/bin/python3
"""Crash safety: board writers killed with SIGKILL at random moments.

Each round starts the board program directly (as the web server would) for
a post (small or large text, sometimes with an upload), a deletion, an
article view (hit count) or a compaction, and kills it with SIGKILL after a
random delay within its usual running time. After every round:

  * the board database opens (the list page answers, and gdbm opens the
    file for reading);
  * the list shows no number twice;
  * every article up to conf.LastNum is complete (all thirteen records) or
    shown as the broken-article row;
  * the next post succeeds and is stored complete under conf.LastNum + 1;
  * the list page and an article page as the board serves them (from the
    order index the killed writer left, when it can be trusted) equal the
    pages of the full pass (the same requests with the index file moved
    away).

What a killed writer can leave behind (gdbm writes in place; the lock is
released by the kernel when the process dies):

  * a post killed before its database opening: at most its uploaded file in
    the board's upload directory, referred to by no article;
  * a post killed while storing its records: some records of number
    conf.LastNum + 1. The list scans only up to conf.LastNum, so they are not
    shown, and the next post takes the same number and replaces every one
    of them (the thirteen records are always written);
  * a post killed after its last record but before conf.LastNum: a complete
    article that is not listed until the next post, which replaces it;
  * a deletion killed while re-parenting: some direct replies already moved
    up one level, the article itself still there;
  * a deletion killed while deleting: the name record goes first, so the
    article is listed as "Brocken Article : n" until it is deleted again by
    the administrator; a deletion killed after <n>.Thread leaves orphan
    records of a number no list shows, and maybe the uploaded file;
  * a view killed while counting: the hit is lost or counted, nothing else;
  * a compaction killed while gdbm rebuilds the file: gdbm writes the new
    file beside the old one and renames it over the old one at the end, so
    the board keeps its old or its new file; a killed rebuild can leave its
    temporary file in the data directory;
  * a writer killed between marking the order index as being changed and
    committing it leaves the mark: no page trusts the index, and the next
    writer (or a reader that gets the writer lock at once) rebuilds it.

With --fastcgi every round starts the board program as a FastCGI process
(a listening socket on its standard input), has it answer one request
first, then sends the round's request over its socket and kills the process
with SIGKILL at the random moment: a long-lived process killed in the middle
of a request must leave the board exactly as a killed CGI process does.

Usage: crash_test.py [--bin DIR] [--rounds 300] [--seed N] [--fastcgi]
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fastcgi"))

from common import (ARTICLE_FIELDS, Site, article_records, board_records,  # noqa: E402
                    multipart, needs_recovery, read_db, split_response, write_db)
import fcgi  # noqa: E402

BOARD = "crash"
REDIRECT = b"Please, wait a second while refreshing page"


class FastCgiRun:
    """One round's request to a FastCGI process that has already answered a
    request; looks like a Popen to the round (poll: None while the request
    runs; send_signal and wait reach the process)."""

    def __init__(self, site, env, body):
        env = {k: v for k, v in env.items() if k != "PATH"}
        self.proc = fcgi.Process(os.path.join(site.bin_dir, "Palaver.cgi"), site.dir)
        warm = dict(env, REQUEST_METHOD="GET", QUERY_STRING="db=nosuch")
        warm.pop("CONTENT_LENGTH", None)
        warm.pop("CONTENT_TYPE", None)
        self.proc.send(warm)
        self.thread = threading.Thread(target=self._send, args=(env, body))
        self.thread.start()

    def _send(self, env, body):
        try:
            self.proc.send(env, body, timeout=120)
        except (OSError, EOFError):
            pass  # killed under the request

    def poll(self):
        return None if self.thread.is_alive() else 0

    def send_signal(self, sig):
        self.proc.proc.send_signal(sig)

    def wait(self):
        self.thread.join()
        self.proc.stop()
        self.proc.proc.stderr.close()
        return 0


class Runner:
    def __init__(self, site, fastcgi=False):
        self.site = site
        self.seq = 0
        self.fastcgi = fastcgi

    def env_for(self, method, query="", body=b"", content_type=""):
        env = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_NAME": "127.0.0.1",
               "SERVER_PORT": "8080", "SERVER_PROTOCOL": "HTTP/1.1",
               "SERVER_SOFTWARE": "lighttpd", "SCRIPT_NAME": "/cgi-bin/Palaver.cgi",
               "PATH": "/usr/bin:/bin", "REMOTE_ADDR": "127.0.0.1",
               "REQUEST_METHOD": method, "QUERY_STRING": query}
        if method == "POST":
            env["CONTENT_TYPE"] = content_type
            env["CONTENT_LENGTH"] = str(len(body))
        return env

    def start(self, env, body):
        """Starts the program with body on stdin (from a file, so nothing
        blocks); returns the process."""
        if self.fastcgi:
            return FastCgiRun(self.site, env, body)
        stdin = tempfile.TemporaryFile()
        stdin.write(body)
        stdin.seek(0)
        exe = os.path.join(self.site.bin_dir, "Palaver.cgi")
        p = subprocess.Popen([exe], env=env, stdin=stdin, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, cwd=self.site.dir)
        stdin.close()
        return p

    def post(self, subject, text, upload=None):
        fields = [("db", BOARD), ("mode", "writesave"), ("num", "0"), ("pName", "killer"),
                  ("pEmail", "k@example.com"), ("pSubject", subject), ("pText", text),
                  ("pPassword", "secret")]
        files = [("pAttachFile", upload[0], upload[1])] if upload else []
        boundary, body = multipart(fields, files)
        return self.env_for("POST", "", body, "multipart/form-data; boundary=" + boundary), body

    def delete(self, num):
        return self.env_for("GET", "db=%s&mode=delete&num=%d&password=secret" % (BOARD, num)), b""

    def read(self, num):
        return self.env_for("GET", "db=%s&mode=read&num=%d" % (BOARD, num)), b""

    def sync(self):
        return self.env_for("GET", "db=%s&mode=sync&password=admin" % BOARD), b""


def read_db_safely(path, fallback):
    """The records before a recovery: those of the last check (the damaged
    file cannot be read)."""
    return fallback


def same_as_full_pass(site, round_no, failures, rnd):
    """The list page and an article page, served as they are, equal the pages
    of the full pass (the order index moved away for the request). Runs
    first, before any other request could rebuild the index."""
    idx = site.db_path(BOARD) + ".idx"
    kept = idx + ".kept"
    try:
        db = read_db(site.db_path(BOARD))
    except Exception:  # noqa: BLE001 - the database check reports it
        return
    nums = sorted(int(k.split(b".")[0]) for k in db if k.endswith(b".Thread"))
    queries = ["db=%s&mode=list&page=1" % BOARD]
    if nums:
        queries.append("db=%s&mode=read&num=%d" % (BOARD, rnd.choice(nums)))
    unstable = re.compile(rb"<!-- CPU Time [0-9.]+ seconds -->|Hits</font> : [0-9]+")
    for query in queries:
        # Both runs start from the index the killed writer left.
        had = os.path.exists(idx)
        if had:
            shutil.copyfile(idx, kept)
        _, served, _ = site.get(query)
        if os.path.exists(idx):
            os.remove(idx)
        _, full, _ = site.get(query)
        if os.path.exists(idx):
            os.remove(idx)
        if had:
            os.rename(kept, idx)
        if unstable.sub(b"", served) != unstable.sub(b"", full):
            failures.append("round %d: %s differs from the full pass's page" % (round_no, query))


def check(site, runner, round_no, failures, post_token, damaged=frozenset(), rnd=None):
    """The invariants after a killed writer; then the next post."""
    if rnd is not None:
        same_as_full_pass(site, round_no, failures, rnd)
    st, out, _ = site.get("db=%s&mode=list&page=1" % BOARD)
    _, body = split_response(out)
    if st != 0 or b"<!-- CPU Time" not in body:
        failures.append("round %d: list page fails (status %d): %r"
                        % (round_no, st, re.sub(rb"<[^>]*>|\s+", b" ", body)[:300]))
        return False
    listed = [int(n) for n in re.findall(rb"mode=read&(?:amp;)?num=(\d+)&", body)]
    broken = [int(n) for n in re.findall(rb"Brocken Article : (\d+)", body)]
    allnums = listed + broken
    if len(allnums) != len(set(allnums)):
        dup = sorted({n for n in allnums if allnums.count(n) > 1})
        failures.append("round %d: numbers listed twice: %s" % (round_no, dup))
    try:
        db = read_db(site.db_path(BOARD))
    except Exception as e:  # noqa: BLE001 - any gdbm failure is the finding
        failures.append("round %d: gdbm cannot open the database: %s" % (round_no, e))
        return False
    last = int(db.get(b"conf.LastNum", b"0"))
    for n in range(1, last + 1):
        if b"%d.Thread" % n not in db:
            continue
        missing = [f for f in ARTICLE_FIELDS if (b"%d.%s" % (n, f.encode())) not in db]
        if missing and n not in broken and n not in damaged:
            failures.append("round %d: article %d misses %s and is not shown as broken"
                            % (round_no, n, missing))
        if not missing and n not in listed:
            failures.append("round %d: complete article %d is not listed" % (round_no, n))
    # The next post.
    env, body = runner.post(post_token, "after round %d" % round_no)
    st, out, _ = site.run("Palaver.cgi", env, body)
    if st != 0 or REDIRECT not in out:
        failures.append("round %d: the next post fails (status %d): %r"
                        % (round_no, st, re.sub(rb"<[^>]*>|\s+", b" ", split_response(out)[1])[:300]))
        return False
    db = read_db(site.db_path(BOARD))
    new_last = int(db.get(b"conf.LastNum", b"0"))
    if new_last != last + 1:
        failures.append("round %d: conf.LastNum %d after the next post, was %d"
                        % (round_no, new_last, last))
    if db.get(b"%d.Subject" % new_last) != post_token.encode():
        failures.append("round %d: the next post is not stored as %d" % (round_no, new_last))
    missing = [f for f in ARTICLE_FIELDS if (b"%d.%s" % (new_last, f.encode())) not in db]
    if missing:
        failures.append("round %d: the next post misses %s" % (round_no, missing))
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("CRASH_ROUNDS", 300)))
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--fastcgi", action="store_true",
                    help="kill FastCGI processes in the middle of a request")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rnd = random.Random(seed)
    print("crash: seed %d" % seed)

    site = Site(args.bin)
    runner = Runner(site, args.fastcgi)
    failures = []
    outcomes = {}
    try:
        records = board_records(conf={"Language": "english", "ArticlesPerPage": "100000",
                                      "MailToAdmin": "false", "MailToSender": "false",
                                      "UploadEnable": "true", "ArticleNumber": "true"})
        from common import crypt_hash
        for n in range(1, 41):
            records.update(article_records(n, 0 if n % 4 == 1 else n - 1,
                                           {"Password": crypt_hash("secret")}))
        records["conf.LastNum"] = "40"
        write_db(site.db_path(BOARD), records)
        os.makedirs(site.upload_dir(BOARD), exist_ok=True)

        def make(kind, i):
            if kind == "post":
                size = rnd.choice([10, 200, 5000, 60000])
                text = ("line %d of a killed post\n" % i) * max(1, size // 24)
                upload = ("f%d.txt" % i, b"x" * rnd.choice([10, 100000])) if rnd.random() < 0.3 else None
                return runner.post("killed-%d" % i, text, upload)
            db = read_db(site.db_path(BOARD))
            nums = [int(k.split(b".")[0]) for k in db if k.endswith(b".Thread")]
            num = rnd.choice(nums) if nums else 1
            if kind == "delete":
                return runner.delete(num)
            if kind == "read":
                return runner.read(num)
            return runner.sync()

        # The usual running time of each kind, to spread the kills over it.
        usual = {}
        for kind in ("post", "delete", "read", "sync"):
            times = []
            for i in range(5):
                env, body = make(kind, -1 - i)
                t = time.monotonic()
                p = runner.start(env, body)
                p.wait()
                times.append(time.monotonic() - t)
            usual[kind] = sorted(times)[2]
        print("crash: usual running times: %s" % ", ".join(
            "%s %.1f ms" % (k, v * 1000) for k, v in usual.items()))
        # Leave a clean state after the measurements.
        check(site, runner, 0, failures, "measure-token")
        last_records = read_db(site.db_path(BOARD))

        started = time.monotonic()
        history = []
        recoveries = []   # (round, kind, records lost)
        damaged = set()   # articles that lost records in a recovery
        for r in range(1, args.rounds + 1):
            kind = rnd.choices(["post", "delete", "read", "sync"], [55, 30, 10, 5])[0]
            env, body = make(kind, r)
            delay = rnd.uniform(0, usual[kind] * 0.8)
            p = runner.start(env, body)
            time.sleep(delay)
            killed = p.poll() is None
            if killed:
                p.send_signal(signal.SIGKILL)
            p.wait()
            history.append("%d:%s %s at %.1f ms" % (r, kind, "killed" if killed else "finished",
                                                    delay * 1000))
            key = "%s %s" % (kind, "killed" if killed else "finished")
            outcomes[key] = outcomes.get(key, 0) + 1
            if killed and needs_recovery(site.db_path(BOARD)):
                # gdbm rebuilds the file on the next opening from what it can
                # still read: count what that loses.
                before = read_db_safely(site.db_path(BOARD), last_records)
                st, _, _ = site.get("db=%s&mode=list" % BOARD)
                after = read_db(site.db_path(BOARD))
                lost = [k for k in before if k not in after and not k.startswith(b"killed-")]
                recoveries.append((r, kind, len(lost)))
                for k in lost:
                    num = k.split(b".")[0]
                    if num.isdigit():
                        damaged.add(int(num))
                    elif k.startswith(b"conf."):
                        failures.append("round %d: recovery lost %r" % (r, k))
            if not check(site, runner, r, failures, "next-%d" % r, damaged, rnd):
                print("crash: round %d left the board unusable; the last rounds: %s"
                      % (r, "; ".join(history[-6:])))
                break
            if len(failures) > 20:
                break
            last_records = read_db(site.db_path(BOARD))
        elapsed = time.monotonic() - started
        leftovers = [f for f in os.listdir(os.path.join(site.dir, "data"))
                     if f not in (BOARD + ".db", BOARD, BOARD + ".db.idx")]
        print("crash: %d rounds in %.0f s; %s" % (r, elapsed, ", ".join(
            "%s %d" % kv for kv in sorted(outcomes.items()))))
        db = read_db(site.db_path(BOARD))
        last = int(db.get(b"conf.LastNum", b"0"))
        broken = sum(1 for n in range(1, last + 1) if b"%d.Thread" % n in db and
                     any((b"%d.%s" % (n, f.encode())) not in db for f in ARTICLE_FIELDS))
        print("crash: conf.LastNum %d, articles with missing records %d, files left in the "
              "data directory: %d" % (last, broken, len(leftovers)))
        print("crash: %d kills left the file needing gdbm recovery; rebuilt on the next "
              "opening, losing %d records of %d articles (%s)"
              % (len(recoveries), sum(x[2] for x in recoveries), len(damaged),
                 ", ".join("round %d %s: %d records" % x for x in recoveries) or "-"))
    finally:
        if args.keep:
            print("crash: site kept in", site.dir)
        else:
            site.remove()
    if failures:
        print("crash: %d FAILURES (seed %d)" % (len(failures), seed))
        for f in failures[:30]:
            print("  " + f)
        return 1
    print("crash: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
