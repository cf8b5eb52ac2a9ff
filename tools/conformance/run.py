#!/usr/bin/env python3
"""Replays the conformance kit of docs/protocol.md against a plugin binary.

    tools/conformance/run.py PLUGIN_BINARY [--kit FILE] [--schema FILE] [-v]

The kit (docs/protocol-examples.json) is the reference's example conversation
as data, with the rules of its "about"; the schema (docs/protocol-schema.json)
describes the params and result of every terminal method. The runner plays
the host (tirnhost.py): a private socket, the plugin started with the kit's
environment, only the plugin's connection accepted, the hello answered. Then
it takes the steps in order. Each frame the plugin sends is one check: it
must equal the frame shown, run values aside, and a terminal method's result
must fit its schema. The exit after the closing tirn.shutdown is one more.
It prints every failure and, last, "N passed, N failed"; the exit status is
0 only when nothing failed.

Only Python's standard library is used, so a host author can read this file
as a second example of a host.
"""

import argparse
import base64
import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tirnhost import Host, HostError  # noqa: E402

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")


# ---------------------------------------------------------------- run values

class Placeholders:
    """Replaces the values a run decides by tokens, numbered per side."""

    def __init__(self, run_values):
        self.kinds = run_values
        self.pattern = re.compile("|".join(k["pattern"] for k in run_values))
        self.seen = {"doc": {}, "real": {}}        # side -> kind -> value -> n
        self.value_of = {"doc": {}, "real": {}}    # side -> token -> value

    def _replace(self, text, fn):
        out, last = [], 0
        for m in self.pattern.finditer(text):
            g = next(i for i in range(1, len(self.kinds) + 1) if m.group(i) is not None)
            kind, value = self.kinds[g - 1], m.group(g)
            if kind["length"] and len(value) != kind["length"]:
                continue
            out.append(text[last:m.start(g)])
            out.append(fn(kind, value))
            last = m.end(g)
        out.append(text[last:])
        return "".join(out)

    def tokenize(self, text, side):
        def token(kind, value):
            if not kind["numbered"]:
                return "<%s>" % kind["kind"]
            numbers = self.seen[side].setdefault(kind["kind"], {})
            if value not in numbers:
                numbers[value] = len(numbers) + 1
                self.value_of[side]["<%s#%d>" % (kind["kind"], numbers[value])] = value
            return "<%s#%d>" % (kind["kind"], numbers[value])
        return self._replace(text, token)

    def substitute(self, text):
        """The documented text with the real value for each documented one seen."""
        def real(kind, value):
            n = self.seen["doc"].get(kind["kind"], {}).get(value)
            if n is None:
                return value
            return self.value_of["real"].get("<%s#%d>" % (kind["kind"], n), value)
        return self._replace(text, real)


# ---------------------------------------------------------------- schema

def schema_faults(value, schema, where="result"):
    """What in `value` does not fit `schema` (the keywords the kit uses)."""
    kind = schema.get("type")
    checks = {
        "object": lambda v: isinstance(v, dict),
        "array": lambda v: isinstance(v, list),
        "string": lambda v: isinstance(v, str),
        "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
        "boolean": lambda v: isinstance(v, bool),
    }
    if kind and not checks[kind](value):
        return ["%s: not %s" % (where, kind)]
    faults = []
    if "minimum" in schema and value < schema["minimum"]:
        faults.append("%s: below %s" % (where, schema["minimum"]))
    if schema.get("contentEncoding") == "base64":
        try:
            base64.b64decode(value, validate=True)
        except ValueError:
            faults.append("%s: not base64" % where)
    if kind == "object":
        props = schema.get("properties", {})
        faults += ["%s: no %s" % (where, k) for k in schema.get("required", []) if k not in value]
        if schema.get("additionalProperties") is False:
            faults += ["%s: unexpected %s" % (where, k) for k in value if k not in props]
        for k, v in value.items():
            if k in props:
                faults += schema_faults(v, props[k], "%s.%s" % (where, k))
    if kind == "array":
        for i, item in enumerate(value):
            faults += schema_faults(item, schema.get("items", {}), "%s[%d]" % (where, i))
    return faults


# ---------------------------------------------------------------- the replay

