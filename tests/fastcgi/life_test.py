#!/usr/bin/python3
"""The life of a FastCGI process: how it ends and what it picks up.

  * it ends with status 0 after exactly PALAVER_MAX_REQUESTS requests;
  * SIGTERM while idle ends it at once with status 0;
  * SIGTERM (and SIGUSR1) while a request's body is still arriving: that
    request is answered in full, then the process ends with status 0;
  * Palaver.conf edited (same size, same second, also after the process
    has kept its copy for a while), replaced by rename and deleted, a new
    site secret and a new root password file: the next request sees the
    change;
  * a board's settings and records kept by the process give way to a
    change by another process at the next request;
  * the CPU-time comment of a page counts that request alone;
  * a plain CGI run of the same binary still works.

Usage: life_test.py [--bin DIR]
"""

import argparse
import os
import re
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "hostile"))

from common import Site, article_records, board_records, light_hash, write_db  # noqa: E402
import fcgi  # noqa: E402

failures = []


def check(what, cond, detail=""):
    print(("ok - " if cond else "FAIL - ") + what + ("" if cond else " " + str(detail)))
    if not cond:
        failures.append(what)


def env_get(query):
    return {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "QUERY_STRING": query,
            "SCRIPT_NAME": "/cgi-bin/Palaver.cgi", "SERVER_NAME": "127.0.0.1",
            "SERVER_PORT": "8080", "REMOTE_ADDR": "127.0.0.1"}


