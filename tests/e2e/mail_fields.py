#!/usr/bin/env python3
"""Reads one mail message (a file, or standard input) with Python's email
package and the default policy, as a mail client would, and prints what the
end-to-end tests compare: one "field<TAB>hex of the UTF-8 text" line each.
Parser defects are printed as a field too, so a test sees a malformed header."""
import sys
from email import message_from_bytes
from email.policy import default


def fields(raw):
    msg = message_from_bytes(raw, policy=default)
    out = {"subject": str(msg["subject"] or "")}
    for header in ("from", "reply-to", "to"):
        value = msg[header]
        if value is None:
            continue
        address = value.addresses[0]
        out[header + ".name"] = address.display_name
        out[header + ".address"] = address.addr_spec
    out["organization"] = str(msg["organization"] or "")
    out["content-type"] = msg.get_content_type()
    out["charset"] = msg.get_content_charset() or ""
    out["transfer-encoding"] = str(msg["content-transfer-encoding"] or "")
    out["body"] = msg.get_content()
    defects = [type(d).__name__ for d in msg.defects]
    for header in msg.keys():
        defects += [type(d).__name__ for d in getattr(msg[header], "defects", ())]
    out["defects"] = " ".join(defects)
    return out


def main():
    raw = open(sys.argv[1], "rb").read() if len(sys.argv) > 1 else sys.stdin.buffer.read()
    for key, value in fields(raw).items():
        print(key + "\t" + value.encode("utf-8").hex())


if __name__ == "__main__":
    main()