def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def shell_ended(pid):
    """Gone, or a zombie: its terminal is closed either way."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def poll(cond, limit=10.0):
    deadline = time.monotonic() + limit
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


class Run:
    def __init__(self, binary, kit, schema, verbose):
        self.kit, self.defs, self.verbose = kit, schema["$defs"], verbose
        self.values = Placeholders(kit["run_values"])
        self.passed = self.failed = 0
        self.shells = {}      # real session id -> the pid its create answered
        self.pending = None   # the joined answer of an awaited read
        self.last_request = None
        self.state = tempfile.TemporaryDirectory(prefix="tirn-conformance-")
        env = {"TIRN_STATE_DIR": self.state.name}
        self.host = Host(binary, env)

    def check(self, ok, line, what):
        if ok:
            self.passed += 1
            if self.verbose:
                print("ok   line %d" % line)
        else:
            self.failed += 1
            print("FAIL line %d: %s" % (line, what))

    def send_step(self, step, frame):
        req = json.loads(frame)
        self.last_request = req
        params = req.get("params") or {}
        if step.get("await") == "exit":
            pid = self.shells.get(params.get("session_id"))
            if pid is None or not poll(lambda: shell_ended(pid)):
                raise HostError("the shell of %s never ended" % params.get("session_id"))
        if step.get("await") == "output":
            self.pending = self.read_until(frame, self.shown_cursor)
            return
        self.host.send_raw(frame.encode())

    def read_until(self, frame, cursor):
        """A live read sent until it took the output up to `cursor`, joined."""
        data, count, last = b"", 0, None
        deadline = time.monotonic() + 10
        while True:
            self.host.send_raw(frame.encode())
            last = self.host.read_raw().decode()
            result = json.loads(last).get("result")
            if not isinstance(result, dict):
                return last
            data += base64.b64decode(result["data"])
            count += result["bytes"]
            if result["cursor"] >= cursor or time.monotonic() > deadline:
                break
            time.sleep(0.005)
        resp = json.loads(last)
        resp["result"] = dict(result, data=base64.b64encode(data).decode(), bytes=count)
        return compact(resp)

    def expect_step(self, step):
        got = self.pending if self.pending is not None else self.host.read_raw().decode()
        self.pending = None
        same = self.values.tokenize(got, "real") == self.values.tokenize(step["frame"], "doc")
        faults = [] if same else ["the plugin sent\n  %s\nthe reference shows\n  %s" % (got, step["frame"])]
        answer = json.loads(got)
        method = (self.last_request or {}).get("method", "")
        verb = method.split(".", 1)[1] if method.startswith("terminal.") else ""
        # A request that succeeded had params that fit, and its result must.
        if verb + ".result" in self.defs and "result" in answer:
            faults += schema_faults(answer["result"], self.defs[verb + ".result"])
            if self.last_request.get("params") is not None:
                faults += schema_faults(self.last_request["params"], self.defs[verb + ".params"], "params")
            if verb == "create":
                self.shells[answer["result"]["session_id"]] = answer["result"]["pid"]
        self.check(not faults, step["line"], "\n".join(faults))

    def run(self):
        steps = self.kit["steps"]
        try:
            self.host.accept()
            for i, step in enumerate(steps):
                if step["from"] == "plugin":
                    self.expect_step(step)
                    continue
                frame = self.values.substitute(step["frame"])
                if step.get("await") == "output":
                    self.shown_cursor = json.loads(steps[i + 1]["frame"])["result"]["cursor"]
                self.send_step(step, frame)
            status = self.host.proc.wait(self.host.timeout)
            self.check(status == 0, steps[-1]["line"], "the plugin exited with status %s" % status)
        except (HostError, OSError, ValueError, KeyError) as e:
            left = sum(1 for s in steps if s["from"] == "plugin") + 1 - self.passed - self.failed
            self.failed += left
            print("FAIL: the conversation broke off (%s); %d checks not made" % (e, left))
            print(self.host.stderr_text(), end="")
        finally:
            self.host.close()
            self.state.cleanup()
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 0 if self.failed == 0 else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("plugin")
    ap.add_argument("--kit", default=os.path.join(DOCS, "protocol-examples.json"))
    ap.add_argument("--schema", default=os.path.join(DOCS, "protocol-schema.json"))
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    with open(args.kit) as f:
        kit = json.load(f)
    with open(args.schema) as f:
        schema = json.load(f)
    return Run(args.plugin, kit, schema, args.verbose).run()


if __name__ == "__main__":
    sys.exit(main())
