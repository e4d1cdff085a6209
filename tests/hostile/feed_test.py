#!/usr/bin/python3
"""The Atom feed read by real clients through lighttpd: Debian's feedparser
and xmllint.

Articles with markup, ampersands and control characters are posted through
the compose form's save to an EUC-KR (Korean), a Shift_JIS (Japanese), a
UTF-8 and an HTML board. Each feed must parse without feedparser's bozo
flag and be well-formed for xmllint; titles, authors, links and texts equal
the articles as the boards' pages show them (decoded as browsers decode the
boards' labels, characters XML forbids dropped). A repeated request with the
feed's ETag or Last-Modified gets 304; the list page names the feed; a board
whose feed is off answers the mode as unknown; the client's Host header
never reaches the document.

Usage: feed_test.py [--bin DIR] [--port 19120]
"""

import argparse
import http.client
import os
import re
import shutil
import subprocess
import sys

import feedparser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import board_records, multipart, write_db  # noqa: E402
from load_test import Server, free_port  # noqa: E402

failures = []
FORBIDDEN = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def request(port, path, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


# (board, conf, codec the board's pages are read with, articles as
# (name, subject, text) in Unicode)
BOARDS = [
    ("feedkr", {"Language": "korean", "CharSet": "euc-kr"}, "cp949", [
        ("김철수", "안녕 <b>하세요</b> & 반가워요", "본문 <script>alert(1)</script> AT&T &amp;\x01\x07 끝\n둘째 줄"),
        ("똠방각하", "확장 글자 똠 & 뷁", "windows-949 글자: 똠, 뷁, 햏\x1b\r\n다음 줄"),
    ]),
    ("feedjp", {"Language": "japanese", "CharSet": "x-sjis"}, "cp932", [
        ("山田", "こんにちは <i>世界</i> & ～", "丸数字 ①② と 全角チルダ ～ \x02 & <tag>"),
        ("表示", "ソ表能 & 予", "ソ表能予\x08\n二行目"),
    ]),
    ("feedutf", {"Language": "english", "CharSet": "utf-8"}, "utf-8", [
        ("Zoë", "Crème & <brûlée>", "Ünïcödé \"quoted\" 'x' \x0b & </content> ]]> 🍰"),
        ("Plain", "AT&T", "a&b<c>d\x0c"),
    ]),
    ("feedhtml", {"Language": "english", "CharSet": "iso-8859-1", "HtmlAccept": "true"}, "cp1252", [
        ("Html", "Markup & more", "<b>bold</b> & <i>italic</i>\nnext"),
    ]),
]


def post(port, board, name, subject, text, codec):
    fields = [("db", board), ("mode", "writesave"), ("num", "0"), ("page", "1"), ("ftype", "6"),
              ("fval", ""), ("pName", name.encode(codec)), ("pEmail", ""),
              ("pSubject", subject.encode(codec)), ("pPassword", ""), ("pText", text.encode(codec))]
    boundary, body = multipart(fields)
    status, _, page = request(port, "/cgi-bin/Palaver.cgi", "POST", body,
                              {"Content-Type": "multipart/form-data; boundary=" + boundary})
    check(status == 200 and b"refreshing page" in page, "%s: post %r not stored" % (board, subject))


def clean(text):
    return FORBIDDEN.sub("", text).replace("\r\n", "\n")


def xmllint_ok(doc):
    p = subprocess.run(["xmllint", "--noout", "-"], input=doc, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    return p.returncode == 0, p.stderr.decode(errors="replace")


def check_board(port, board, conf, codec, articles):
    status, headers, doc = request(port, "/cgi-bin/Palaver.cgi?db=%s&mode=atom" % board,
                                   headers={"Host": "attacker.example"})
    check(status == 200, "%s: status %d" % (board, status))
    check(headers.get("Content-Type") == "application/atom+xml; charset=utf-8",
          "%s: Content-Type %r" % (board, headers.get("Content-Type")))
    check(b"attacker.example" not in doc, "%s: the Host header reached the feed" % board)
    ok, err = xmllint_ok(doc)
    check(ok, "%s: xmllint: %s" % (board, err))
    feed = feedparser.parse(doc)
    check(not feed.bozo, "%s: bozo %r" % (board, feed.get("bozo_exception")))
    entries = feed.entries
    check(len(entries) == len(articles), "%s: %d entries" % (board, len(entries)))
    # Newest first.
    for entry, (num, (name, subject, text)) in zip(entries, reversed(list(enumerate(articles, 1)))):
        url = "http://127.0.0.1:%d/cgi-bin/Palaver.cgi?db=%s&mode=read&num=%d" % (port, board, num)
        check(entry.get("title") == clean(subject), "%s %d: title %r" % (board, num, entry.get("title")))
        check(entry.get("author") == clean(name), "%s %d: author %r" % (board, num, entry.get("author")))
        check(entry.get("link") == url, "%s %d: link %r" % (board, num, entry.get("link")))
        check(entry.get("id") == url, "%s %d: id %r" % (board, num, entry.get("id")))
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", entry.get("published", "")) is not None,
              "%s %d: published %r" % (board, num, entry.get("published")))
        content = entry.content[0]
        if conf.get("HtmlAccept") == "true":
            check(content.type == "text/html" and "<b>bold</b>" in content.value,
                  "%s %d: html content %r" % (board, num, content))
        else:
            check(content.type == "text/plain" and content.value == clean(text),
                  "%s %d: content %r, expected %r" % (board, num, content.value, clean(text)))

    # Conditional requests.
    etag, modified = headers.get("ETag"), headers.get("Last-Modified")
    check(etag and modified, "%s: no ETag or Last-Modified" % board)
    status, _, body = request(port, "/cgi-bin/Palaver.cgi?db=%s&mode=atom" % board,
                              headers={"If-None-Match": etag or ""})
    check(status == 304 and body == b"", "%s: If-None-Match gave %d" % (board, status))
    status, _, _ = request(port, "/cgi-bin/Palaver.cgi?db=%s&mode=atom" % board,
                           headers={"If-Modified-Since": modified or ""})
    check(status == 304, "%s: If-Modified-Since gave %d" % (board, status))
    status, _, _ = request(port, "/cgi-bin/Palaver.cgi?db=%s&mode=atom" % board,
                           headers={"If-None-Match": '"stale"'})
    check(status == 200, "%s: a stale ETag gave %d" % (board, status))

    # The list page names the feed.
    _, _, page = request(port, "/cgi-bin/Palaver.cgi?db=%s" % board)
    check(b'<link rel="alternate" type="application/atom+xml" title="Atom" href="Palaver.cgi?db=' +
          board.encode() + b'&amp;mode=atom">' in page, "%s: no feed link on the list page" % board)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "../../build/bin"))
    ap.add_argument("--port", type=int, default=19120)
    args = ap.parse_args()
    if not shutil.which("lighttpd") or not shutil.which("xmllint"):
        print("feed_test: lighttpd and xmllint are needed", file=sys.stderr)
        return 1
    server = Server(os.path.abspath(args.bin), free_port(args.port))
    try:
        common = {"Feed": "true", "MailToAdmin": "false", "MailToSender": "false",
                  "UseSysDefHtml": "true"}
        for board, conf, _, _ in BOARDS:
            write_db(os.path.join(server.base, "data", board + ".db"), board_records(conf={**common, **conf}))
        write_db(os.path.join(server.base, "data", "nofeed.db"),
                 board_records(conf={"UseSysDefHtml": "true"}))
        # SERVER_NAME from the server's configuration: without server.name
        # lighttpd would take it from the client's Host header.
        with open(server.conf, "a") as f:
            f.write('server.name = "127.0.0.1"\n')
        server.start()
        for board, conf, codec, articles in BOARDS:
            for name, subject, text in articles:
                post(server.port, board, name, subject, text, codec)
            check_board(server.port, board, conf, codec, articles)

        # With SiteUrl the URLs come from the site key alone.
        with open(os.path.join(server.cgi, "Palaver.conf"), "a") as f:
            f.write("SiteUrl = https://boards.example.test/cgi-bin/\n")
        _, _, doc = request(server.port, "/cgi-bin/Palaver.cgi?db=feedutf&mode=atom",
                            headers={"Host": "attacker.example"})
        feed = feedparser.parse(doc)
        check(not feed.bozo and feed.entries and feed.entries[0].link ==
              "https://boards.example.test/cgi-bin/Palaver.cgi?db=feedutf&mode=read&num=2",
              "SiteUrl: %r" % doc[:400])
        check(b"attacker.example" not in doc and b"127.0.0.1" not in doc, "SiteUrl: other hosts in the feed")

        # Feed off: the mode is unknown, as any other; no link on the list page.
        _, _, atom = request(server.port, "/cgi-bin/Palaver.cgi?db=nofeed&mode=atom")
        _, _, other = request(server.port, "/cgi-bin/Palaver.cgi?db=nofeed&mode=xatom")
        check(b"Unknown mode 'atom'" in atom and atom == other.replace(b"xatom", b"atom"),
              "feed off: %r" % atom[:300])
        _, _, page = request(server.port, "/cgi-bin/Palaver.cgi?db=nofeed")
        check(b"application/atom+xml" not in page, "feed off: the list page names a feed")
    finally:
        server.stop()
        server.remove()
    if failures:
        print("feed_test: %d failures" % len(failures))
        return 1
    print("feed_test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
