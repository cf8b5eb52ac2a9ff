"""What the web measurements look up about a running tirn-devhost server."""
import os


def server_pid(state):
    """The pid of the server whose state directory is `state`; 0 if none."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if b"server" in argv and state.encode() in argv:
            return int(pid)
    return 0
