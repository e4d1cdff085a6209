#!/usr/bin/python3
"""FastCGI against CGI, request by request.

Two identical sites are built. The same long sequence of mixed requests
(every mode of both programs, errors and refusals, cookies and none,
uploads in multipart bodies, boards in English, Korean (EUC-KR), Japanese
(Shift_JIS) and UTF-8, board and Center logins and editors, and requests
crafted to leak state into the next one) is run as separate CGI processes on
the first site and sent to ONE FastCGI process of each program on the second.
Each response must have the same bytes (header and body, after masking the
values that differ by design: times, processor time, fresh tokens, the
site's directory) and the same exit status; at the end the sites must hold
the same records, files, logs and mails.

Usage: diff_test.py [--bin DIR] [--rounds N]
"""

import argparse
import os
import re
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "hostile"))

from common import (Site, article_records, board_records, multipart, read_db,  # noqa: E402
                    write_db)
import fcgi  # noqa: E402

BASE_ENV = {
    "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_NAME": "127.0.0.1",
    "SERVER_PORT": "8080", "SERVER_PROTOCOL": "HTTP/1.1",
    "SERVER_SOFTWARE": "lighttpd", "REMOTE_ADDR": "127.0.0.1",
}

MAIL_CAPTURE = (b'#!/bin/sh\n'
                b'{ echo "--- mail $*"; cat; } >> "$(dirname "$0")/../mail.out"\n')

TOKEN = re.compile(rb"[A-Za-z0-9_%\-]{40,}")
YESCRYPT = re.compile(rb"\$y\$[^\s\"'<&]*")
CPU = re.compile(rb"CPU Time [0-9.]+ seconds")
CLOCK = re.compile(rb"\d\d:\d\d(:\d\d)?")
STAMP = re.compile(rb"\b20\d{12}\b")
EXPIRES = re.compile(rb"expires=[^;\n]*")
UNIX_TIME = re.compile(rb"\b1\d{9}\b")
# The magic numbers that begin a gdbm file (little-endian).
GDBM_MAGIC = tuple(bytes([m, 0x9a, 0x57, 0x13]) for m in (0xcd, 0xce, 0xcf, 0xd0, 0xd1))
ETAG = re.compile(rb'ETag: "[0-9a-f]+"')  # a digest over the feed, times included


def mask(data, site_dir):
    data = data.replace(site_dir.encode(), b"SITE")
    for pattern, word in ((TOKEN, b"TOKEN"), (YESCRYPT, b"HASH"), (CPU, b"CPU"),
                          (EXPIRES, b"expires=E"), (STAMP, b"STAMP"), (CLOCK, b"HH:MM"),
                          (UNIX_TIME, b"UNIXTIME"), (ETAG, b"ETag: E")):
        data = pattern.sub(word, data)
    return data


def build_site(bin_dir):
    site = Site(bin_dir, overrides={"DefaultCharSet": ""})
    site.write_file("bin/sendmail", MAIL_CAPTURE)
    os.chmod(os.path.join(site.dir, "bin/sendmail"), 0o755)
    boards = {
        "eng": {"Language": "english", "HtmlAccept": "true", "MailToAdmin": "true",
                "AdminEmail": "admin@example.com", "ArticlesPerPage": "3"},
        "plain": {"Language": "english", "HtmlAccept": "false", "ListOrder": "date"},
        "kor": {"Language": "korean", "CharSet": "euc-kr", "MailToAdmin": "true"},
        "jpn": {"Language": "japanese", "CharSet": "shift_jis"},
        "utf": {"Language": "korean", "CharSet": "utf-8", "MailToAdmin": "true",
                "Feed": "true"},
        "broken": {"Language": "english", "ListOrder": "sideways"},
    }
    for name, conf in boards.items():
        records = board_records(conf=conf)
        for n in range(1, 6):
            records.update(article_records(n, 0 if n % 2 else n - 1,
                                           {"Email": "poster%d@example.com" % n}))
        records["conf.LastNum"] = "5"
        write_db(site.db_path(name), records)
    # An article with records missing: an error in the middle of its page.
    records = article_records(6, 0)
    del records["6.Subject"], records["6.Text"]
    records["conf.LastNum"] = "6"
    write_db(site.db_path("eng"), records, create=False)
    # A board never configured: the first-meeting page.
    write_db(site.db_path("fresh"), {"conf.LastNum": "0"})
    return site


def form(fields):
    return "&".join("%s=%s" % (k, quote(v)) for k, v in fields)


