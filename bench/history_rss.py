#!/usr/bin/env python3
"""Resident memory of the plugin over many create/write/close cycles.

    bench/history_rss.py PLUGIN_BINARY [CYCLES]

Each cycle creates a session running /bin/cat, writes one line to it (so the
session has a history record and a file) and closes it. The plugin keeps at
most TIRN_TERMINAL_HISTORY_SESSIONS files (50); what its memory does beyond
them is the figure. Prints "rss_kb" of tirn.ping every tenth of the run.
"""

import base64
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "conformance"))
from tirnhost import Host  # noqa: E402


def main():
    binary = sys.argv[1]
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    line = base64.b64encode(b"echo hello from the cycle\n").decode()
    with tempfile.TemporaryDirectory(prefix="tirn-rss-") as state:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TIRN_STATE_DIR": state}
        with Host(binary, env, timeout=30) as h:
            h.handshake()
            print("cycles rss_kb history_files")
            for i in range(cycles + 1):
                if i % max(1, cycles // 10) == 0:
                    files = len(os.listdir(os.path.join(state, "history"))) if i else 0
                    print(i, h.result("tirn.ping")["rss_kb"], files, flush=True)
                if i == cycles:
                    break
                sid = h.result("terminal.create", {"shell": "/bin/cat"})["session_id"]
                h.result("terminal.write", {"session_id": sid, "data": line})
                h.result("terminal.close", {"session_id": sid})
            h.shutdown()


if __name__ == "__main__":
    main()
