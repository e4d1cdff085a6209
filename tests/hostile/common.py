"""Shared pieces of the hostile tests: a throw-away site laid out as the
programs expect it, the programs run as a web server runs them, and board
databases written record by record.

Needs Debian's /usr/bin/python3 with python3-gdbm (dbm.gnu).
"""

import ctypes
import ctypes.util
import functools
import dbm.gnu
import os
import shutil
import subprocess
import tempfile

# Every key of "Palaver.conf" the programs read, with test values.
SITE_KEYS = [
    ("ProgramName", "Palaver.cgi"),
    ("RealBasePath", ""),  # the site directory
    ("HtmlBasePath", "/palaver"),
    ("DefaultTitle", "Palaver Test"),
    ("DefaultCharSet", ""),
    ("UploadSoftLimit", "0"),
    ("UploadHardLimit", "0"),
    ("DataDirectory", "data"),
    ("DataExtension", "db"),
    ("LogDirectory", "logs"),
    ("HtmlHead", "message/head.html"),
    ("HtmlTail", "message/tail.html"),
    ("Help", "message/help.html"),
    ("IconAdmin", "icon/admin.gif"),
    ("IconStat", "icon/stat.gif"),
    ("IconHome", "icon/home.gif"),
    ("IconBack", "icon/back.gif"),
    ("IconHelp", "icon/help.gif"),
    ("IconList", "icon/list.gif"),
    ("IconReload", "icon/reload.gif"),
    ("IconWrite", "icon/write.gif"),
    ("IconModify", "icon/modify.gif"),
    ("IconReply", "icon/reply.gif"),
    ("IconDelete", "icon/delete.gif"),
    ("IconUp", "icon/up.gif"),
    ("IconDown", "icon/down.gif"),
    ("IconBlank", "icon/blank.gif"),
    ("IconWidth", "13"),
    ("IconHeight", "13"),
    ("IconOpen", "icon/open.gif"),
    ("IconClose", "icon/close.gif"),
    ("IconOpenNew", "icon/opennew.gif"),
    ("IconCloseNew", "icon/closenew.gif"),
    ("IconTypeDefault", "icon/type/default.gif"),
    ("IconTypeUnknown", "icon/type/unknown.gif"),
    ("StatBarWidth", "10"),
    ("StatBarMaxHeight", "100"),
    ("StatBarUnder", "icon/stat/under.gif"),
    ("StatBar90", "icon/stat/bar90.gif"),
    ("StatBar80", "icon/stat/bar80.gif"),
    ("StatBar70", "icon/stat/bar70.gif"),
    ("StatBar60", "icon/stat/bar60.gif"),
    ("StatBar50", "icon/stat/bar50.gif"),
    ("StatBar40", "icon/stat/bar40.gif"),
    ("StatBar30", "icon/stat/bar30.gif"),
    ("StatBar20", "icon/stat/bar20.gif"),
    ("StatBar10", "icon/stat/bar10.gif"),
    ("StatBar00", "icon/stat/bar00.gif"),
    ("CryptSalt", "pl"),
    ("InitialRootPassword", "4817"),
    ("SendmailDirectory", ""),  # the site's bin directory
    ("SendmailFilename", "sendmail"),
    ("SendmailOptions", "-t"),
    ("MailHead", "message/mailhead.txt"),
    ("MailTail", "message/mailtail.txt"),
    ("MailName", "Palaver"),
    ("MailOrganization", "Palaver Test Site"),
    ("CookieEnable", "true"),
    ("CookieExpireDays", "30"),
    ("PageLinkNum", "10"),
    ("TextFieldLength", "60"),
    ("ReSubject", "Re:"),
    ("ReText", "wrote:"),
    ("ReLine", ">"),
    ("PreviewLines", "10"),
    ("HiddenAdminLink", "false"),
    ("HiddenStatLink", "false"),
    ("HiddenHelpLink", "false"),
    ("AllowDBhtml", "true"),
    ("AllowDBmail", "true"),
    ("AllowUpload", "true"),
]

EXTRA_LINES = [
    "IconType-ZIP = icon/type/zip.gif",
    "IconTypeText-TXT = icon/type/txt.gif",
    "IconTypeImage-JPG = icon/type/jpg.gif",
    "IconTypeImage-GIF = icon/type/gif.gif",
    "IconTypeSound-MP3 = icon/type/mp3.gif",
    "IconTypeMovie-MPG = icon/type/mpg.gif",
]

# The thirteen article fields.
ARTICLE_FIELDS = ["Name", "Email", "Subject", "Text", "Filename", "Filesize", "Date",
                  "IP", "Domain", "Lines", "Access", "Thread", "Password"]