def quote(v):
    v = v if isinstance(v, bytes) else v.encode()
    return "".join(chr(b) if chr(b).isalnum() else "%%%02X" % b for b in v)


class Side:
    """One site and how its requests run; keeps what a browser would keep
    (the last session token and cookies) apart for each side."""

    def __init__(self, site, runner):
        self.site = site
        self.runner = runner
        self.token = ""
        self.center_token = ""

    def send(self, program, env, body=b""):
        full = dict(BASE_ENV)
        full["SCRIPT_NAME"] = "/cgi-bin/" + program
        full.update(env)
        return self.runner(program, full, body)


def get(query, **env):
    e = {"REQUEST_METHOD": "GET", "QUERY_STRING": query}
    e.update(env)
    return e, b""


def post(query, fields, **env):
    body = form(fields).encode()
    e = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
         "CONTENT_LENGTH": str(len(body)), "QUERY_STRING": query}
    e.update(env)
    return e, body


def post_multipart(query, fields, files=(), **env):
    boundary, body = multipart(fields, files)
    e = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=" + boundary,
         "CONTENT_LENGTH": str(len(body)), "QUERY_STRING": query}
    e.update(env)
    return e, body


def compose(name, subject, text, password="pw", email="", extra=()):
    return [("pName", name), ("pEmail", email), ("pSubject", subject), ("pText", text),
            ("pPassword", password)] + list(extra)


HIDDEN_PASSWORD = re.compile(rb"name=['\"]?password['\"]? value=['\"]([^'\"]*)")


