#!/usr/bin/python3
"""Injection sweep over both programs.

Hostile values go into every request value and every stored record a page
shows; each page is parsed by an HTML5 parser and checked against the same
page rendered with a harmless twin of the value (same length, same line
breaks, the dangerous bytes replaced by 'x'):

  * the element/attribute structure (tag names and attribute names in
    document order) is the same, and the header block has the same lines;
  * no element or attribute named by the payload ("xinj...") exists, no
    script element holds the payload, no URL attribute starts with
    "javascript:" carrying it;
  * every status text, onMouseOver="window.status=('...'); return true;",
    is one JavaScript string literal;
  * the header block has only the headers the programs send (no injected
    header, no cookie other than NAME, EMAIL and PASSWORD).

HTML by design is exempt: the board's header, tail, title and caption, and
article text on a board whose HtmlAccept is "true". For those the payload
may add markup on the pages that show them as HTML, never inside a form
(where they are edited as values).

The pages are produced and checked by a pool of worker processes (--jobs,
default one per processor), each task one independent part of the sweep
with its own scratch site; findings come out in the same order whatever the
number of workers. The parser is html5-parser (python3-html5-parser, the
HTML5 parsing algorithm in C) by default, or html5lib (python3-html5lib,
pure Python) with --parser html5lib. Both get the same decoded text: the
charset the page declares, else windows-1252. With the fast parser, a fixed
sample of the hostile pages (one in --cross-check, chosen by label) is
parsed by html5lib as well, and any difference in structure or findings
between the two parsers is a failure.

Usage: injection_test.py [--bin DIR] [--quick] [--parser html5_parser|html5lib]
                         [--jobs N] [--cross-check N] [--only STEPS] [--findings FILE]
                         [--keep] [-v]
Exit status 0 when every check passes.
"""

import argparse
import codecs
import multiprocessing
import os
import re
import sys
import time
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import (Site, article_records, board_records, crypt_hash,  # noqa: E402
                    light_hash, split_response, write_db, CONF_NAMES)

# ---------------------------------------------------------------- payloads

# "{F}" is replaced by a short code of the field the value goes into, so a
# finding names its field. Each is bytes.
PAYLOADS = [
    ("tag", b"<xinj{F}>"),
    ("script", b"<script>xinj{F}()</script>"),
    ("close-dq", b"\"><xinj{F} onxinj{F}=1>"),
    ("close-sq", b"'><xinj{F} onxinj{F}=1>"),
    ("attr-dq", b"\" onxinj{F}=\"1"),
    ("attr-sq", b"' onxinj{F}='1"),
    ("attr-bare", b"1 onxinj{F}=1 "),
    ("textarea", b"</textarea><xinj{F}></textarea>"),
    ("title", b"</title><xinj{F}>"),
    ("comment", b"--><xinj{F}><!--"),
    ("charref-sq", b"&#39;);xinj{F}();(&#39;"),
    ("charref-dq", b"&quot; onxinj{F}=&quot;1"),
    ("charref-lt", b"&lt;xinj{F}&gt;&amp;&#x27;&#34;"),
    ("js-sq", b"');xinj{F}();('"),
    ("js-dq", b"\");xinj{F}();(\""),
    ("js-bq", b"`);xinj{F}();(`"),
    ("js-backslash", b"xinj{F}\\"),
    ("js-newline", b"a\nxinj{F}\r\nb\rc"),
    ("javascript-url", b"javascript:xinj{F}()"),
    ("http-url", b"http://x.test/\"onxinj{F}=\"1'><xinj{F}>"),
    ("mail-url", b"a@b.test'><xinj{F}>"),
    ("crlf-header", b"v\r\nSet-Cookie: xinj{F}=1\r\n\r\n<xinj{F}>"),
    ("nul", b"a\x00<xinj{F}>\x00b"),
    ("overlong", b"<xinj{F}>" + b"A" * 6000 + b"\"'<>&" + b"B" * 6000 + b"<xinj{F}>"),
    ("euc-kr-invalid", b"\xb0\"><xinj{F} onxinj{F}=1>\xa1'\xfe<\xc8"),
    ("sjis-invalid", b"\x81\"><xinj{F} onxinj{F}=1>\x82'\xa0\xe0<\x9f"),
    ("percent", b"%3Cxinj{F}%3E%22%27%00"),
]

# The bytes a harmless twin replaces.
DANGEROUS = set(b"<>\"'&`=\\")  # NUL stays: both values end there alike


def make_payload(template, code):
    return template.replace(b"{F}", code.encode())


TWIN_TABLE = bytes(ord("x") if b in DANGEROUS else b for b in range(256))


def twin(value):
    """Same length and line breaks, nothing that could be markup."""
    return value.translate(TWIN_TABLE)


# ---------------------------------------------------------------- checks

URL_ATTRS = {"href", "src", "action", "background", "data", "formaction", "lowsrc", "dynsrc"}
KNOWN_HEADERS = {"content-type", "set-cookie", "location", "status", "pragma",
                 "cache-control", "expires", "retry-after"}
KNOWN_COOKIES = {"NAME", "EMAIL", "PASSWORD"}
STATUS_RE = re.compile(r"^\s*window\.status=\('(.*)'\); return true;\s*$", re.S)


def js_single_string_ok(value):
    """value is the decoded attribute. The status text must be one literal:
    window.status=('TEXT'); return true; where TEXT holds no unescaped quote,
    no raw line end, and does not escape its own closing quote."""
    m = STATUS_RE.match(value)
    if not m:
        return False
    text = m.group(1)
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text):
                return False  # escapes the closing quote
            if text[i + 1] in "\r\n":
                i += 2
                continue
            i += 2
            continue
        if c == "'" or c in "\r\n":
            return False
        i += 1
    return True


