"""A small FastCGI client and process starter for the tests: the programs run
as a FastCGI process manager runs them (a listening socket on file
descriptor 0, the working directory the one holding Palaver.conf), and
requests are sent over that socket one connection each, as lighttpd and
nginx do.

Python standard library only.
"""

import os
import socket
import struct
import subprocess
import tempfile
import time

FCGI_VERSION = 1
BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 2, 3, 4, 5, 6, 7
RESPONDER = 1


def _record(kind, request_id, content):
    out = b""
    # Records carry at most 65535 bytes; an empty one ends a stream.
    chunks = [content[i:i + 65535] for i in range(0, len(content), 65535)] or [b""]
    for chunk in chunks:
        pad = (8 - len(chunk) % 8) % 8
        out += struct.pack(">BBHHBB", FCGI_VERSION, kind, request_id, len(chunk), pad, 0)
        out += chunk + b"\0" * pad
    return out


def _length(n):
    return struct.pack(">B", n) if n < 128 else struct.pack(">I", n | 0x80000000)


def _params(env):
    out = b""
    for k, v in env.items():
        k = k if isinstance(k, bytes) else k.encode()
        v = v if isinstance(v, bytes) else str(v).encode()
        out += _length(len(k)) + _length(len(v)) + k + v
    return out


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += piece
    return data


class Response:
    def __init__(self, status, out, err):
        self.status = status  # FastCGI application status
        self.out = out
        self.err = err


def request(address, env, body=b"", timeout=60, body_pause=None):
    """Sends one request over a new connection; returns a Response.
    address: a unix socket path or (host, port). body_pause: seconds to wait
    in the middle of the body (a body still arriving)."""
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(address)
        data = struct.pack(">HB5x", RESPONDER, 0)
        s.sendall(_record(BEGIN_REQUEST, 1, data))
        params = _params(env)
        if params:
            s.sendall(_record(PARAMS, 1, params))
        s.sendall(_record(PARAMS, 1, b""))
        if body and body_pause is not None and len(body) > 1:
            # The first half, then a pause: a body still arriving.
            half = len(body) // 2
            s.sendall(_record(STDIN, 1, body[:half]))
            time.sleep(body_pause)
            s.sendall(_record(STDIN, 1, body[half:]))
        elif body:
            s.sendall(_record(STDIN, 1, body))
        s.sendall(_record(STDIN, 1, b""))
        out, err, status = b"", b"", None
        while status is None:
            header = _recv_exact(s, 8)
            _, kind, _, length, pad, _ = struct.unpack(">BBHHBB", header)
            content = _recv_exact(s, length + pad)[:length]
            if kind == STDOUT:
                out += content
            elif kind == STDERR:
                err += content
            elif kind == END_REQUEST:
                status = struct.unpack(">IB3x", content)[0]
        return Response(status, out, err)


class Process:
    """One program started as a FastCGI application on a unix socket of its
    own (as spawn-fcgi starts it): fd 0 the listening socket."""

    def __init__(self, program, cwd, env=None, sock_dir=None):
        self.sock_dir = sock_dir or tempfile.mkdtemp(prefix="palaver-fcgi-")
        self.address = os.path.join(self.sock_dir, os.path.basename(program) + ".sock")
        if os.path.exists(self.address):
            os.unlink(self.address)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.address)
        listener.listen(64)
        full_env = {"PATH": "/usr/bin:/bin"}
        if "TZ" in os.environ:
            full_env["TZ"] = os.environ["TZ"]
        full_env.update(env or {})
        self.proc = subprocess.Popen([program], stdin=listener.fileno(), cwd=cwd, env=full_env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        listener.close()

    def send(self, env, body=b"", **kw):
        return request(self.address, env, body, **kw)

    def stop(self, timeout=10):
        """SIGTERM; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()