def requests(round_no):
    """The sequence: (label, program, builder) where builder(side) returns
    (env, body). Builders may use the side's kept token."""
    r = str(round_no)
    P, A = "Palaver.cgi", "PalaverAdmin.cgi"
    seq = []

    def add(label, program, build):
        seq.append((label + " #" + r, program, build))

    for board in ("eng", "plain", "kor", "jpn", "utf", "kor", "utf", "eng"):
        add("list " + board, P, lambda s, b=board: get("db=%s&page=1" % b))
        add("read " + board, P, lambda s, b=board: get("db=%s&mode=read&num=3" % b))
    add("list page 2", P, lambda s: get("db=eng&page=2"))
    add("search", P, lambda s: get("db=eng&mode=list&fsubject=on&fval=subject+3"))
    add("search utf8 after euc", P, lambda s: get("db=utf&fsubject=on&fval=%ED%95%9C"))
    add("write form", P, lambda s: get("db=eng&mode=write"))
    add("reply form", P, lambda s: get("db=kor&mode=reply&num=1"))
    add("error mid page", P, lambda s: get("db=eng&mode=read&num=6"))
    add("after error", P, lambda s: get("db=eng&mode=read&num=1"))
    add("bad list order", P, lambda s: get("db=broken"))
    add("after bad order", P, lambda s: get("db=plain"))
    add("no db", P, lambda s: get("mode=list"))
    add("bad db name", P, lambda s: get("db=../etc"))
    add("unknown mode", P, lambda s: get("db=eng&mode=bogus"))
    add("missing board", P, lambda s: get("db=nosuch"))
    add("first meeting", P, lambda s: get("db=fresh"))
    add("stat", P, lambda s: get("db=eng&mode=stat"))
    add("atom", P, lambda s: get("db=utf&mode=atom"))
    add("atom off", P, lambda s: get("db=eng&mode=atom"))
    add("sync", P, lambda s: get("db=eng&mode=sync"))
    add("post html board", P, lambda s: post(
        "", [("db", "eng"), ("mode", "writesave")] +
        compose("Kim", "<b>bold</b> " + r, "line one\n<i>html</i>", email="kim@example.com")))
    add("post plain board", P, lambda s: post(
        "", [("db", "plain"), ("mode", "writesave")] +
        compose("Lee", "<b>bold</b> " + r, "<i>not html</i>")))
    add("post euc-kr", P, lambda s: post(
        "", [("db", "kor"), ("mode", "writesave")] +
        compose("김".encode("euc-kr"), "제목 ".encode("euc-kr") + r.encode(),
                "본문".encode("euc-kr"))))
    add("post utf-8 after euc", P, lambda s: post(
        "", [("db", "utf"), ("mode", "writesave")] +
        compose("김", "제목 " + r, "본문", email="kim@example.com")))
    add("post missing field", P, lambda s: post("", [("db", "eng"), ("mode", "writesave"),
                                                     ("pName", "x")]))
    add("post bad email", P, lambda s: post(
        "", [("db", "eng"), ("mode", "writesave")] + compose("A", "s", "t", email="bad")))
    add("upload", P, lambda s: post_multipart(
        "", [("db", "eng"), ("mode", "writesave"), ("pName", "Up"), ("pEmail", ""),
             ("pSubject", "file " + r), ("pText", "with a file"), ("pPassword", "pw")],
        [("pAttachFile", "notes%s.txt" % r, b"file content\r\n" * 50)]))
    add("read upload", P, lambda s: get("db=eng&mode=read&num=%d" % (8 + 4 * round_no)))
    add("bad multipart", P, lambda s: ({"REQUEST_METHOD": "POST",
                                        "CONTENT_TYPE": "multipart/form-data",
                                        "CONTENT_LENGTH": "4"}, b"abcd"))
    add("reply post", P, lambda s: post(
        "", [("db", "eng"), ("mode", "writesave"), ("num", "1")] +
        compose("Re", "Re: subject 1", "answer", email="re@example.com")))
    # Passwords and cookies: one request with them, the next without.
    add("cookie name", P, lambda s: get("db=eng", HTTP_COOKIE="NAME=Kim; EMAIL=kim%40example.com"))
    add("no cookie", P, lambda s: get("db=eng"))
    add("agent and host", P, lambda s: get("db=nosuch", HTTP_USER_AGENT="Agent/" + r,
                                           REMOTE_HOST="host.example"))
    add("no agent", P, lambda s: get("db=nosuch"))
    add("admin wrong", P, lambda s: post("", [("db", "eng"), ("mode", "admin"),
                                              ("password", "wrong")]))
    add("admin login", P, lambda s: post("", [("db", "eng"), ("mode", "admin"),
                                              ("password", "admin")]))
    add("admin without password", P, lambda s: get("db=eng&mode=admin"))
    add("admin by cookie", P, lambda s: get("db=eng&mode=admin",
                                            HTTP_COOKIE="PASSWORD=" + s.token))
    add("admin after cookie", P, lambda s: get("db=eng&mode=admin"))
    add("adminsave", P, lambda s: post("", [("db", "plain"), ("mode", "adminsave"),
                                            ("password", "admin"), ("Title", "Plain " + r),
                                            ("HtmlAccept", "false")]))
    add("modify form", P, lambda s: post("", [("db", "eng"), ("mode", "modify"), ("num", "1"),
                                              ("password", "admin")]))
    add("modifysave", P, lambda s: post(
        "", [("db", "eng"), ("mode", "modifysave"), ("num", "2"), ("password", "admin")] +
        compose("Mod", "modified " + r, "changed")))
    add("delete wrong", P, lambda s: post("", [("db", "plain"), ("mode", "delete"),
                                               ("num", "5"), ("password", "nope")]))
    add("delete", P, lambda s: post("", [("db", "plain"), ("mode", "delete"),
                                         ("num", str(5 - round_no % 3)), ("password", "admin")]))
    add("time zone", P, lambda s: get("db=eng&mode=stat", TZ="Asia/Seoul"))
    add("after time zone", P, lambda s: get("db=eng&mode=stat"))
    add("https cookie", P, lambda s: post("", [("db", "eng"), ("mode", "list"),
                                               ("pName", "Sec")], HTTPS="on"))
    add("after https", P, lambda s: post("", [("db", "eng"), ("mode", "list"),
                                              ("pName", "Plain")]))
    # The Center.
    add("center login form", A, lambda s: get(""))
    add("center wrong", A, lambda s: post("", [("password", "0000")]))
    add("center login", A, lambda s: post("", [("password", "4817")]))
    add("center no password", A, lambda s: get("mode=list"))
    add("center list", A, lambda s: post("", [("mode", "list"), ("password", s.center_token)]))
    add("center create", A, lambda s: post("", [("mode", "create"), ("db", "new" + r),
                                                ("password", s.center_token)]))
    add("center create bad", A, lambda s: post("", [("mode", "create"), ("db", "bad-name"),
                                                    ("password", s.center_token)]))
    add("center message", A, lambda s: post("", [("mode", "message"),
                                                 ("password", s.center_token)]))
    add("center messagesave", A, lambda s: post(
        "", [("mode", "messagesave"), ("password", s.center_token),
             ("cHtmlHead", "<body bgcolor=white>\n<center>" + r),
             ("cHtmlTail", "</center>\n</body>"), ("cMailHead", "-- head %s --\n" % r),
             ("cMailTail", "-- tail --\n")]))
    add("center config", A, lambda s: post("", [("mode", "config"),
                                                ("password", s.center_token)]))
    add("center rm_log", A, lambda s: post("", [("mode", "rm_log"), ("db", "plain"),
                                                ("password", s.center_token)]))
    add("center rm_db", A, lambda s: post("", [("mode", "rm_db"), ("db", "new" + r),
                                               ("password", s.center_token)]))
    add("center newpass", A, lambda s: post("", [("mode", "newpass"),
                                                 ("password", s.center_token)]))
    add("center unknown", A, lambda s: post("", [("mode", "nothing"),
                                                 ("password", s.center_token)]))
    add("center after", A, lambda s: get("mode=list"))
    add("board after center", P, lambda s: get("db=plain"))
    add("new board first meeting", P, lambda s: get("db=new" + r))
    return seq