# Every conf. record a board may hold.
CONF_NAMES = [
    "LastNum", "Password", "Title", "Message", "HomeUrl", "HomeTarget",
    "BackUrl", "BackTarget", "AdminName", "AdminEmail", "MailToAdmin",
    "MailToSender", "Language", "CharSet", "ListOrder", "UnderlinedLink",
    "NameFirst", "ArticleNumber", "VirtualNumber", "FolderIcon",
    "DisplayAddress", "UploadEnable", "TypeIcon", "LinkTarget", "WriteMode",
    "HtmlAccept", "HideSearch", "HighLightArticle", "ArticlesPerPage",
    "FontSize", "TableWidth", "UseSysDefHtml", "HtmlHead", "HtmlTail",
    "ListBorderSize", "Nobr", "ListTitleFontColor", "ListTitleBgColor",
    "ListArticleFontColor", "ListArticleBgColor", "onMouseOverBgColor",
    "ReadTitleBorderSize", "ReadTextBorderSize", "ReadTitleFontColor",
    "ReadTitleBgColor", "ReadTextFontColor", "ReadTextBgColor",
    "WriteTitleFontColor", "WriteTitleBgColor", "DefaultSubject",
    "DefaultText", "UseSysDefMail", "MailHead", "MailTail", "SpamGuard",
    "MinPostSeconds", "PostInterval", "MaxLinks", "Feed"]

# The time-out page's message.
TIME_OUT = b"Time Out!!! Please, try Again."


@functools.lru_cache(maxsize=None)
def system_library(name, fallback):
    """A system library, looked up once: find_library runs ldconfig, which
    costs tens of milliseconds on a machine with many libraries."""
    return ctypes.CDLL(ctypes.util.find_library(name) or fallback)


