#!/usr/bin/python3
"""Robots against a board with its spam defences on, through the real
programs (run as a web server runs them) and through lighttpd.

One site serves two boards per route: "guard" with every defence on
(SpamGuard, MinPostSeconds 30, PostInterval 60, MaxLinks 5, and the site ban
list) and "open" with the defaults. The robot posts, each with an upload
file:

  no form at all, a forged token, a token of another board, an expired
  token, a token younger than MinPostSeconds, the trap field filled, 30
  links, a banned address, a banned word, and after one accepted post a
  flood of 50 posts from the same address;

on "guard" none is stored (no article, no upload file) and each leaves one
error-log line naming its reason and the client address; the same posts to
"open" (ban list off) are all stored, as before the defences existed.

Usage: spam_test.py [--bin DIR] [--port 19100]
"""

import argparse
import ctypes
import ctypes.util
import http.client
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import board_records, multipart, read_db, split_response, write_db  # noqa: E402
from load_test import Server, free_port  # noqa: E402

REDIRECT = b"Please, wait a second while refreshing page"
NOT_ACCEPTED = b"Your article was not accepted."
BANNED_ADDRESS = "203.0.113.66"
ROBOT_ADDRESS = "198.51.100.23"

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def sodium():
    lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    if lib.sodium_init() < 0:
        raise RuntimeError("libsodium cannot be initialised")
    return lib


def sign_token(site_secret_path, issued, board):
    """A token as the board program signs it: HMAC-SHA-256 keyed with the
    site secret's "pToken__" key (libsodium's KDF, id 1)."""
    lib = sodium()
    with open(site_secret_path, "rb") as f:
        secret = f.read()
    key = ctypes.create_string_buffer(32)
    lib.crypto_kdf_derive_from_key(key, ctypes.c_size_t(32), ctypes.c_uint64(1), b"pToken__", secret)
    message = ("%d-%s" % (issued, board)).encode()
    mac = ctypes.create_string_buffer(32)
    lib.crypto_auth_hmacsha256(mac, message, ctypes.c_ulonglong(len(message)), key)
    return message.decode() + "-" + mac.raw.hex()


class Route:
    """Posts and pages through one route: the programs run directly with a
    chosen client address, or lighttpd (client 127.0.0.1)."""

    def __init__(self, server, http_port=None):
        self.server = server
        self.port = http_port

    def client(self, addr):
        return "127.0.0.1" if self.port else addr

    def get(self, query):
        if self.port:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                conn.request("GET", "/cgi-bin/Palaver.cgi?" + query)
                return conn.getresponse().read()
            finally:
                conn.close()
        import subprocess
        env = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "80",
               "SCRIPT_NAME": "/cgi-bin/Palaver.cgi", "REQUEST_METHOD": "GET", "QUERY_STRING": query,
               "REMOTE_ADDR": "192.0.2.1", "PATH": "/usr/bin:/bin"}
        p = subprocess.run([os.path.join(self.server.cgi, "Palaver.cgi")], env=env, cwd=self.server.cgi,
                           stdout=subprocess.PIPE, timeout=60)
        return split_response(p.stdout)[1]

    def post(self, fields, files, addr):
        boundary, body = multipart(fields, files)
        ctype = "multipart/form-data; boundary=" + boundary
        if self.port:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                conn.request("POST", "/cgi-bin/Palaver.cgi", body=body, headers={"Content-Type": ctype})
                return conn.getresponse().read()
            finally:
                conn.close()
        import subprocess
        env = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "80",
               "SCRIPT_NAME": "/cgi-bin/Palaver.cgi", "REQUEST_METHOD": "POST", "CONTENT_TYPE": ctype,
               "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": addr, "PATH": "/usr/bin:/bin"}
        p = subprocess.run([os.path.join(self.server.cgi, "Palaver.cgi")], env=env, cwd=self.server.cgi,
                           input=body, stdout=subprocess.PIPE, timeout=60)
        return split_response(p.stdout)[1]


def compose(board, subject, text="robot text", token=None, trap=None, name="robot", email=""):
    fields = [("db", board), ("mode", "writesave"), ("num", "0"), ("page", "1"), ("ftype", "6"),
              ("fval", "")]
    if token is not None:
        fields.append(("pToken", token))
    if trap is not None:
        fields.append(("pHomepage", trap))
    fields += [("pName", name), ("pEmail", email), ("pSubject", subject), ("pPassword", ""),
               ("pText", text)]
    return fields


def form_token(route, board):
    page = route.get("db=%s&mode=write" % board)
    m = re.search(rb"name='pToken' value='([^']*)'", page)
    return m.group(1).decode() if m else ""


def robot_posts(server, route, board, other_board):
    """(label, fields, client address, expected log reason) of each robot post."""
    foreign = form_token(route, other_board)  # the first form served creates the site secret
    secret = os.path.join(server.cgi, "Palaver.secret")
    now = int(time.time())
    old = sign_token(secret, now - 120, board)
    forged = old[:-1] + ("0" if old[-1] != "0" else "1")
    links = " ".join("http://spam%d.example/" % i for i in range(30))
    return [
        ("no form", compose(board, "no form"), ROBOT_ADDRESS, "no form token"),
        ("forged token", compose(board, "forged", token=forged, trap=""), ROBOT_ADDRESS,
         "forged form token"),
        ("foreign token", compose(board, "foreign", token=foreign, trap=""),
         ROBOT_ADDRESS, "form token of another board"),
        ("expired token", compose(board, "expired", token=sign_token(secret, now - 86400 - 60, board),
                                  trap=""), ROBOT_ADDRESS, "expired form token"),
        ("young token", compose(board, "young", token=form_token(route, board), trap=""), ROBOT_ADDRESS,
         "form sent too soon"),
        ("trap", compose(board, "trap", token=old, trap="http://spam.example/"), ROBOT_ADDRESS,
         "trap field filled"),
        ("30 links", compose(board, "links", text=links, token=old, trap=""), ROBOT_ADDRESS,
         "30 links (at most 5)"),
        ("banned address", compose(board, "banned address", token=old, trap=""), BANNED_ADDRESS,
         "banned address"),
        ("banned word", compose(board, "Cheap CASINO chips", token=old, trap=""), ROBOT_ADDRESS,
         "banned word (word:casino)"),
    ]