# The parser of the sweep: "html5_parser" or "html5lib" (set by main()
# before the workers start).
PARSER = "html5_parser"
# One hostile page in CROSS_CHECK (0: none) is parsed by both parsers.
CROSS_CHECK = 0

# Charset labels that browsers read as windows-1252.
CHARSET_ALIASES = {"iso-8859-1": "windows-1252", "latin1": "windows-1252",
                   "us-ascii": "windows-1252", "ascii": "windows-1252"}


def page_text(body, charset_hint=None):
    """The page as text, decoded the same way for every parser: by the
    charset the page declares, else as windows-1252; a byte that does not
    decode becomes U+FFFD."""
    label = (charset_hint or "windows-1252").strip().lower()
    label = CHARSET_ALIASES.get(label, label)
    try:
        codecs.lookup(label)
    except LookupError:
        label = "windows-1252"
    return body.decode(label, "replace")


def parse_text(text, parser=None):
    """The document's root element (<html>), an ElementTree-like tree:
    el.tag (a string for elements; comments have a function as tag),
    el.attrib, el.text, iteration over children, el.iter(tag)."""
    parser = parser or PARSER
    if parser == "html5lib":
        import html5lib  # Debian python3-html5lib
        return html5lib.parse(text, treebuilder="etree", namespaceHTMLElements=False)
    import html5_parser  # Debian python3-html5-parser
    # Names kept as the page has them (no XML sanitising), as html5lib does.
    return html5_parser.parse(text, treebuilder="lxml", sanitize_names=False)


def decode_body(body, charset_hint=None, parser=None):
    return parse_text(page_text(body, charset_hint), parser)


def walk(root):
    """Elements in document order with their ancestors' tags."""
    stack = [(root, ())]
    while stack:
        el, anc = stack.pop()
        if isinstance(el.tag, str):
            yield el, anc
        kids = list(el)
        for k in reversed(kids):
            stack.append((k, anc + ((el.tag if isinstance(el.tag, str) else ""),)))


def structure(root):
    out = []
    for el, _ in walk(root):
        out.append((el.tag, tuple(sorted(el.attrib.keys()))))
    return out


JS_STRING_RE = re.compile(r"'(?:[^'\\\r\n]|\\.)*'|\"(?:[^\"\\\r\n]|\\.)*\"")


def strip_js_strings(code):
    """Script text without its string literals: a value that stays inside
    its string leaves nothing behind."""
    return JS_STRING_RE.sub("''", code)


def code_of(name):
    m = re.search(r"xinj([a-z0-9]*)", name.lower())
    return m.group(1) if m else None


def marker_findings(root, exempt_codes):
    """Elements/attributes named by a payload, script holding it, URLs
    starting with javascript: carrying it, broken status texts."""
    found = []
    for el, anc in walk(root):
        in_form = "form" in anc or el.tag in ("textarea", "input", "form")
        if "xinj" in el.tag:
            code = code_of(el.tag)
            if not (code in exempt_codes and not in_form):
                found.append("element <%s> added" % el.tag)
        if el.tag == "script" and "xinj" in strip_js_strings(el.text or ""):
            # (search highlighting may have put markup inside the name)
            code = code_of(re.sub(r"<[^>]*>", "", el.text))
            if not (code in exempt_codes and not in_form):
                found.append("script element holds %r" % (el.text or "")[:60])
        for name, value in el.attrib.items():
            if "xinj" in name:
                code = code_of(name)
                if not (code in exempt_codes and not in_form):
                    found.append("attribute %s added to <%s>" % (name, el.tag))
                continue
            lname = name.lower()
            if lname in URL_ATTRS and "xinj" in value:
                v = re.sub(r"[\x00-\x20]", "", value).lower()
                if v.startswith("javascript:") and "xinj" in v.split("(")[0] + v:
                    code = code_of(value)
                    if not (code in exempt_codes and not in_form) and \
                            v.startswith("javascript:xinj"):
                        found.append("javascript: URL in %s of <%s>: %r" % (name, el.tag, value[:60]))
            if lname.startswith("on") and "window.status" in value:
                if not js_single_string_ok(value):
                    found.append("status text not one string in %s of <%s>: %r"
                                 % (name, el.tag, value[:120]))
            if lname.startswith("on") and "xinj" in value and "window.status" not in value:
                # A handler of ours holding the value outside a status text:
                # it must still be inside a string literal.
                stripped = strip_js_strings(value)
                if "xinj" in stripped:
                    found.append("value outside a string in %s of <%s>: %r"
                                 % (name, el.tag, value[:120]))
    return found


def header_findings(headers):
    found = []
    if not headers:
        return found
    for line in re.split(rb"\r?\n", headers):
        if not line:
            found.append("empty line inside the header block")
            continue
        m = re.match(rb"^([A-Za-z-]+):[ ]?(.*)$", line, re.S)
        if not m:
            found.append("header line without a name: %r" % line[:60])
            continue
        name = m.group(1).decode().lower()
        if name not in KNOWN_HEADERS:
            found.append("unknown header %r" % line[:60])
        if name == "set-cookie":
            cookie = m.group(2).split(b"=", 1)[0].decode("latin-1")
            if cookie not in KNOWN_COOKIES:
                found.append("cookie %r set" % cookie)
        if b"\r" in line:
            found.append("CR inside header %r" % line[:60])
    return found


