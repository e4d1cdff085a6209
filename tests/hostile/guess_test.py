#!/usr/bin/python3
"""A password-guessing robot against the limits on wrong passwords.

1,000 guesses against the Center's root password, a board's settings and an
article's delete, through the programs directly (REMOTE_ADDR set per
request) and through lighttpd on a free 127.0.0.1 port. Checks that:

  * at most 5 guesses per target are checked (the password page comes back)
    and the rest are refused with status 429 and Retry-After;
  * the hash computations, counted per request by a preloaded shim in front
    of libcrypt, are no more than the checked guesses, and no refusal
    computes one;
  * one address gets at most 30 checked wrong passwords across the site;
  * a person at another address, and one who mistypes once, get in during
    the attack;
  * after the window (the stored counts aged by rewriting their records)
    the right passwords work from the attacker's address again;
  * every refusal leaves exactly one error-log line.

Usage: guess_test.py [--bin build/bin] [--guesses 1000] [--port 18600]
Needs Debian's python3 with python3-gdbm and lighttpd.
"""

import argparse
import http.client
import os
import resource
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import (Site, article_records, board_records, read_db, split_response,  # noqa: E402
                    system_library, write_db, yescrypt_hash)
import load_test  # noqa: E402

BOARD = load_test.BOARD
ROOT = "4817"
ADMIN = "admin-right"
POSTER = "poster-right"
LIMIT = 5
PER_SITE = 30
WINDOW = 900
DEADLINE = 600  # seconds for the whole run

CENTER_FORM = b"Root Password"
BOARD_FORM = b"Board Admin Password"
SETTINGS = b"cPassword2"
CATALOGUE = b"value='create'"
REDIRECT = b"Please, wait a second while refreshing page"

started = time.monotonic()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def bounded():
    if time.monotonic() - started > DEADLINE:
        raise SystemExit("guess_test: over %d s, stopped" % DEADLINE)


def hash_seconds():
    """CPU seconds of one yescrypt comparison (the least of five)."""
    stored = yescrypt_hash("calibration")
    lib = system_library("crypt", "libcrypt.so.1")
    best = None
    for _ in range(5):
        t = time.process_time()
        lib.crypt(b"wrong guess", stored.encode())
        t = time.process_time() - t
        best = t if best is None else min(best, t)
    return best


def board_db(articles):
    records = board_records(conf={"WriteMode": "anybody", "MailToAdmin": "false"})
    records["conf.Password"] = yescrypt_hash(ADMIN)
    records["conf.LastNum"] = str(articles)
    for n in range(1, articles + 1):
        records.update(article_records(n, 0, {"Password": yescrypt_hash(POSTER)}))
    return records


def age(path, who_prefix):
    """Moves the window of every count of the address back by a window."""
    records = read_db(path)
    text = records.get(b"attempt.Recent", b"").decode()
    lines = []
    for line in text.splitlines():
        f = line.split(" ")
        if f[0].startswith(who_prefix):
            f[3] = str(int(f[3]) - WINDOW)
        lines.append(" ".join(f))
    write_db(path, {"attempt.Recent": "\n".join(lines) + "\n"}, create=False)


def hash_counter(workdir):
    """Builds the shim that counts libcrypt calls (count_hashes.c); returns
    the shared object's path."""
    out = os.path.join(workdir, "count_hashes.so")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "count_hashes.c")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", out, src, "-ldl"], check=True)
    return out


class Direct:
    """The programs run as the web server runs them; per request its CPU time
    and the password hashes it computed."""

    def __init__(self, bin_dir, shim):
        self.site = Site(bin_dir)
        write_db(self.site.db_path(BOARD), board_db(3))
        os.makedirs(self.site.upload_dir(BOARD), exist_ok=True)
        self.hash_log = os.path.join(self.site.dir, "hash-calls")
        self.env = {"LD_PRELOAD": shim, "PALAVER_TEST_HASH_LOG": self.hash_log}

    def hashes(self):
        return os.path.getsize(self.hash_log) if os.path.exists(self.hash_log) else 0

    def send(self, program, fields, addr):
        body = urllib.parse.urlencode(fields).encode()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        hashes = self.hashes()
        status, out, _ = self.site.post_form("", body, program, dict(self.env, REMOTE_ADDR=addr))
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        head, page = split_response(out)
        code = 429 if b"Status: 429 Too Many Requests" in head else 200
        if code == 429:
            check(status == 1 and b"\nRetry-After: " in b"\n" + head, "429 with exit status 1 and Retry-After")
        return code, page, cpu, self.hashes() - hashes

    def paths(self):
        return (self.site.db_path(BOARD), os.path.join(self.site.dir, "data", "password-attempts"),
                [os.path.join(self.site.dir, "logs", n) for n in ("error_log." + BOARD, "adm_error_log")])


