"""A host for tirn-terminal in Python's standard library alone.

It does what docs/protocol.md asks of a host, in that order: make a private
directory, listen on a Unix-domain socket in it, start the plugin with
TIRN_PLUGIN_SOCK naming the socket, accept only the plugin's own connection
(SO_PEERCRED names the pid it started), stop listening at once, and answer
the plugin's tirn.hello. Afterwards call() sends one request and reads its
one response; frames are a 4-byte big-endian length and a JSON payload.

    with Host("build/release/tirn-terminal", {"TIRN_STATE_DIR": d}) as h:
        hello = h.handshake()
        h.call("tirn.ping")
"""

import json
import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time

MAX_FRAME = 8 * 1024 * 1024


class HostError(Exception):
    pass


class Host:
    def __init__(self, binary, env=None, timeout=10.0):
        self.timeout = timeout
        self.dir = tempfile.mkdtemp(prefix="tirn-pyhost-")
        os.chmod(self.dir, 0o700)
        self.sock_path = os.path.join(self.dir, "plugin.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.sock_path)
        self.listener.listen(4)
        full_env = dict(env or {})
        full_env["TIRN_PLUGIN_SOCK"] = self.sock_path
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+b")
        self.proc = subprocess.Popen([binary], env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr, close_fds=True)
        self.conn = None
        self.seq = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None
        self.stop_listening()
        if self.proc.poll() is None:
            try:
                self.proc.wait(self.timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop_listening(self):
        if self.listener is not None:
            self.listener.close()
            self.listener = None
            try:
                os.unlink(self.sock_path)
            except FileNotFoundError:
                pass

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # ---- connection

    def accept(self):
        """The plugin's connection; any other dialler is refused."""
        deadline = time.monotonic() + self.timeout
        while self.conn is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise HostError("no connection from the plugin")
            if self.proc.poll() is not None:
                raise HostError("plugin exited before connecting: %s" % self.stderr_text())
            ready, _, _ = select.select([self.listener], [], [], min(left, 0.05))
            if not ready:
                continue
            conn, _ = self.listener.accept()
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            pid, _, _ = struct.unpack("3i", creds)
            if pid != self.proc.pid:
                conn.close()
                continue
            self.conn = conn
        self.conn.settimeout(self.timeout)
        # Every shell inherits TIRN_PLUGIN_SOCK: nobody else may dial in.
        self.stop_listening()

    def handshake(self):
        self.accept()
        hello = self.read()
        if hello.get("type") != "request" or hello.get("method") != "tirn.hello":
            raise HostError("the first frame is not the hello: %r" % hello)
        answer = {"type": "response", "id": hello["id"], "req_id": hello.get("req_id", ""),
                  "result": {"ok": True, "protocol": "tirn.plugin.v1"}}
        self.send(answer)
        return hello

    # ---- frames

    def send_raw(self, payload):
        """Sends one frame holding these bytes."""
        self.conn.sendall(struct.pack(">I", len(payload)) + payload)

    def send(self, envelope):
        self.send_raw(json.dumps(envelope, ensure_ascii=False, separators=(",", ":")).encode())

    def read_raw(self):
        """The payload of the next frame, as bytes."""
        header = self._read_exactly(4)
        (n,) = struct.unpack(">I", header)
        if n < 2 or n > MAX_FRAME:
            raise HostError("bad frame length %d" % n)
        return self._read_exactly(n)

    def read(self):
        return json.loads(self.read_raw())

    def _read_exactly(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.conn.recv(n - len(buf))
            if not chunk:
                raise HostError("the plugin closed the connection: %s" % self.stderr_text())
            buf += chunk
        return buf

    def call(self, method, params=None):
        """The response to one request with a fresh id."""
        self.seq += 1
        req = {"type": "request", "id": "py-%d" % self.seq, "method": method}
        if params is not None:
            req["params"] = params
        self.send(req)
        resp = self.read()
        if resp.get("id") != req["id"]:
            raise HostError("response %r does not answer %r" % (resp, req["id"]))
        return resp

    def result(self, method, params=None):
        resp = self.call(method, params)
        if "error" in resp:
            raise HostError("%s failed: %r" % (method, resp["error"]))
        return resp["result"]

    def shutdown(self):
        """tirn.shutdown, then the plugin's exit status."""
        self.call("tirn.shutdown")
        return self.proc.wait(self.timeout)