def charset_of(headers, body):
    m = re.search(rb"charset=([A-Za-z0-9_-]+)", headers) or \
        re.search(rb"<meta[^>]+charset=([A-Za-z0-9_-]+)", body[:4096], re.I)
    return m.group(1).decode() if m else None


CPU_RE = re.compile(rb"<!-- CPU Time [0-9.]+ seconds -->")


class Result:
    def __init__(self, status, out):
        self.status = status
        self.headers, self.body = split_response(out)
        self._doc = None

    def doc(self, parser=None):
        if parser and parser != PARSER:
            return decode_body(self.body, charset_of(self.headers, self.body), parser)
        if self._doc is None:
            self._doc = decode_body(self.body, charset_of(self.headers, self.body))
        return self._doc

    def header_names(self):
        return [re.split(rb":", line, 1)[0].lower()
                for line in re.split(rb"\r?\n", self.headers) if line]


# ---------------------------------------------------------------- the sweep

class Sweep:
    def __init__(self, bin_dir, verbose=False, keep=False):
        self.bin_dir = bin_dir
        self.verbose = verbose
        self.keep = keep
        self.failures = []
        self.notes = []
        self.pages = 0
        self.cross_checked = 0
        self.covered = {}  # field -> set of pages where it changed the page

    def cover(self, field, page):
        self.covered.setdefault(field, set()).add(page)

    def compare(self, label, hostile, harmless, exempt_codes=(), structural=True,
                form_only=False):
        """Checks one hostile page against its harmless twin."""
        self.pages += 2
        problems = []
        problems += header_findings(hostile.headers)
        problems += marker_findings(hostile.doc(), set(exempt_codes))
        # The twin's status texts must be sound too.
        problems += [p for p in marker_findings(harmless.doc(), set())
                     if p.startswith("status text")]
        both_pages = b"<html" in hostile.body.lower() and b"<html" in harmless.body.lower()
        if structural and not both_pages:
            self.notes.append("%s: one answer is no page (%r / %r); marker checks only"
                              % (label, hostile.body[:50], harmless.body[:50]))
        elif structural and hostile.status == 1 and harmless.status == 1:
            # Two error pages: their messages (and lines) may differ, e.g. an
            # invalid board name against a board that does not exist.
            self.notes.append("%s: both error pages; marker checks only" % label)
        elif structural and hostile.status == harmless.status:
            a = hostile.doc()
            b = harmless.doc()
            if form_only:
                a = [f for f in a.iter("form")]
                b = [f for f in b.iter("form")]
                sa = [structure(f) for f in a]
                sb = [structure(f) for f in b]
            else:
                sa, sb = structure(a), structure(b)
            if sa != sb:
                problems.append("structure differs from the harmless page: " +
                                first_difference(sa, sb))
            if hostile.header_names() != harmless.header_names():
                problems.append("header lines differ: %r vs %r"
                                % (hostile.header_names(), harmless.header_names()))
        elif structural and hostile.status != harmless.status:
            self.notes.append("%s: exit status %d, harmless twin %d (outcome differs; "
                              "marker checks only)" % (label, hostile.status, harmless.status))
        if hostile.status not in (0, 1) or harmless.status not in (0, 1):
            problems.append("exit status %d / %d" % (hostile.status, harmless.status))
        if CROSS_CHECK and PARSER != "html5lib" and \
                zlib.crc32(label.encode()) % CROSS_CHECK == 0:
            self.cross_checked += 1
            problems += parser_differences(hostile, set(exempt_codes))
        for p in problems:
            self.failures.append("%s: %s" % (label, p))
        if self.verbose and problems:
            print("FAIL", label, problems[:3], file=sys.stderr)
        return not problems


def parser_differences(result, exempt_codes):
    """The page's structure and findings by html5lib against those by the
    fast parser: any difference means the two parsers would not judge the
    sweep alike."""
    fast = result.doc()
    slow = result.doc("html5lib")
    out = []
    sa, sb = structure(fast), structure(slow)
    if sa != sb:
        out.append("parsers disagree on the structure: %s (%s / html5lib)"
                   % (first_difference(sa, sb), PARSER))
    fa, fb = marker_findings(fast, exempt_codes), marker_findings(slow, exempt_codes)
    if fa != fb:
        out.append("parsers disagree on the findings: %r / html5lib %r" % (fa[:3], fb[:3]))
    return out


def first_difference(sa, sb):
    for i, (x, y) in enumerate(zip(sa, sb)):
        if x != y:
            return "element %d: %r vs %r (before: %r)" % (i, x, y, sa[max(0, i - 3):i])
    return "lengths %d vs %d, extra %r" % (len(sa), len(sb),
                                           (sa[len(sb):] or sb[len(sa):])[:3])


def q(params):
    """Query string with every byte percent-encoded."""
    return "&".join(k + "=" + urllib.parse.quote(v if isinstance(v, bytes) else v.encode(), safe="")
                    for k, v in params)


ADMIN = "admin"
ADMIN_HASH = None

