#!/usr/bin/python3
"""The echo of one key over a peer's WebSocket alone, without a browser:
the server's own share of keystroke to screen. A tornado WebSocket client
(tornado comes with python3-terminado) types "x" at a bash prompt and waits
for its echo, then a Backspace and its echo, N times.

    socket_echo.py tirn|terminado URL N    prints "median p90" in ms
"""
import asyncio
import json
import sys
import time
from urllib.parse import urlsplit

from tornado.httpclient import HTTPRequest
from tornado.websocket import websocket_connect


class Tirn:
    """tirn-devhost web: JSON up, output in binary messages after an
    8-byte stream position."""

    async def open(self, url):
        u = urlsplit(url)
        # The URL's one-time key, offered as the page offers it; the
        # first message is the tab's secret.
        req = HTTPRequest(f"ws://{u.netloc}/ws", headers={"Origin": f"http://{u.netloc}"})
        self.ws = await websocket_connect(req, subprotocols=["tirn.console", f"tirn.link.{u.fragment}"])
        await self.ws.read_message()
        self.ws.write_message(json.dumps({"type": "hello", "cols": 80, "rows": 24}))

    def type(self, text):
        self.ws.write_message(json.dumps({"type": "input", "data": text}))

    async def output(self):
        while True:
            m = await self.ws.read_message()
            if isinstance(m, bytes):
                return m[8:].decode("utf-8", "replace")


class Terminado:
    """terminado: JSON arrays both ways."""

    async def open(self, url):
        u = urlsplit(url)
        req = HTTPRequest(f"ws://{u.netloc}/websocket", headers={"Origin": f"http://{u.netloc}"})
        self.ws = await websocket_connect(req)

    def type(self, text):
        self.ws.write_message(json.dumps(["stdin", text]))

    async def output(self):
        while True:
            m = json.loads(await self.ws.read_message())
            if m[0] == "stdout":
                return m[1]


async def until(peer, want):
    seen = ""
    while want not in seen:
        seen += await peer.output()


async def measure(peer, url, n):
    await peer.open(url)
    peer.type("echo rea''dy\r")
    await until(peer, "ready\r\n")
    times = []
    for _ in range(n):
        start = time.perf_counter()
        peer.type("x")
        await until(peer, "x")
        times.append((time.perf_counter() - start) * 1000)
        peer.type("\x7f")
        await until(peer, "\b")
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.9))]


def main():
    kind, url, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    peer = Tirn() if kind == "tirn" else Terminado()
    median, p90 = asyncio.run(measure(peer, url, n))
    print(f"{median:.3f} {p90:.3f}")


if __name__ == "__main__":
    main()