class Web:
    """The same requests through lighttpd; the client's address is the source
    address of the connection (127.0.0.x)."""

    def __init__(self, bin_dir, port):
        self.server = load_test.Server(bin_dir, load_test.free_port(port))
        write_db(self.server.db_path(), board_db(3))
        os.makedirs(os.path.join(self.server.base, "data", BOARD), exist_ok=True)
        self.server.start()

    def send(self, program, fields, addr):
        body = urllib.parse.urlencode(fields)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60,
                                          source_address=(addr, 0))
        try:
            conn.request("POST", "/cgi-bin/" + program, body=body,
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            resp = conn.getresponse()
            page = resp.read()
            if resp.status == 429:
                check((resp.getheader("Retry-After") or "").isdigit(), "Retry-After on a 429")
            return resp.status, page, None, None
        finally:
            conn.close()

    def paths(self):
        base = self.server.base
        return (self.server.db_path(), os.path.join(base, "data", "password-attempts"),
                [os.path.join(base, "logs", n) for n in ("error_log." + BOARD, "adm_error_log")])

    def close(self):
        self.server.stop()
        self.server.remove()


TARGETS = {
    "center": ("PalaverAdmin.cgi", lambda g: [("mode", "list"), ("password", g)], CENTER_FORM),
    "settings": ("Palaver.cgi", lambda g: [("db", BOARD), ("mode", "admin"), ("password", g)], BOARD_FORM),
    "delete": ("Palaver.cgi", lambda g: [("db", BOARD), ("mode", "delete"), ("num", "1"), ("password", g)],
               BOARD_FORM),
}


def attack(client, guesses, attacker, other, label, cost):
    """guesses wrong passwords spread over the three targets; returns the
    checked counts per target."""
    checked = {name: 0 for name in TARGETS}
    refused = hashed = refused_hashes = 0
    refused_cpu = 0.0
    names = list(TARGETS)
    for i in range(guesses):
        bounded()
        name = names[i % 3]
        program, fields, form = TARGETS[name]
        code, page, cpu, hashes = client.send(program, fields("guess%04d" % i), attacker)
        if code == 429:
            refused += 1
            refused_cpu += cpu or 0.0
            refused_hashes += hashes or 0
        else:
            check(code == 200 and form in page, "%s %s guess %d: the password page" % (label, name, i))
            checked[name] += 1
        hashed += hashes or 0
        if i == guesses // 2:
            # Someone else logs in meanwhile; and someone who mistypes once.
            _, page, _, _ = client.send(*TARGETS["settings"][:1], TARGETS["settings"][1](ADMIN), other)
            check(SETTINGS in page, label + ": another address gets into the settings")
            _, page, _, _ = client.send("PalaverAdmin.cgi", [("mode", "list"), ("password", ROOT)], other)
            check(CATALOGUE in page, label + ": another address gets into the Center")
            _, page, _, _ = client.send("Palaver.cgi", [("db", BOARD), ("mode", "admin"), ("password", "admin-rihgt")],
                                        other)
            check(BOARD_FORM in page, label + ": a mistype gets the password page")
            _, page, _, _ = client.send("Palaver.cgi", [("db", BOARD), ("mode", "admin"), ("password", ADMIN)], other)
            check(SETTINGS in page, label + ": then the right password gets in")
    total = sum(checked.values())
    print("%s: %d guesses, checked %s, refused %d%s" % (
        label, guesses, checked, refused,
        "" if cost is None else ", password hashes computed: %d (by refusals: %d), CPU of a refusal %.1f ms" % (
            hashed, refused_hashes, 1000 * refused_cpu / max(refused, 1))))
    for name, n in checked.items():
        check(n <= LIMIT, "%s: %s checked %d times (at most %d)" % (label, name, n, LIMIT))
    check(checked["center"] == LIMIT and checked["delete"] == LIMIT,
          "%s: five guesses checked for the Center and the article" % label)
    check(refused == guesses - total, label + ": every other guess refused")
    if cost is not None:
        # The article's guesses also compare the administrator's password while
        # its limit allows: at most 5 + 5 + 5 comparisons, one per checked
        # guess of each target, and the one hash of the initial root password
        # that the Center's first request stores.
        most = 3 * LIMIT + 1
        check(hashed <= most, "%s: %d password hashes computed (at most %d)" % (label, hashed, most))
        check(hashed >= total, "%s: %d password hashes for %d checked guesses" % (label, hashed, total))
        # And no refusal computes one, nor costs near one in processor time.
        check(refused_hashes == 0, "%s: refusals computed %d password hashes" % (label, refused_hashes))
        check(refused_cpu / max(refused, 1) < cost / 4,
              "%s: a refusal costs %.1f ms on average (a hash: %.1f ms)"
              % (label, 1000 * refused_cpu / max(refused, 1), 1000 * cost))
    return refused


def site_wide(client, guesses, attacker, label):
    """Settings once to its limit, then deletes over many articles: 30 checked."""
    checked = refused = 0
    for i in range(guesses):
        bounded()
        if i < LIMIT:
            fields = [("db", BOARD), ("mode", "admin"), ("password", "g%d" % i)]
        else:
            fields = [("db", BOARD), ("mode", "delete"), ("num", str(2 + i % 400)), ("password", "g%d" % i)]
        code, page, _, _ = client.send("Palaver.cgi", fields, attacker)
        if code == 429:
            refused += 1
        else:
            check(BOARD_FORM in page, "%s: guess %d the password page" % (label, i))
            checked += 1
    print("%s: %d guesses over many articles, checked %d, refused %d" % (label, guesses, checked, refused))
    check(checked == PER_SITE, "%s: %d checked across the site (exactly %d)" % (label, checked, PER_SITE))
    return refused


def after_window(client, attacker, who, label):
    _, site_file, _ = client.paths()
    age(site_file, who)
    _, page, _, _ = client.send("PalaverAdmin.cgi", [("mode", "list"), ("password", ROOT)], attacker)
    check(CATALOGUE in page, label + ": the Center opens after the window")
    _, page, _, _ = client.send(*TARGETS["settings"][:1], TARGETS["settings"][1](ADMIN), attacker)
    check(SETTINGS in page, label + ": the settings open after the window")
    code, page, _, _ = client.send("Palaver.cgi", TARGETS["delete"][1](POSTER), attacker)
    check(code == 200 and REDIRECT in page, label + ": the article's delete works after the window")


def log_lines(client):
    n = 0
    for path in client.paths()[2]:
        if os.path.exists(path):
            with open(path, "rb") as f:
                n += f.read().count(b"'Password attempts limited: ")
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("PALAVER_BUILD_DIR", "build") + "/bin")
    ap.add_argument("--guesses", type=int, default=1000)
    ap.add_argument("--site-guesses", type=int, default=200,
                    help="guesses spread over many articles (the site-wide limit)")
    ap.add_argument("--port", type=int, default=18600)
    args = ap.parse_args()
    bin_dir = os.path.abspath(args.bin)
    cost = hash_seconds()
    print("one yescrypt comparison: %.1f ms CPU" % (cost * 1000))

    shim_dir = tempfile.mkdtemp(prefix="palaver-guess-")
    direct = Direct(bin_dir, hash_counter(shim_dir))
    try:
        refused = attack(direct, args.guesses, "192.0.2.10", "198.51.100.7", "programs", cost)
        refused += site_wide(direct, args.site_guesses, "2001:db8:7:7::1", "programs, one /64")
        check(log_lines(direct) == refused, "programs: one log line per refusal")
        after_window(direct, "192.0.2.10", "192.0.2.10", "programs")
    finally:
        direct.site.remove()
        subprocess.run(["rm", "-rf", shim_dir], check=False)

    web = Web(bin_dir, args.port)
    try:
        refused = attack(web, args.guesses, "127.0.0.1", "127.0.0.2", "lighttpd", None)
        refused += site_wide(web, args.site_guesses, "127.0.0.3", "lighttpd")
        check(log_lines(web) == refused, "lighttpd: one log line per refusal")
        after_window(web, "127.0.0.1", "127.0.0.1", "lighttpd")
    finally:
        web.close()

    print("guess_test: %.1f s, %s" % (time.monotonic() - started, "FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