# Board pages: (page name, query params). The boards hold articles 1..5:
# 1 root, 2 reply to 1, 3 root with an upload, 4 broken (records missing),
# 5 reply to 3.
BOARD_PAGES = [
    ("list", [("mode", "list")]),
    ("list-search", [("mode", "list"), ("ftype", "7"), ("fval", "xinj")]),
    ("list-search-lt", [("mode", "list"), ("ftype", "7"), ("fval", "lt")]),
    ("list-search-script", [("mode", "list"), ("ftype", "7"), ("fval", "script")]),
    ("list-date", [("mode", "list"), ("date", "20261201")]),
    ("read1", [("mode", "read"), ("num", "1")]),
    ("read2", [("mode", "read"), ("num", "2"), ("ftype", "7"), ("fval", "xinj")]),
    ("read3", [("mode", "read"), ("num", "3")]),
    ("read4", [("mode", "read"), ("num", "4")]),
    ("write", [("mode", "write")]),
    ("reply", [("mode", "reply"), ("num", "1")]),
    ("modify", [("mode", "modify"), ("num", "1")]),
    ("modify-pw", [("mode", "modify"), ("num", "1"), ("password", "secret")]),
    ("admin-form", [("mode", "admin"), ("password", ADMIN)]),
    ("admin-login", [("mode", "admin")]),
    ("stat", [("mode", "stat")]),
    ("delete-bad", [("mode", "delete"), ("num", "1"), ("password", "wrong")]),
    ("unknown-mode", [("mode", "nosuchmode")]),
]

ARTICLE_TEXT_FIELDS = ["Name", "Email", "Subject", "Text", "Filename", "IP", "Domain", "Password"]
ARTICLE_NUMBER_FIELDS = ["Filesize", "Date", "Lines", "Access", "Thread"]
EXEMPT_CONF = ["Title", "Message", "HtmlHead", "HtmlTail"]
# Settings the pages show (all but the administrator hash and the counter).
SHOWN_CONF = [n for n in CONF_NAMES if n not in ("LastNum", "Password") + tuple(EXEMPT_CONF)]

# Display switches of a board ("true"/"false").
SWITCHES = ["UnderlinedLink", "NameFirst", "ArticleNumber", "VirtualNumber", "FolderIcon",
            "DisplayAddress", "UploadEnable", "TypeIcon", "HideSearch", "HighLightArticle",
            "Nobr"]

REQUEST_FIELDS = ["db", "mode", "page", "num", "ftype", "fname", "fsubject", "ftext", "fval",
                  "backdepth", "date", "password", "pName", "pEmail", "pSubject", "pText",
                  "pPassword", "month", "year"]
POSTED_FIELDS = ["pName", "pSubject", "pText", "pAttachFile"]
CENTER_FIELDS = ["conf-comment", "conf-value", "board-hash", "board-writemode", "board-date",
                 "board-filesize", "board-file", "log-line", "site-head", "site-tail",
                 "mail-head", "mail-tail", "req-db", "req-mode", "req-password"]

# Every field gets a short code that the payload carries ("xinjf12"), so a
# finding names its field. The codes are fixed here, the same in every
# worker process and every run.
FIELD_CODES = {}
for _field in (["article." + f for f in ARTICLE_TEXT_FIELDS + ARTICLE_NUMBER_FIELDS] +
               ["conf." + c for c in CONF_NAMES] +
               ["request." + f for f in REQUEST_FIELDS] +
               ["cookie." + c for c in ("NAME", "EMAIL", "PASSWORD")] +
               ["cookie-set." + f for f in ("pName", "pEmail", "password")] +
               ["post." + f for f in POSTED_FIELDS] +
               ["center." + f for f in CENTER_FIELDS]):
    FIELD_CODES.setdefault(_field, "f%d" % (len(FIELD_CODES) + 1))


def field_code(field):
    if field not in FIELD_CODES:
        # A field added without a place above: a code from its name, still
        # the same in every process.
        return "h%x" % zlib.crc32(field.encode())
    return FIELD_CODES[field]


def build_board(site, board, lang, text_for, conf_for=None, html_accept="false",
                numbers_for=None, style=None):
    """The board of the sweep. text_for(field, num) gives a stored article
    value (or None to keep the plain one); conf_for(name) a setting; style
    the PageStyle (None: the default, classic)."""
    # The administrator's hash is a light yescrypt one: checked as fast as
    # DES, and not rewritten by the first login (a DES hash is, and each
    # later check of a default-cost hash takes a tenth of a second or more).
    conf = {"Language": lang, "HtmlAccept": html_accept, "ArticlesPerPage": "3",
            "UploadEnable": "true", "Password": light_hash(ADMIN)}
    if style:
        conf["PageStyle"] = style
    if conf_for:
        for name in SHOWN_CONF + EXEMPT_CONF:
            v = conf_for(name)
            if v is not None:
                conf[name] = v
    records = board_records(conf={k: v for k, v in conf.items() if k != "Password"})
    records["conf.Password"] = conf["Password"]
    shape = {1: 0, 2: 1, 3: 0, 4: 0, 5: 3}
    for num, thread in shape.items():
        fields = {"Password": crypt_hash("secret")}
        if num == 3:
            fields.update({"Filename": "file3.txt", "Filesize": "12"})
        for f in ARTICLE_TEXT_FIELDS:
            v = text_for(f, num) if text_for else None
            if v is not None:
                fields[f] = v
        for f in ARTICLE_NUMBER_FIELDS:
            v = numbers_for(f, num) if numbers_for else None
            if v is not None:
                fields[f] = v
        recs = article_records(num, thread, fields)
        if num == 4:
            # A broken article: only some of its records survive.
            recs = {k: v for k, v in recs.items()
                    if k.split(".", 1)[1] in ("Subject", "Thread", "Date")}
        records.update(recs)
    records["conf.LastNum"] = "5"
    os.makedirs(site.upload_dir(board), exist_ok=True)
    write_db(site.db_path(board), records)
    # The upload the article refers to, under the stored name when it can be
    # a file name.
    name = records.get("3.Filename", b"file3.txt")
    name = name if isinstance(name, bytes) else name.encode()
    if name and b"/" not in name and b"\0" not in name and name not in (b".", b".."):
        try:
            with open(os.path.join(site.upload_dir(board).encode(), name), "wb") as f:
                f.write(b"upload text\n")
        except OSError:
            pass  # a name too long for the file system: the page shows it all the same
    # An access log with a hostile user agent and mode.
    with open(os.path.join(site.dir, "logs", "access_log." + board), "ab") as f:
        f.write(b"2026/12/01(12:00) mode=list       num=      from null (x'\"<xinjlog>)\n")