def last_num(server, board):
    return int(read_db(os.path.join(server.base, "data", board + ".db")).get(b"conf.LastNum", b"0"))


def log_lines(server, board):
    path = os.path.join(server.base, "logs", "error_log." + board)
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return f.read().decode("latin-1").splitlines()


def upload_files(server, board):
    d = os.path.join(server.base, "data", board)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def set_ban_list(server, text):
    with open(os.path.join(server.base, "banlist.txt"), "w") as f:
        f.write(text)


def run_route(server, route, name, guard, open_board, other):
    print("== %s" % name)
    files = [("pAttachFile", "robot.bin", b"robot upload")]
    set_ban_list(server, "# robots\n%s\nword:casino\n" % BANNED_ADDRESS)

    # Every defence on: nothing stored, one log line each.
    for label, fields, addr, reason in robot_posts(server, route, guard, other):
        if label == "banned address" and route.port:
            set_ban_list(server, "127.0.0.1\nword:casino\n")  # lighttpd's client is 127.0.0.1
        before = len(log_lines(server, guard))
        body = route.post(fields, files, addr)
        if label == "banned address" and route.port:
            set_ban_list(server, "# robots\n%s\nword:casino\n" % BANNED_ADDRESS)
        lines = log_lines(server, guard)
        check(REDIRECT not in body, "%s %s: answered with the redirect page" % (name, label))
        check(len(lines) == before + 1, "%s %s: %d log lines written" % (name, label, len(lines) - before))
        expected = "'Post refused: %s" % reason
        client = "(client %s)'" % route.client(addr)
        check(lines and expected in lines[-1] and client in lines[-1],
              "%s %s: log line %r" % (name, label, lines[-1] if lines else None))
    check(last_num(server, guard) == 0, "%s: robot posts stored" % name)
    check(upload_files(server, guard) == [], "%s: upload files left: %r" % (name, upload_files(server, guard)))

    # One accepted post, then a flood of 50 from the same address.
    secret = os.path.join(server.cgi, "Palaver.secret")
    good = sign_token(secret, int(time.time()) - 120, guard)
    body = route.post(compose(guard, "person", token=good, trap=""), files, ROBOT_ADDRESS)
    check(REDIRECT in body, "%s: the accepted post was refused: %r" % (name, body[:300]))
    before = len(log_lines(server, guard))
    refused = 0
    for i in range(50):
        body = route.post(compose(guard, "flood %d" % i, token=good, trap=""), files, ROBOT_ADDRESS)
        if re.search(rb"Please wait \d+ more seconds", body):
            refused += 1
    lines = log_lines(server, guard)
    check(refused == 50, "%s: %d of 50 flood posts refused with the seconds left" % (name, refused))
    check(len(lines) == before + 50 and all("'Post refused: flood, " in l for l in lines[before:]),
          "%s: flood log lines" % name)
    check(last_num(server, guard) == 1, "%s: %d articles after the flood" % (name, last_num(server, guard)))
    check(upload_files(server, guard) == ["robot.bin"], "%s: uploads %r" % (name, upload_files(server, guard)))

    # The same posts with the defences off: all stored.
    set_ban_list(server, "")
    posts = robot_posts(server, route, open_board, other)
    for label, fields, addr, _ in posts:
        body = route.post(fields, files, addr)
        check(REDIRECT in body, "%s open board %s: not stored: %r" % (name, label, body[:300]))
    for i in range(50):
        route.post(compose(open_board, "flood %d" % i), [], ROBOT_ADDRESS)
    check(last_num(server, open_board) == len(posts) + 50,
          "%s open board: %d articles stored" % (name, last_num(server, open_board)))
    check(log_lines(server, open_board) == [], "%s open board: error log written" % name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "../../build/bin"))
    ap.add_argument("--port", type=int, default=19100)
    args = ap.parse_args()
    if not shutil.which("lighttpd"):
        print("spam_test: lighttpd is not installed", file=sys.stderr)
        return 1

    server = Server(os.path.abspath(args.bin), free_port(args.port))
    try:
        with open(os.path.join(server.cgi, "Palaver.conf"), "a") as f:
            f.write("BanList = banlist.txt\n")
        guard = {"SpamGuard": "true", "MinPostSeconds": "30", "PostInterval": "60", "MaxLinks": "5",
                 "MailToAdmin": "false", "MailToSender": "false", "UploadEnable": "true"}
        plain = {"MailToAdmin": "false", "MailToSender": "false", "UploadEnable": "true"}
        for board, conf in (("guardc", guard), ("guardh", guard), ("openc", plain), ("openh", plain),
                            ("other", guard)):
            write_db(os.path.join(server.base, "data", board + ".db"), board_records(conf=conf))
        server.start()
        run_route(server, Route(server), "programs", "guardc", "openc", "other")
        run_route(server, Route(server, server.port), "lighttpd", "guardh", "openh", "other")
    finally:
        server.stop()
        server.remove()
    if failures:
        print("spam_test: %d failures" % len(failures))
        return 1
    print("spam_test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
