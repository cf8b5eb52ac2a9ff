#!/usr/bin/python3
"""Another user's flood of idle connections against a web console, measured.

    flood.py DEVHOST [SECONDS]

Starts `DEVHOST web` with a server of its own (fresh state and runtime
directories), sets the server's descriptor limit to 1024 (prlimit), and
has the user nobody (setpriv, as root) hold 1,100 idle TCP connections to
the console's port for SECONDS (15 by default). Meanwhile it measures, as
the owner: the server's descriptors, how long `ls` takes, how long the
console takes to answer a page request, and at the end the size of
server.log. Prints one line of figures. A measurement, not a test.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from devhost_procs import server_pid

FLOODER = r"""
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(1100):
    try:
        held.append(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5))
    except OSError:
        pass
print(len(held), flush=True)
time.sleep(float(sys.argv[2]))
"""


def timed(fn):
    start = time.monotonic()
    ok = fn()
    return time.monotonic() - start, ok


def main():
    devhost = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 15
    state = tempfile.mkdtemp(prefix="tirn-flood-")
    run = tempfile.mkdtemp(prefix="tirn-flood-run-")
    env = dict(os.environ, XDG_RUNTIME_DIR=run)
    web = subprocess.Popen([devhost, "--state", state, "web"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    url = web.stdout.readline().decode().strip()
    port = int(re.search(r":(\d+)/", url).group(1))
    page = url if "token=" in url else url.split("#")[0]
    pid = server_pid(state)
    subprocess.run(["prlimit", f"--pid={pid}", "--nofile=1024:1024"], check=True)
    fds_before = len(os.listdir(f"/proc/{pid}/fd"))
    flooder = subprocess.Popen(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3", "-c", FLOODER, str(port), str(seconds)],
        stdout=subprocess.PIPE, cwd="/")
    connected = int(flooder.stdout.readline() or 0)
    time.sleep(2)  # the flood settles; this is a measurement, not a test

    def ls():
        return subprocess.run([devhost, "ls"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=60).returncode == 0

    def get():
        try:
            return urllib.request.urlopen(page, timeout=30).status == 200
        except Exception:
            return False

    fds_during = len(os.listdir(f"/proc/{pid}/fd"))
    ls_times = [timed(ls) for _ in range(3)]
    page_times = [timed(get) for _ in range(3)]
    flooder.wait()
    log = os.path.getsize(os.path.join(state, "server.log"))
    web.terminate()
    web.wait()
    subprocess.run([devhost, "kill-server"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(state, ignore_errors=True)
    shutil.rmtree(run, ignore_errors=True)
    fmt = lambda ts: " ".join(f"{t:.3f}s{'' if ok else '(failed)'}" for t, ok in ts)
    print(f"flood connected={connected} server descriptors before={fds_before} during={fds_during} "
          f"ls: {fmt(ls_times)}  page: {fmt(page_times)}  server.log after {seconds:.0f} s: {log} bytes")


main()