def run_pages(site, board, pages, extra_env=None, cookies=None):
    out = {}
    env = dict(extra_env or {})
    if cookies:
        env["HTTP_COOKIE"] = cookies
    for name, params in pages:
        st, o, _ = site.get(q([("db", board)] + params), extra_env=env)
        out[name] = Result(st, o)
    return out


def sweep_stored(sw, lang, html_accept, pname, template):
    """Article records and settings hold the payload; every page is
    compared with the same board holding the harmless twins."""
    def text_value(field, num, make):
        return make(make_payload(template, field_code("article." + field)))

    def number_value(field, num, make):
        return make(make_payload(template, field_code("article." + field)))

    def conf_value(name, make):
        if name in EXEMPT_CONF:
            return None
        return make(make_payload(template, field_code("conf." + name)))

    results = {}
    for kind, make in (("hostile", lambda v: v), ("twin", twin)):
        site = Site(sw.bin_dir)
        try:
            build_board(site, "b", lang,
                        lambda f, n, make=make: text_value(f, n, make),
                        conf_for=lambda c, make=make: conf_value(c, make),
                        html_accept=html_accept)
            build_board(site, "n", lang, None,
                        numbers_for=lambda f, n, make=make: number_value(f, n, make))
            # The same hostile article and settings on modern pages.
            build_board(site, "m", lang,
                        lambda f, n, make=make: text_value(f, n, make),
                        conf_for=lambda c, make=make: conf_value(c, make),
                        html_accept=html_accept, style="modern")
            # Article values again with every display switch on
            # and then off, the settings plain.
            for board, switch in (("t", "true"), ("f", "false")):
                build_board(site, board, lang,
                            lambda f, n, make=make: text_value(f, n, make),
                            conf_for=lambda c, switch=switch:
                                switch if c in SWITCHES else None,
                            html_accept=html_accept)
            results[kind] = tuple(run_pages(site, board, BOARD_PAGES)
                                  for board in ("b", "n", "t", "f", "m"))
        finally:
            if not sw.keep:
                site.remove()
    exempt = {field_code("article.Text")} if html_accept == "true" else set()
    for i, board in enumerate(("b", "n", "t", "f", "m")):
        for page in results["hostile"][i]:
            label = "stored %s board=%s lang=%s HtmlAccept=%s payload=%s page=%s" % (
                "numbers" if board == "n" else "text+settings", board, lang,
                html_accept, pname, page)
            sw.compare(label, results["hostile"][i][page], results["twin"][i][page],
                       exempt_codes=exempt if board != "n" else (),
                       structural=not (board != "n" and exempt))
    for f in ARTICLE_TEXT_FIELDS:
        sw.cover("article." + f, "list/read/reply/modify (%s)" % lang)
    for f in ARTICLE_NUMBER_FIELDS:
        sw.cover("article." + f, "list/read/reply/modify (%s)" % lang)
    for c in SHOWN_CONF:
        sw.cover("conf." + c, "every board page (%s)" % lang)


def sweep_exempt_settings(sw, pname, template):
    """Header, tail, title and caption are HTML on the board's pages, but
    values in the settings form."""
    results = {}
    for kind, make in (("hostile", lambda v: v), ("twin", twin)):
        site = Site(sw.bin_dir)
        try:
            build_board(site, "b", "english", None,
                        conf_for=lambda c, make=make: (
                            make(make_payload(template, field_code("conf." + c)))
                            if c in EXEMPT_CONF else None))
            results[kind] = run_pages(site, "b", [("admin-form", [("mode", "admin"),
                                                                  ("password", ADMIN)]),
                                                  ("list", [("mode", "list")])])
        finally:
            if not sw.keep:
                site.remove()
    exempt = {field_code("conf." + c) for c in EXEMPT_CONF}
    sw.compare("stored exempt settings payload=%s page=admin-form" % pname,
               results["hostile"]["admin-form"], results["twin"]["admin-form"],
               exempt_codes=exempt, form_only=True)
    sw.compare("stored exempt settings payload=%s page=list" % pname,
               results["hostile"]["list"], results["twin"]["list"],
               exempt_codes=exempt, structural=False)
    for c in EXEMPT_CONF:
        sw.cover("conf." + c, "settings form (HTML by design elsewhere)")


MULTIBYTE_PAYLOADS = ("euc-kr-invalid", "sjis-invalid", "close-sq", "js-sq")


def request_payloads(payloads, lang, langs):
    """Korean and Japanese boards get the byte-sequence payloads and two
    breakouts (the escaping does not depend on the language)."""
    if lang == langs[0]:
        return payloads
    return [p for p in payloads if p[0] in MULTIBYTE_PAYLOADS]