def keep_tokens(side, program, out):
    found = HIDDEN_PASSWORD.findall(out)
    tokens = [t.decode() for t in found if len(t) > 40]
    if not tokens:
        return
    if program == "PalaverAdmin.cgi":
        side.center_token = tokens[0]
    else:
        side.token = tokens[0]


def files_of(site):
    """Every file of the site but the programs' own and the secret, masked."""
    out = {}
    for root, _, names in os.walk(site.dir):
        for name in names:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, site.dir)
            if rel in ("Palaver.secret",) or rel.startswith("bin/") or name.endswith(".sock"):
                continue
            with open(path, "rb") as f:
                magic = f.read(4)
            # Every gdbm file (boards, indexes, the wrong-password counts) by
            # its records: the free space of a gdbm file keeps pieces of
            # older values, times among them, which no mask can find.
            if rel.endswith(".db") or rel.endswith(".db.idx") or magic in GDBM_MAGIC:
                records = read_db(path)
                # The index's header names the database file (inode, times).
                records.pop(b"h", None) if rel.endswith(".idx") else None
                out[rel] = {k: mask(v, site.dir) for k, v in sorted(records.items())}
            else:
                with open(path, "rb") as f:
                    out[rel] = mask(f.read(), site.dir)
            out[rel + " mode"] = stat.S_IMODE(os.stat(path).st_mode)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("PALAVER_BIN", "build/bin"))
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    bin_dir = os.path.abspath(args.bin)

    cgi_site, fcgi_site = build_site(bin_dir), build_site(bin_dir)
    procs = {p: fcgi.Process(os.path.join(bin_dir, p), fcgi_site.dir)
             for p in ("Palaver.cgi", "PalaverAdmin.cgi")}
    failures = []
    count = 0
    try:
        def run_cgi(program, env, body):
            status, out, _ = cgi_site.run(program, env, body)
            return status, out

        def run_fcgi(program, env, body):
            r = procs[program].send(env, body)
            return r.status, r.out

        sides = [Side(cgi_site, run_cgi), Side(fcgi_site, run_fcgi)]
        for round_no in range(args.rounds):
            for label, program, build in requests(round_no):
                results = []
                for side in sides:
                    env, body = build(side)
                    status, out = side.send(program, env, body)
                    keep_tokens(side, program, out)
                    results.append((status, mask(out, side.site.dir)))
                count += 1
                if results[0] != results[1]:
                    failures.append(label)
                    print("DIFFERENT: %s (status %s / %s)" % (label, results[0][0], results[1][0]))
                    a, b = results[0][1], results[1][1]
                    i = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]),
                             min(len(a), len(b)))
                    print("  CGI:     %r" % a[max(0, i - 80):i + 120])
                    print("  FastCGI: %r" % b[max(0, i - 80):i + 120])
        for p, proc in procs.items():
            if proc.proc.poll() is not None:
                failures.append("%s FastCGI process ended early" % p)
        a, b = files_of(cgi_site), files_of(fcgi_site)
        for rel in sorted(set(a) | set(b)):
            if a.get(rel) != b.get(rel):
                failures.append("file " + rel)
                print("DIFFERENT FILE: %s\n  CGI:     %r\n  FastCGI: %r" %
                      (rel, str(a.get(rel))[:300], str(b.get(rel))[:300]))
        for p, proc in procs.items():
            status = proc.stop()
            if status != 0:
                failures.append("%s ended with status %s on SIGTERM" % (p, status))
    finally:
        for proc in procs.values():
            proc.stop()
        if not failures:
            cgi_site.remove()
            fcgi_site.remove()
        else:
            print("sites kept: %s %s" % (cgi_site.dir, fcgi_site.dir))
    print("%d requests compared, %d files; %d differences" % (count, len(a), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