def wait_exit(proc, seconds):
    try:
        return proc.wait(seconds)
    except Exception:
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("PALAVER_BIN", "build/bin"))
    args = ap.parse_args()
    bin_dir = os.path.abspath(args.bin)
    program = os.path.join(bin_dir, "Palaver.cgi")
    site = Site(bin_dir, overrides={"DefaultCharSet": "ascii"})
    records = board_records(conf={"Title": "Life"})
    for n in range(1, 4):
        records.update(article_records(n, 0))
    records["conf.LastNum"] = "3"
    write_db(site.db_path("life"), records)

    # Exactly PALAVER_MAX_REQUESTS requests, then status 0.
    p = fcgi.Process(program, site.dir, env={"PALAVER_MAX_REQUESTS": "5"})
    statuses = [p.send(env_get("db=life")).status for _ in range(5)]
    check("five requests answered", statuses == [0] * 5, statuses)
    check("ends with status 0 after PALAVER_MAX_REQUESTS", wait_exit(p.proc, 10) == 0)
    p.stop()

    # SIGTERM when idle.
    p = fcgi.Process(program, site.dir)
    check("answers", p.send(env_get("db=life")).status == 0)
    p.proc.send_signal(signal.SIGTERM)
    check("SIGTERM while idle: status 0 at once", wait_exit(p.proc, 3) == 0)
    p.stop()

    # SIGTERM or SIGUSR1 while the body is arriving: the request is finished.
    for sig in (signal.SIGTERM, signal.SIGUSR1):
        p = fcgi.Process(program, site.dir)
        body = b"db=life&mode=list&fval=" + b"x" * 4000
        e = env_get("")
        e.update({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                  "CONTENT_LENGTH": str(len(body))})
        result = {}
        t = threading.Thread(target=lambda: result.update(
            r=p.send(e, body, body_pause=1.0)))
        t.start()
        time.sleep(0.5)
        p.proc.send_signal(sig)
        t.join(30)
        r = result.get("r")
        check("%s mid-body: the request is answered in full" % sig.name,
              r is not None and r.status == 0 and r.out.rstrip().endswith(b"-->"),
              r and r.out[-200:])
        check("%s mid-body: then status 0" % sig.name, wait_exit(p.proc, 5) == 0)
        p.stop()

    # Changes of the configuration are seen by the next request.
    p = fcgi.Process(program, site.dir)
    conf_path = os.path.join(site.dir, "Palaver.conf")
    utf8_header = b"Content-type: text/html; charset=utf-8\n"
    def edit_in_place():
        # Same size, same second: "ascii" -> "utf-8".
        with open(conf_path, "rb") as f:
            text = f.read()
        with open(conf_path, "r+b") as f:
            f.write(text.replace(b"DefaultCharSet = ascii", b"DefaultCharSet = utf-8"))

    first = p.send(env_get("db=nosuch")).out
    edit_in_place()
    page = p.send(env_get("db=nosuch")).out
    check("an edit of Palaver.conf in place (same size and second) is seen",
          not first.startswith(utf8_header) and page.startswith(utf8_header), page[:100])
    site.keys["DefaultCharSet"] = "ascii"
    site.write_conf()
    tmp = conf_path + ".new"
    os.replace(conf_path, tmp)
    with open(tmp, "rb") as f:
        text = f.read()
    with open(tmp, "wb") as f:
        f.write(text.replace(b"DefaultCharSet = ascii", b"DefaultCharSet = UTF-8"))
    os.replace(tmp, conf_path)
    page = p.send(env_get("db=nosuch")).out
    check("a Palaver.conf replaced by rename is seen", page.startswith(utf8_header))
    # A copy the process has kept (read over two seconds after its last
    # change, so the process trusts its stamp) is still dropped at the
    # next request after an edit of the same size in the same second, and
    # after the file is deleted.
    site.keys["DefaultCharSet"] = "ascii"
    site.write_conf()
    time.sleep(2.2)
    kept = p.send(env_get("db=nosuch")).out
    kept_again = p.send(env_get("db=nosuch")).out
    edit_in_place()
    page = p.send(env_get("db=nosuch")).out
    check("a kept Palaver.conf edited in place (same size and second) is seen",
          not kept.startswith(utf8_header) and kept_again == kept and page.startswith(utf8_header),
          page[:100])
    os.unlink(conf_path)
    r = p.send(env_get("db=nosuch"))
    check("a deleted Palaver.conf is seen at the next request",
          r.status == 1 and b"Realtime configuration file(Palaver.conf) not found." in r.out,
          r.out[:300])
    site.keys["DefaultCharSet"] = "ascii"
    site.write_conf()
    page = p.send(env_get("db=nosuch")).out
    check("and its return", not page.startswith(utf8_header) and b"not found." not in page
          and b"Realtime" not in page, page[:300])
    token_field = re.compile(rb"name=['\"]?password['\"]? value=['\"]([^'\"]{41,})")
    r = p.send(env_get("db=life&mode=admin&password=admin"))
    token = token_field.search(r.out)
    token = token.group(1).decode() if token else ""
    again = p.send(env_get("db=life&mode=admin&password=" + token))
    secret = os.path.join(site.dir, "Palaver.secret")
    with open(secret + ".new", "wb") as f:
        f.write(os.urandom(32))
    os.chmod(secret + ".new", 0o600)
    os.replace(secret + ".new", secret)
    after = p.send(env_get("db=life&mode=admin&password=" + token))
    check("a session token works while the site secret stays",
          token != "" and token_field.search(again.out) is not None)
    check("a new site secret is used at once: the old token is refused",
          token_field.search(after.out) is None, after.out[-300:])

    # The root password file: a new one (replaced by a rename, as an
    # operator's tool writes it) counts from the next request of the Center.
    center = fcgi.Process(os.path.join(bin_dir, "PalaverAdmin.cgi"), site.dir)
    center_env = dict(env_get(""), SCRIPT_NAME="/cgi-bin/PalaverAdmin.cgi")

    def center_login(password):
        out = center.send(dict(center_env, QUERY_STRING="mode=list&password=" + password)).out
        return b"mode=create" in out or b"value='create'" in out

    first = center_login("4817")
    root_file = os.path.join(site.dir, "PalaverAdmin.conf")
    with open(root_file + ".new", "w") as f:
        f.write(light_hash("other") + "\n")
    os.chmod(root_file + ".new", 0o600)
    os.replace(root_file + ".new", root_file)
    check("the Center's root password, then a new root password file counts at once",
          first and not center_login("4817") and center_login("other"))
    center.stop()

    # What the process kept of a board (its settings and the records its
    # pages read, kept when read over two seconds after the board's last
    # change) gives way at once to records stored by another process, even
    # of the same size.
    write_db(site.db_path("life"), {"conf.HtmlTail": "Tail Life", "2.Subject": "subject Life"},
             create=False)
    os.utime(site.db_path("life"), (time.time() - 3600, time.time() - 3600))
    time.sleep(2.2)
    kept = p.send(env_get("db=life")).out
    kept_again = p.send(env_get("db=life")).out
    write_db(site.db_path("life"), {"conf.HtmlTail": "Tail Lyfe", "2.Subject": "subject Lyfe"},
             create=False)
    page = p.send(env_get("db=life")).out
    check("a kept board's setting and record changed by another process are seen at the next request",
          all(b"%s Life" % w in kept and b"%s Life" % w in kept_again and b"%s Lyfe" % w in page
              and b"%s Life" % w not in page for w in (b"Tail", b"subject")), page[-1500:])

    # The CPU-time comment counts the request, not the process: a thousand
    # requests later it is still small.
    times = []
    for _ in range(200):
        out = p.send(env_get("db=life")).out
        m = re.search(rb"CPU Time ([0-9.]+) seconds", out)
        times.append(float(m.group(1)) if m else -1)
    check("CPU time per request", max(times) < 0.5 and min(times) >= 0, times[-5:])
    p.stop()

    # The same binary as a plain CGI program.
    status, out, _ = site.get("db=life")
    check("plain CGI still works", status == 0 and b"CPU Time" in out, out[-300:])

    if not failures:
        site.remove()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
