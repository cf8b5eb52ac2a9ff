#!/usr/bin/python3
"""Another user's WebSocket handshakes against a web console, measured.

    handshakes.py DEVHOST keyless plain|tls [COUNT]
    handshakes.py DEVHOST churn plain|tls [CONNECTIONS]

Starts `DEVHOST web` with a server of its own (fresh state and runtime
directories; over TLS on 0.0.0.0 with a certificate made by openssl), then,
as the user nobody (setpriv, as root):

- keyless: COUNT (7,000) WebSocket handshakes without a key from 8
  processes, each connection kept open and its close never answered.
  Prints the server's descriptors and resident memory before, at their
  highest during the flood, and 5 s after it, while the flooders still
  hold what the server left them; and whether a tab got in during it.
- churn: one process keeps CONNECTIONS (200) idle connections open,
  opening a new one whenever the console closes one, while the owner opens
  10 tabs one after the other, each with a fresh link from `web --link`.
  Prints how many of the 10 got their secret.

A measurement, not a test: it takes a minute or so.
"""
import base64
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from devhost_procs import server_pid

FLOODER = r"""
import os, socket, ssl, sys
port, count, tls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "tls"
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
host = f"localhost:{port}"
req = (f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
       f"Origin: {'https' if tls else 'http'}://{host}\r\nSec-WebSocket-Protocol: tirn.console\r\n\r\n").encode()
held = []
for _ in range(count):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        if tls:
            s = ctx.wrap_socket(s)
        s.sendall(req)
        s.recv(4096)  # the 101, and maybe the close after it; never answered
        held.append(s)
    except OSError:
        pass
print(len(held), flush=True)
sys.stdin.read()  # held until the driver closes the pipe
"""

CHURNER = r"""
import selectors, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
def open_one():
    try:
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_READ)
    except OSError:
        pass
for _ in range(count):
    open_one()
print("churning", flush=True)
cycled = 0
while True:
    for key, _ in sel.select(1):
        sel.unregister(key.fileobj)
        key.fileobj.close()
        cycled += 1
        open_one()
"""


def usage(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) // 1024
    return fds, rss


def as_nobody(code, *args, **kw):
    return subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3", "-c", code,
                             *map(str, args)], cwd="/", **kw)


class Console:
    def __init__(self, devhost, tls):
        self.devhost = devhost
        self.tls = tls
        self.dir = tempfile.mkdtemp(prefix="tirn-hs-")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.path("run"), HOME=self.path("home"))
        os.mkdir(self.path("run"), 0o700)
        os.mkdir(self.path("home"), 0o700)
        args = []
        if tls:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path("key.pem"),
                            "-out", self.path("cert.pem"), "-days", "1", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
            args = ["--listen", "0.0.0.0:0", "--tls-cert", self.path("cert.pem"), "--tls-key", self.path("key.pem")]
        self.web = subprocess.Popen([devhost, "--state", self.path("state"), "--set", "TIRN_TERMINAL_SHELL=/bin/sh",
                                     "web", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        url = self.web.stdout.readline().decode().strip()
        self.port = int(re.search(r":(\d+)/", url).group(1))
        self.pid = server_pid(self.path("state"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def link(self):
        out = subprocess.run([self.devhost, "web", "--link"], env=self.env, capture_output=True, text=True, timeout=30)
        return out.stdout.strip().split("#")[-1]

    def tab(self, key, timeout=10):
        """A tab's first handshake with a link: True when its secret comes."""
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
            if self.tls:
                ctx = ssl.create_default_context()
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                s = ctx.wrap_socket(s)
            host = f"localhost:{self.port}"
            scheme = "https" if self.tls else "http"
            nonce = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Key: {nonce}\r\nSec-WebSocket-Version: 13\r\nOrigin: {scheme}://{host}\r\n"
                       f"Sec-WebSocket-Protocol: tirn.console, tirn.link.{key}\r\n\r\n").encode())
            got = b""
            while b'"secret"' not in got:
                chunk = s.recv(4096)
                if not chunk:
                    return False
                got += chunk
            s.close()
            return got.startswith(b"HTTP/1.1 101")
        except OSError:
            return False

    def end(self):
        self.web.terminate()
        self.web.wait()
        subprocess.run([self.devhost, "kill-server"], env=self.env, capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def keyless(console, count):
    before = usage(console.pid)
    peak = list(before)
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                fds, rss = usage(console.pid)
            except OSError:
                return
            peak[0], peak[1] = max(peak[0], fds), max(peak[1], rss)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    mode = "tls" if console.tls else "plain"
    flooders = [as_nobody(FLOODER, console.port, count // 8, mode, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                for _ in range(8)]
    time.sleep(0.5)
    tab_during = console.tab(console.link())
    held = sum(int(f.stdout.readline() or 0) for f in flooders)
    time.sleep(5)
    done.set()
    sampler.join()
    after = usage(console.pid)
    tab_after = console.tab(console.link())
    for f in flooders:
        f.stdin.close()
        f.wait()
    print(f"keyless {mode}: {held} handshakes answered; server descriptors before={before[0]} "
          f"peak={peak[0]} 5s-after={after[0]}; RSS MB before={before[1]} peak={peak[1]} 5s-after={after[1]}; "
          f"tab during the flood: {'ok' if tab_during else 'FAILED'}, after: {'ok' if tab_after else 'FAILED'}")


def churn(console, connections):
    churner = as_nobody(CHURNER, console.port, connections, stdout=subprocess.PIPE)
    churner.stdout.readline()
    time.sleep(1)
    links = [console.link() for _ in range(10)]
    ok = sum(console.tab(k) for k in links)
    churner.kill()
    churner.wait()
    print(f"churn {'tls' if console.tls else 'plain'} with {connections} connections: {ok} of 10 tabs got in")


def main():
    devhost, what, mode = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    console = Console(devhost, mode == "tls")
    try:
        if what == "keyless":
            keyless(console, int(sys.argv[4]) if len(sys.argv) > 4 else 7000)
        else:
            churn(console, int(sys.argv[4]) if len(sys.argv) > 4 else 200)
    finally:
        console.end()


main()