def crypt_hash(password, salt="pl"):
    """Traditional DES crypt of the system's crypt library."""
    lib = system_library("crypt", "libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lib.crypt(password.encode(), salt.encode()).decode()


def _yescrypt(password, cost):
    lib = system_library("crypt", "libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    setting = lib.crypt_gensalt(b"$y$", cost, None, 0)
    if not setting:
        raise OSError("libcrypt cannot make a yescrypt setting")
    return lib.crypt(password.encode(), setting).decode()


@functools.lru_cache(maxsize=None)
def light_hash(password):
    """A yescrypt hash of the lowest cost, for fixtures whose password
    checks are not what a test measures: the programs verify it by the same
    path as a hash of the default cost (which takes a hundred milliseconds
    or more per check), and do not replace it at the next login as they do
    a DES hash. One hash per password and process."""
    return _yescrypt(password, 1)


def yescrypt_hash(password):
    """A new yescrypt hash (default cost, random salt) of the system's crypt
    library, as the programs store them."""
    return _yescrypt(password, 0)


class Site:
    """A site directory: Palaver.conf with every key, data/, logs/,
    message/ with header, tail and mail files, bin/sendmail stand-in."""

    def __init__(self, bin_dir, overrides=None, extra_conf_lines=()):
        self.bin_dir = os.path.abspath(bin_dir)
        self.dir = tempfile.mkdtemp(prefix="palaver-hostile-")
        self.keys = dict(SITE_KEYS)
        self.keys["RealBasePath"] = self.dir
        self.keys["SendmailDirectory"] = self.dir + "/bin"
        self.keys.update(overrides or {})
        self.extra = list(EXTRA_LINES) + list(extra_conf_lines)
        for d in ("data", "logs", "bin", "message"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.write_file("message/head.html", b"<body bgcolor=white>\n<center>")
        self.write_file("message/tail.html", b"</center>\n</body>")
        self.write_file("message/mailhead.txt", b"-- mail head --\n")
        self.write_file("message/mailtail.txt", b"-- mail tail --\n")
        self.write_file("bin/sendmail",
                        b"#!/bin/sh\ncat > /dev/null\n")
        os.chmod(os.path.join(self.dir, "bin/sendmail"), 0o755)
        self.write_conf()

    def write_file(self, rel, data):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def write_conf(self):
        order = [k for k, _ in SITE_KEYS] + [k for k in self.keys if k not in dict(SITE_KEYS)]
        lines = [b"# Palaver hostile test site"]
        for k in order:
            v = self.keys[k]
            lines.append(k.encode() + b" = " + (v if isinstance(v, bytes) else v.encode()))
        for line in self.extra:
            lines.append(line if isinstance(line, bytes) else line.encode())
        self.write_file("Palaver.conf", b"\n".join(lines) + b"\n")

    def db_path(self, board):
        return os.path.join(self.dir, "data", board + ".db")

    def upload_dir(self, board):
        return os.path.join(self.dir, "data", board)

    def remove(self):
        if os.path.basename(self.dir).startswith("palaver-hostile-"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def run(self, program, env, body=b"", timeout=60):
        """Runs a program as the web server does: argv[0] its full path, only
        the CGI environment, stdin the body, working directory the site.
        Returns (exit status, stdout bytes, stderr bytes)."""
        exe = os.path.join(self.bin_dir, program)
        full_env = {
            "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_NAME": "127.0.0.1",
            "SERVER_PORT": "8080", "SERVER_PROTOCOL": "HTTP/1.1",
            "SERVER_SOFTWARE": "lighttpd", "SCRIPT_NAME": "/cgi-bin/" + program,
            "PATH": "/usr/bin:/bin", "REMOTE_ADDR": "127.0.0.1",
        }
        if "TZ" in os.environ:
            full_env["TZ"] = os.environ["TZ"]
        full_env.update(env)
        # An environment value ends at its first NUL, as it would from a web
        # server.
        benv = {k.encode() if isinstance(k, str) else k:
                (v.encode() if isinstance(v, str) else v).split(b"\0")[0]
                for k, v in full_env.items()}
        p = subprocess.run([exe], env=benv, input=body, cwd=self.dir,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def get(self, query, program="Palaver.cgi", extra_env=None):
        env = {"REQUEST_METHOD": "GET", "QUERY_STRING": query}
        env.update(extra_env or {})
        return self.run(program, env)

    def post_form(self, query, body, program="Palaver.cgi", extra_env=None):
        env = {"REQUEST_METHOD": "POST",
               "CONTENT_TYPE": "application/x-www-form-urlencoded",
               "CONTENT_LENGTH": str(len(body))}
        if query:
            env["QUERY_STRING"] = query
        env.update(extra_env or {})
        return self.run(program, env, body)

    def post_multipart(self, query, fields, files=(), program="Palaver.cgi", extra_env=None):
        boundary, body = multipart(fields, files)
        env = {"REQUEST_METHOD": "POST",
               "CONTENT_TYPE": "multipart/form-data; boundary=" + boundary,
               "CONTENT_LENGTH": str(len(body))}
        if query:
            env["QUERY_STRING"] = query
        env.update(extra_env or {})
        return self.run(program, env, body)


def as_bytes(v):
    return v if isinstance(v, bytes) else str(v).encode()


def multipart(fields, files=()):
    """A multipart/form-data body as browsers send it. fields: (name, value)
    pairs; files: (name, filename, content) triples."""
    boundary = "----PalaverHostileBoundary7MA4YWxkTrZu0gW"
    out = b""
    for name, value in fields:
        out += b"--" + boundary.encode() + b"\r\n"
        out += b'Content-Disposition: form-data; name="' + as_bytes(name) + b'"\r\n\r\n'
        out += as_bytes(value) + b"\r\n"
    for name, filename, content in files:
        out += b"--" + boundary.encode() + b"\r\n"
        out += (b'Content-Disposition: form-data; name="' + as_bytes(name) +
                b'"; filename="' + as_bytes(filename) + b'"\r\n')
        out += b"Content-Type: application/octet-stream\r\n\r\n"
        out += as_bytes(content) + b"\r\n"
    out += b"--" + boundary.encode() + b"--\r\n"
    return boundary, out


def write_db(path, records, create=True):
    """Stores records (str or bytes keys and values) with their NUL, as the
    programs do. create=True starts a new file."""
    db = dbm.gnu.open(path, "n" if create else "w")
    try:
        for k, v in records.items():
            db[as_bytes(k) + b"\0"] = as_bytes(v) + b"\0"
    finally:
        db.close()


def read_db(path):
    """Every record (values without their NUL) as a dict of bytes."""
    out = {}
    db = dbm.gnu.open(path, "r")
    try:
        k = db.firstkey()
        while k is not None:
            v = db[k]
            out[k.rstrip(b"\0")] = v[:-1] if v.endswith(b"\0") else v
            k = db.nextkey(k)
    finally:
        db.close()
    return out


def board_records(site_salt="pl", admin_password="admin", conf=None):
    records = {
        "conf.Password": crypt_hash(admin_password, site_salt),
        "conf.Language": "english",
        "conf.AdminName": "Admin",
        "conf.AdminEmail": "admin@example.com",
    }
    for k, v in (conf or {}).items():
        records["conf." + k] = v
    return records


def article_records(num, thread, fields=None):
    n = str(num)
    article = {
        "Name": "poster" + n, "Email": "", "Subject": "subject " + n,
        "Text": "text of article " + n, "Filename": "", "Filesize": "",
        "Date": "20261201120000", "IP": "127.0.0.1", "Domain": "localhost",
        "Lines": "1", "Access": "0", "Thread": str(thread), "Password": "",
    }
    article.update(fields or {})
    return {n + "." + k: v for k, v in article.items() if v is not None}


def split_response(out):
    """(header bytes, body bytes): the header block ends at the first blank
    line; output without one is all body."""
    best = None
    for sep in (b"\r\n\r\n", b"\n\n"):
        i = out.find(sep)
        if i >= 0 and (best is None or i < best[0]):
            best = (i, len(sep))
    if best is None:
        return b"", out
    return out[:best[0]], out[best[0] + best[1]:]


def needs_recovery(path):
    """True when gdbm opens the file but reports it structurally damaged."""
    lib = system_library("gdbm", "libgdbm.so.6")
    lib.gdbm_open.restype = ctypes.c_void_p
    lib.gdbm_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_void_p]
    lib.gdbm_needs_recovery.argtypes = [ctypes.c_void_p]
    lib.gdbm_close.argtypes = [ctypes.c_void_p]
    dbf = lib.gdbm_open(path.encode(), 0, 0, 0, None)
    if not dbf:
        return False
    try:
        return lib.gdbm_needs_recovery(dbf) != 0
    finally:
        lib.gdbm_close(dbf)