def sweep_request(sw, lang, page, payloads):
    """One request value at a time holds the payload on one page; the board
    is plain."""
    params = dict(BOARD_PAGES)[page]
    site = Site(sw.bin_dir)
    try:
        build_board(site, "b", lang, None)
        base = run_pages(site, "b", [(page, params)])
        for field in REQUEST_FIELDS:
            for pname, template in payloads:
                value = make_payload(template, field_code("request." + field))
                results = {}
                for kind, v in (("hostile", value), ("twin", twin(value))):
                    p = [(k, x) for k, x in params if k != field] + [(field, v)]
                    if field == "db":
                        query = q(p)
                    else:
                        query = q([("db", "b")] + p)
                    st, o, _ = site.get(query)
                    results[kind] = Result(st, o)
                if CPU_RE.sub(b"", results["hostile"].body) == \
                        CPU_RE.sub(b"", base[page].body) and \
                        CPU_RE.sub(b"", results["twin"].body) == \
                        CPU_RE.sub(b"", base[page].body):
                    continue  # the value changed nothing on this page
                sw.cover("request." + field, page)
                sw.compare("request %s=%s lang=%s page=%s" % (field, pname, lang, page),
                           results["hostile"], results["twin"])
    finally:
        if not sw.keep:
            site.remove()


def sweep_request_extras(sw, lang, payloads):
    """Cookies, the values posted back as cookies, and the user agent."""
    site = Site(sw.bin_dir)
    try:
        build_board(site, "b", lang, None)
        for pname, template in payloads:
            for cookie in ("NAME", "EMAIL", "PASSWORD"):
                value = make_payload(template, field_code("cookie." + cookie))
                results = {}
                for kind, v in (("hostile", value), ("twin", twin(value))):
                    enc = urllib.parse.quote(v, safe="")
                    results[kind] = run_pages(site, "b", [("write", [("mode", "write")]),
                                                          ("admin", [("mode", "admin")])],
                                              cookies=cookie + "=" + enc)
                for page in results["hostile"]:
                    sw.compare("cookie %s=%s page=%s" % (cookie, pname, page),
                               results["hostile"][page], results["twin"][page])
                sw.cover("cookie." + cookie, "write, admin")
            # A posted name, e-mail and password come back as cookies.
            for field in ("pName", "pEmail", "password"):
                value = make_payload(template, field_code("cookie-set." + field))
                results = {}
                for kind, v in (("hostile", value), ("twin", twin(value))):
                    st, o, _ = site.get(q([("db", "b"), ("mode", "write"), (field, v)]))
                    results[kind] = Result(st, o)
                sw.compare("set-cookie from %s=%s" % (field, pname),
                           results["hostile"], results["twin"])
                sw.cover("request." + field, "Set-Cookie header")
            ua = make_payload(template, "ua")
            for kind, v in (("hostile", ua), ("twin", twin(ua))):
                site.get(q([("db", "b")]), extra_env={"HTTP_USER_AGENT": v,
                                                      "REMOTE_HOST": v})
        st = run_pages(site, "b", [("stat", [("mode", "stat")])])["stat"]
        sw.pages += 1
        for p in marker_findings(st.doc(), set()):
            sw.failures.append("stat page after hostile user agents: " + p)
        sw.cover("env.HTTP_USER_AGENT/REMOTE_HOST", "access log -> stat")
    finally:
        if not sw.keep:
            site.remove()


def sweep_posting(sw, payloads):
    """The payload posted through the compose form (multipart, with an
    upload named by it) and shown by the list and the article page."""
    for pname, template in payloads:
        results = {}
        for kind, make in (("hostile", lambda v: v), ("twin", twin)):
            site = Site(sw.bin_dir)
            try:
                build_board(site, "b", "english", None)
                val = lambda f: make(make_payload(template, field_code("post." + f)))
                fields = [("db", "b"), ("mode", "writesave"), ("num", "0"),
                          ("pName", val("pName")), ("pEmail", "poster@example.com"),
                          ("pSubject", val("pSubject")), ("pText", val("pText")),
                          ("pPassword", "secret")]
                # Browsers send a quote of a file name as %22 and no CR/LF.
                fname = val("pAttachFile")
                for c in (b"/", b"\\", b'"', b"\r", b"\n"):
                    fname = fname.replace(c, b"x")
                st, o, _ = site.post_multipart("", fields,
                                               [("pAttachFile", fname + b".txt", b"hello\n")])
                saved = Result(st, o)
                pages = run_pages(site, "b", [("list", [("mode", "list")]),
                                              ("read6", [("mode", "read"), ("num", "6")]),
                                              ("modify6", [("mode", "modify"), ("num", "6"),
                                                           ("password", "secret")])])
                pages["writesave"] = saved
                results[kind] = pages
            finally:
                if not sw.keep:
                    site.remove()
        for page in results["hostile"]:
            sw.compare("posted payload=%s page=%s" % (pname, page),
                       results["hostile"][page], results["twin"][page])
    for f in ("pName", "pSubject", "pText", "pAttachFile (file name)"):
        sw.cover("post." + f, "writesave -> list, read, modify")


def sweep_board_name(sw):
    """A board name holding a NUL byte (possible only in a multipart part)
    fails the board-name check as a whole, before any database is opened."""
    site = Site(sw.bin_dir)
    try:
        build_board(site, "b", "english", None)
        for name in (b"\0", b"b\0", b"\0b", b"b\0/../x"):
            st, o, _ = site.post_multipart("", [("db", name), ("mode", "list")])
            if st != 1 or b"Only regular expression is allowed for the database name(" not in o:
                sw.failures.append("multipart board name %r: status %d, %r" % (name, st, o[-200:]))
        sw.cover("db (multipart, NUL byte)", "board-name check")
    finally:
        if not sw.keep:
            site.remove()


