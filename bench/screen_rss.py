#!/usr/bin/env python3
"""Resident memory of the devhost server per session, with each session's
screen full: 200x60, and its scrollback full of coloured lines as wide as
the screen.

    bench/screen_rss.py TIRN_DEVHOST [SESSIONS] [LINES]

Starts a server of its own (a private runtime directory, held by an exec of
sleep), then creates SESSIONS sessions at 200x60, has each print LINES
lines of 200 digits in one of eight colours, and reads its output through
the server (which feeds its screen) until the end marker. Prints the
server's VmRSS with the keeper alone and after the sessions, and the
difference per session. DEVHOST_SETTINGS (NAME=VALUE words) go to the
server: TIRN_DEVHOST_SCROLLBACK=off gives the same for a server without
screens.
"""

import base64
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time


class Conn:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.seq = 0

    def call(self, method, params=None):
        self.seq += 1
        req = {"type": "request", "id": f"r{self.seq}", "method": method}
        if params is not None:
            req["params"] = params
        body = json.dumps(req).encode()
        self.s.sendall(struct.pack(">I", len(body)) + body)
        while True:
            head = self._exact(4)
            msg = json.loads(self._exact(struct.unpack(">I", head)[0]))
            if msg.get("id") == f"r{self.seq}":
                if msg.get("error"):
                    raise RuntimeError(msg["error"])
                return msg.get("result")

    def _exact(self, n):
        out = b""
        while len(out) < n:
            got = self.s.recv(n - len(out))
            if not got:
                raise RuntimeError("the server went away")
            out += got
        return out


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    devhost = sys.argv[1]
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    settings = [s for s in os.environ.get("DEVHOST_SETTINGS", "").split() if s]
    with tempfile.TemporaryDirectory(prefix="tirn-screen-rss-") as d:
        run, state = os.path.join(d, "run"), os.path.join(d, "state")
        os.mkdir(run, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=run)
        base = [devhost, "--state", state, "--set", "TIRN_TERMINAL_MAX_SESSIONS=32"]
        for s in settings:
            base += ["--set", s]
        keeper = subprocess.Popen(base + ["exec", "--", "sleep", "3600"], env=env)
        sock = os.path.join(run, "tirn-devhost", "server.sock")
        for _ in range(400):
            if os.path.exists(sock):
                break
            time.sleep(0.05)
        c = Conn(sock)
        pid = c.call("devhost.info")["pid"]
        time.sleep(0.5)
        before = rss_kb(pid)
        script = f"for i in $(seq {lines}); do printf '\\033[3%dm%0200d\\033[0m\\n' $((i % 8)) $i; done; echo END-OF-LINES\r"
        for _ in range(sessions):
            sid = c.call("terminal.create", {"cols": 200, "rows": 60, "shell": "/bin/sh"})["session_id"]
            c.call("terminal.write", {"session_id": sid, "data": base64.b64encode(script.encode()).decode()})
            cursor, tail = 0, b""
            while True:
                r = c.call("terminal.read", {"session_id": sid, "cursor": cursor, "max_bytes": 1 << 20})
                data = base64.b64decode(r["data"])
                cursor = r["cursor"]
                tail = (tail + data)[-64:]
                if b"\r\nEND-OF-LINES" in tail:
                    break
                if not data:
                    time.sleep(0.01)
        time.sleep(0.5)
        after = rss_kb(pid)
        print(f"server VmRSS: {before} kB with the keeper's session, {after} kB with {sessions} more sessions "
              f"at 200x60 after {lines} lines each: {(after - before) / sessions:.0f} kB per session")
        subprocess.run(base + ["kill-server"], env=env, capture_output=True)
        keeper.wait(timeout=30)


if __name__ == "__main__":
    main()
