#!/usr/bin/env python3
"""Saves a board's first settings by running the board program as a web
server would: it fetches the settings form (mode admin), keeps every value the
form offers, replaces the ones given with --set, and posts the form back
(mode adminsave).

Usage: configure-board.py CGI_DIR BOARD [--password PW] [--set cName=value ...]
                          [--post 'NAME|SUBJECT|TEXT|PARENT' ...]
CGI_DIR holds Palaver.cgi and Palaver.conf. --post then posts an article
(PARENT: the number of the article it answers, 0 for none; the board must
take posts without a form token, so post before switching Spam Guard on).
Exit status 0 when the board answered the save (and each post) with its
redirect page. Run as root, it runs the program as
the user owning CGI_DIR/Palaver.conf.
"""

import argparse
import html.parser
import os
import subprocess
import sys
import urllib.parse


class FormReader(html.parser.HTMLParser):
    """Collects the values a browser would submit from the first form."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.fields = []          # (name, value) in document order
        self.forms = 0
        self.select = None        # name of the open <select>
        self.select_value = None  # its selected (or first) option
        self.option = None        # value of the open <option> without value=
        self.textarea = None
        self.text = ""

    def handle_starttag(self, tag, attrs):
        a = {k: (v if v is not None else "") for k, v in attrs}
        if tag == "form":
            self.forms += 1
        if self.forms != 1:
            return
        if tag == "input":
            kind = a.get("type", "text").lower()
            name = a.get("name")
            if not name or kind in ("submit", "button", "reset", "image", "file"):
                return
            if kind in ("radio", "checkbox") and "checked" not in a:
                return
            self.fields.append((name, a.get("value", "on" if kind == "checkbox" else "")))
        elif tag == "select":
            self.select = a.get("name")
            self.select_value = None
        elif tag == "option" and self.select:
            value = a.get("value")
            if "selected" in a or self.select_value is None:
                self.select_value = value if value is not None else ""
                self.option = None if value is not None else "selected"
        elif tag == "textarea":
            self.textarea = a.get("name")
            self.text = ""

    def handle_endtag(self, tag):
        if tag == "form":
            self.forms += 1  # only the first form counts
        elif tag == "select" and self.select:
            self.fields.append((self.select, self.select_value or ""))
            self.select = None
        elif tag == "textarea" and self.textarea:
            self.fields.append((self.textarea, self.text.lstrip("\n")))
            self.textarea = None

    def handle_data(self, data):
        if self.textarea:
            self.text += data
        elif self.option == "selected" and self.select:
            self.select_value = data.strip()
            self.option = None


def site_user(cgi_dir):
    """Run as root, the program runs as the owner of the site's Palaver.conf
    (the web server's user), so what it creates stays that user's."""
    if os.geteuid() != 0:
        return {}
    st = os.stat(os.path.join(cgi_dir, "Palaver.conf"))
    if st.st_uid == 0:
        return {}
    return {"user": st.st_uid, "group": st.st_gid, "extra_groups": []}


def run(cgi_dir, method, query, body=b""):
    env = {
        "PATH": "/usr/sbin:/usr/bin:/bin",
        "GATEWAY_INTERFACE": "CGI/1.1",
        "REQUEST_METHOD": method,
        "QUERY_STRING": query,
        "SERVER_NAME": "127.0.0.1",
        "SERVER_PORT": "80",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "SCRIPT_NAME": "/cgi-bin/Palaver.cgi",
        "REMOTE_ADDR": "127.0.0.1",
    }
    if method == "POST":
        env["CONTENT_TYPE"] = "application/x-www-form-urlencoded"
        env["CONTENT_LENGTH"] = str(len(body))
    program = os.path.join(cgi_dir, "Palaver.cgi")
    done = subprocess.run([program], cwd=cgi_dir, env=env, input=body,
                          capture_output=True, timeout=60, **site_user(cgi_dir))
    return done.returncode, done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cgi_dir")
    parser.add_argument("board")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--post", action="append", default=[], metavar="NAME|SUBJECT|TEXT|PARENT")
    parser.add_argument("--password", default="",
                        help="the board's administrator password, once it has one")
    args = parser.parse_args()

    board = urllib.parse.quote(args.board)
    query = "db=%s&mode=admin" % board
    if args.password:
        query += "&password=" + urllib.parse.quote(args.password)
    status, page = run(args.cgi_dir, "GET", query)
    # Pages are bytes in the board's character set; latin-1 keeps them intact.
    reader = FormReader()
    reader.feed(page.decode("latin-1"))
    if status != 0 or not reader.fields:
        print("configure-board: no settings form for board %s" % args.board, file=sys.stderr)
        return 1

    # Values go to the board as the bytes given on the command line (UTF-8
    # for a UTF-8 board), carried through the latin-1 form like the page's.
    overrides = {name: os.fsencode(value).decode("latin-1")
                 for name, value in (item.split("=", 1) for item in args.set)}
    fields = []
    seen = set()
    for name, value in reader.fields:
        if name in overrides:
            if name in seen:
                continue
            value = overrides[name]
        seen.add(name)
        fields.append((name, value))
    for name, value in overrides.items():
        if name not in seen:
            fields.append((name, value))
    fields = [(n, v) for n, v in fields if n not in ("db", "mode", "password")]
    fields = [("db", args.board), ("mode", "adminsave")] + fields
    if args.password:
        fields.append(("password", args.password))

    body = urllib.parse.urlencode(fields, encoding="latin-1").encode("ascii")
    status, page = run(args.cgi_dir, "POST", "", body)
    if status != 0 or b"http-equiv=\"refresh\"" not in page:
        print("configure-board: the board refused the settings:", file=sys.stderr)
        print(page.decode("latin-1")[-600:], file=sys.stderr)
        return 1
    for article in args.post:
        name, subject, text, parent = article.split("|", 3)
        fields = [("db", args.board), ("mode", "writesave"), ("num", parent), ("page", "1"),
                  ("ftype", "6"), ("fval", ""), ("pName", name), ("pEmail", ""),
                  ("pSubject", subject), ("pText", text.replace("\\n", "\n")),
                  ("pPassword", os.urandom(12).hex()), ("pAttachText", "")]
        body = urllib.parse.urlencode([(n, os.fsencode(v).decode("latin-1")) for n, v in fields],
                                      encoding="latin-1").encode("ascii")
        status, page = run(args.cgi_dir, "POST", "", body)
        if status != 0 or b"http-equiv=\"refresh\"" not in page:
            print("configure-board: the board refused the article %r:" % subject, file=sys.stderr)
            print(page.decode("latin-1")[-600:], file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