def sweep_center(sw, payloads):
    """The Center: board file names, stored hashes and write modes in the
    catalogue, site messages and Palaver.conf in the editors, request values
    on every page."""
    root = "4817"
    center_pages = [
        ("login", [("mode", "list")]),
        ("catalogue", [("mode", "list"), ("password", root)]),
        ("message", [("mode", "message"), ("password", root)]),
        ("config", [("mode", "config"), ("password", root)]),
        ("newpass", [("mode", "newpass"), ("password", root)]),
        ("create-bad", [("mode", "create"), ("password", root)]),
        ("rm_log-bad", [("mode", "rm_log"), ("password", root)]),
        ("rm_db-bad", [("mode", "rm_db"), ("password", root)]),
        ("unknown", [("mode", "nosuchmode"), ("password", root)]),
    ]
    for pname, template in payloads:
        results = {}
        for kind, make in (("hostile", lambda v: v), ("twin", twin)):
            val = lambda f: make(make_payload(template, field_code("center." + f)))
            site = Site(sw.bin_dir, extra_conf_lines=[b"# " + val("conf-comment"),
                                                      b"SiteNote = " + val("conf-value")])
            try:
                # The root password file the Center would make from
                # InitialRootPassword at its first request, with a light hash.
                site.write_file("PalaverAdmin.conf", light_hash(root).encode())
                os.chmod(os.path.join(site.dir, "PalaverAdmin.conf"), 0o600)
                build_board(site, "b", "english", None)
                # A board whose stored hash and write mode are hostile.
                recs = board_records()
                recs["conf.Password"] = val("board-hash")
                recs["conf.WriteMode"] = val("board-writemode")
                recs["conf.LastNum"] = "1"
                recs.update(article_records(1, 0, {"Date": val("board-date"),
                                                   "Filesize": val("board-filesize")}))
                write_db(site.db_path("h"), recs)
                # A database file whose name is hostile.
                # "zz" keeps it last in the catalogue's byte order, twin or not.
                fname = b"zz" + val("board-file").replace(b"/", b"x").replace(b"\0", b"x")[:200]
                write_db(os.path.join(site.dir, "data").encode() + b"/" + fname + b".db",
                         board_records())
                site.write_file("logs/access_log.h", val("log-line")[:200] + b"\n")
                # The site's wrong-password counts: a hostile record read by
                # every password check (the Center's and the board's below).
                write_db(os.path.join(site.dir, "data", "password-attempts"),
                         {"attempt.Recent": val("attempt-record") + b"\n127.0.0.9 center 1 1\n"})
                site.write_file("message/head.html", val("site-head"))
                site.write_file("message/tail.html", val("site-tail"))
                site.write_file("message/mailhead.txt", val("mail-head"))
                site.write_file("message/mailtail.txt", val("mail-tail"))
                results[kind] = {}
                for page, params in center_pages:
                    st, o, _ = site.get(q(params), "PalaverAdmin.cgi")
                    results[kind][page] = Result(st, o)
                # Request values one at a time.
                for field in ("db", "mode", "password"):
                    for page, params in center_pages:
                        p = [(k, x) for k, x in params if k != field] + [(field, val("req-" + field))]
                        st, o, _ = site.get(q(p), "PalaverAdmin.cgi")
                        results[kind]["%s+%s" % (page, field)] = Result(st, o)
                # The board program's pages of the hostile board names and hashes.
                st, o, _ = site.get(q([("db", "h"), ("mode", "admin"),
                                       ("password", val("board-hash"))]))
                results[kind]["board-admin-by-hash"] = Result(st, o)
            finally:
                if not sw.keep:
                    site.remove()
        exempt = {field_code("center.site-head"), field_code("center.site-tail")}
        for page in results["hostile"]:
            # The site's default header and tail are HTML by design on the
            # board pages that frame with them; in the message editor (a
            # form) they are values, which marker_findings enforces.
            framed = page == "board-admin-by-hash"
            sw.compare("center payload=%s page=%s" % (pname, page),
                       results["hostile"][page], results["twin"][page],
                       exempt_codes=exempt, structural=not framed)
    for f in ("board file name", "conf.Password (hash in URLs)", "conf.WriteMode", "<n>.Date",
              "password-attempts record",
              "<n>.Filesize", "access log lines", "site header/tail", "mail header/tail",
              "Palaver.conf text", "request db/mode/password"):
        sw.cover("center." + f, "catalogue, login, message, config, newpass, create/rm errors")


STEPS = ("stored", "exempt", "request", "posting", "center", "boardname")


def sweep_tasks(payloads, langs):
    """The sweep cut into independent tasks (step, function, arguments),
    the longest first so that the workers finish together."""
    tasks = []
    for page, _ in BOARD_PAGES:
        tasks.append(("request", sweep_request, (langs[0], page, payloads)))
    for lang in langs:
        for html_accept in ("false", "true"):
            for pname, template in payloads:
                tasks.append(("stored", sweep_stored, (lang, html_accept, pname, template)))
    for payload in payloads:
        tasks.append(("center", sweep_center, ([payload],)))
    for lang in langs:
        tasks.append(("request", sweep_request_extras,
                      (lang, request_payloads(payloads, lang, langs))))
    for lang in langs[1:]:
        for page, _ in BOARD_PAGES:
            tasks.append(("request", sweep_request,
                          (lang, page, request_payloads(payloads, lang, langs))))
    for pname, template in payloads:
        tasks.append(("exempt", sweep_exempt_settings, (pname, template)))
    for payload in payloads:
        tasks.append(("posting", sweep_posting, ([payload],)))
    tasks.append(("boardname", sweep_board_name, ()))
    return tasks


# The worker's settings, inherited from the parent process.
WORKER = {}


def run_task(numbered):
    """Runs one task in a fresh Sweep; returns what the parent merges."""
    index, (step, func, args) = numbered
    sw = Sweep(WORKER["bin"], WORKER["verbose"], WORKER["keep"])
    started = time.time()
    func(sw, *args)
    return (index, step, time.time() - started, sw.failures, sw.notes, sw.pages,
            sw.cross_checked, sw.covered)


def main():
    global PARSER, CROSS_CHECK
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--quick", action="store_true", help="a few payloads, english only")
    ap.add_argument("--keep", action="store_true", help="keep the site directories")
    ap.add_argument("--only", default="", help="comma list: " + ",".join(STEPS))
    ap.add_argument("--parser", choices=("html5_parser", "html5lib"), default="html5_parser",
                    help="html5_parser (python3-html5-parser, C) or html5lib (pure Python)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                    help="worker processes (default: one per processor)")
    ap.add_argument("--cross-check", type=int, default=40, metavar="N",
                    help="with html5_parser, one hostile page in N (chosen by its label) "
                         "is parsed by html5lib too and both must agree; 0: none")
    ap.add_argument("--findings", metavar="FILE",
                    help="write every failure, one a line, to FILE (for comparing runs)")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    for prog in ("Palaver.cgi", "PalaverAdmin.cgi"):
        if not os.access(os.path.join(args.bin, prog), os.X_OK):
            print("injection_test: %s/%s is missing" % (args.bin, prog), file=sys.stderr)
            return 2
    PARSER = args.parser
    CROSS_CHECK = args.cross_check if PARSER != "html5lib" else 0
    try:
        parse_text("<p>")
        if CROSS_CHECK:
            parse_text("<p>", "html5lib")
    except ImportError as e:
        print("injection_test: %s (install python3-html5-parser and python3-html5lib)" % e,
              file=sys.stderr)
        return 2
    payloads = PAYLOADS
    langs = ["english", "korean", "japanese"]
    if args.quick:
        payloads = [p for p in PAYLOADS if p[0] in ("close-sq", "attr-dq", "js-sq", "crlf-header",
                                                     "euc-kr-invalid", "overlong")]
        langs = ["english"]
    only = set(filter(None, args.only.split(",")))
    unknown = only - set(STEPS)
    if unknown:
        print("injection_test: unknown steps %s" % ",".join(sorted(unknown)), file=sys.stderr)
        return 2
    tasks = [t for t in sweep_tasks(payloads, langs) if not only or t[0] in only]
    WORKER.update({"bin": args.bin, "verbose": args.verbose, "keep": args.keep})
    started = time.time()
    jobs = max(1, args.jobs)
    print("injection: %d tasks, %d payloads, %d worker%s, parser %s%s"
          % (len(tasks), len(payloads), jobs, "s" if jobs > 1 else "", PARSER,
             ", html5lib cross-check of 1 page in %d" % CROSS_CHECK if CROSS_CHECK else ""))
    sys.stdout.flush()
    if jobs == 1:
        done = [run_task(t) for t in enumerate(tasks)]
    else:
        # fork: the workers inherit the settings above.
        done = []
        with multiprocessing.get_context("fork").Pool(jobs) as pool:
            for d in pool.imap_unordered(run_task, list(enumerate(tasks)), chunksize=1):
                done.append(d)
                if len(done) * 10 // len(tasks) != (len(done) - 1) * 10 // len(tasks):
                    print("injection: %d of %d tasks done in %.0f s"
                          % (len(done), len(tasks), time.time() - started))
                    sys.stdout.flush()
    done.sort(key=lambda d: d[0])
    sw = Sweep(args.bin, args.verbose, args.keep)
    step_seconds = {}
    for _, step, seconds, failures, notes, pages, cross_checked, covered in done:
        step_seconds[step] = step_seconds.get(step, 0) + seconds
        sw.failures += failures
        sw.notes += notes
        sw.pages += pages
        sw.cross_checked += cross_checked
        for field, where in covered.items():
            sw.covered.setdefault(field, set()).update(where)
    if args.findings:
        with open(args.findings, "w") as f:
            f.writelines(line.replace("\n", "\\n") + "\n" for line in sw.failures)
    for step in STEPS:
        if step in step_seconds:
            print("injection: %-9s %6.0f s of worker time" % (step, step_seconds[step]))
    print("injection: %d pages parsed in %.0f s, %d payloads, %d pages also parsed by html5lib"
          % (sw.pages, time.time() - started, len(payloads), sw.cross_checked))
    print("injection: fields covered:")
    for field in sorted(sw.covered):
        print("  %-40s %s" % (field, ", ".join(sorted(sw.covered[field]))[:150]))
    if sw.notes and args.verbose:
        print("injection: notes:")
        for n in sw.notes[:50]:
            print("  " + n)
    if sw.failures:
        # One line per distinct (field, problem kind) first, then a sample.
        print("injection: %d FAILURES" % len(sw.failures))
        seen = set()
        for f in sw.failures:
            key = re.sub(r"payload=\S+|lang=\S+|xinj\w*|'.*", "", f)[:160]
            if key in seen:
                continue
            seen.add(key)
            print("  " + f[:400])
        codes = sorted({c for f in sw.failures for c in re.findall(r"xinj([a-z0-9]+)", f)})
        names = {code: field for field, code in FIELD_CODES.items()}
        if codes:
            print("injection: field codes: " +
                  ", ".join("%s=%s" % (c, names.get(c, "?")) for c in codes))
        return 1
    print("injection: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
