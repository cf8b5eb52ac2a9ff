#!/usr/bin/env python3
"""clang-tidy over translation units, each one checked once per content.

./dev lint and ./dev check run this. A unit's key is a hash of exactly what
clang-tidy reads for it: the unit preprocessed by its own compile command
from compile_commands.json, run by the clang that clang-tidy is built from
(so the branches clang takes, its own headers, every header it includes,
comments kept for the NOLINT markers), that command, the .clang-tidy files
from its folder up to the source root, the versions of clang-tidy and of
that clang, and the arguments given here. A key
found clean before is not checked again, so an unchanged unit costs one
preprocessing, and a changed header re-checks exactly the units that include
it. Paths under the source root count as relative, so two clones share keys.
Only clean results are kept: one empty file per key in the cache folder,
touched on every hit; entries untouched for 30 days are removed.

Preprocessing every unit is most of what an unchanged tree costs, so beside
each clean key this clone keeps the files the unit read, with their
modification times and sizes (a "stat-" entry, keyed by the unit's path,
command and configuration). While none of them has changed, the key is
taken from there without preprocessing. An entry is only written when every
file it lists is older than the preprocessing, so an edit made meanwhile is
never taken for the text that was read (files changed in the last two
seconds get no entry yet).

usage: tidy.py --build DIR --cache DIR --jobs N --tidy PROGRAM [--arg ARG]... FILE...
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STALE_SECONDS = 30 * 24 * 3600
STAT_MARGIN_NS = 2 * 10**9


def relative(text):
    return text.replace(ROOT + "/", "./").replace(ROOT, ".")


def preprocessor(tidy):
    """The clang beside clang-tidy (clang-tidy-22 is llvm-22/bin/clang-tidy)."""
    found = shutil.which(tidy)
    clang = os.path.join(os.path.dirname(os.path.realpath(found)), "clang++") if found else ""
    return clang if os.access(clang, os.X_OK) else None


def preprocess_command(entry, clang):
    """The unit's compile command, writing its preprocessed text to stdout,
    run by `clang` when there is one, else by the compiler it names."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [clang or args[0]], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg in ("-c", "-MD", "-MMD"):
            pass
        else:
            out.append(arg)
    return out + ["-E", "-C", "-o", "-"]


def config_chain(path):
    """The text of every .clang-tidy that applies to `path`, nearest last."""
    texts, folder = [], os.path.dirname(path)
    while folder.startswith(ROOT):
        name = os.path.join(folder, ".clang-tidy")
        if os.path.exists(name):
            with open(name, "rb") as f:
                texts.append(relative(name).encode() + b"\0" + f.read())
        if folder == ROOT:
            break
        folder = os.path.dirname(folder)
    return b"\0".join(reversed(texts))


def command_text(entry):
    return entry.get("command", " ".join(entry.get("arguments", [])))


def unit_key(entry, common, clang):
    """(key, error, files read): files read as absolute paths."""
    pre = subprocess.run(preprocess_command(entry, clang), cwd=entry["directory"], capture_output=True)
    if pre.returncode != 0:
        return None, pre.stderr.decode(errors="replace"), []
    text = pre.stdout.decode(errors="surrogateescape")
    h = hashlib.sha256(common)
    for part in (relative(command_text(entry)).encode(), config_chain(entry["file"]),
                 relative(text).encode(errors="surrogateescape")):
        h.update(len(part).to_bytes(8, "little"))
        h.update(part)
    files = {os.path.normpath(os.path.join(entry["directory"], m)) for m in LINE_MARKER.findall(text)}
    return h.hexdigest(), "", sorted(f for f in files if os.path.isfile(f))


# A line marker of the preprocessed text: # 12 "path" flags.
LINE_MARKER = re.compile(r'^# \d+ "([^"<][^"]*)"', re.MULTILINE)


def stat_name(entry, common):
    """This clone's entry of the files `entry` read, keyed by what else the key holds."""
    h = hashlib.sha256(common)
    for part in (entry["file"].encode(), command_text(entry).encode(), config_chain(entry["file"])):
        h.update(len(part).to_bytes(8, "little"))
        h.update(part)
    return "stat-" + h.hexdigest()


def stats(files):
    out = []
    for f in files:
        st = os.stat(f)
        out.append([f, st.st_mtime_ns, st.st_size])
    return out


def key_from_stats(path):
    """The key a stat entry holds while every file it lists is unchanged, else None."""
    try:
        with open(path) as f:
            saved = json.load(f)
        if stats([f for f, _, _ in saved["files"]]) != saved["files"]:
            return None
    except (OSError, ValueError, KeyError, TypeError):
        return None
    os.utime(path)
    return saved["key"]


def save_stats(path, key, files, began_ns):
    try:
        now = stats(files)
    except OSError:
        return
    # File times come from a coarse clock: a margin keeps an edit made just
    # after the preprocessing began from passing for an older one.
    if any(mtime >= began_ns - STAT_MARGIN_NS for _, mtime, _ in now):
        return
    tmp = f"{path}.{os.getpid()}.{threading.get_ident()}"
    with open(tmp, "w") as f:
        json.dump({"key": key, "files": now}, f)
    os.replace(tmp, path)


NOISE = re.compile(r"^\d+ warnings? (and \d+ errors? )?generated\.$")


def check(entry, opts, common):
    """(status, text): status is "cached", "clean", or "findings"."""
    stat_path = os.path.join(opts.cache, stat_name(entry, common))
    key = key_from_stats(stat_path)
    if key and os.path.exists(os.path.join(opts.cache, key)):
        os.utime(os.path.join(opts.cache, key))
        return "cached", ""
    began = time.time_ns()
    key, err, files = unit_key(entry, common, opts.clang)
    if key is None:
        return "findings", f"{entry['file']}: cannot preprocess:\n{err}"
    mark = os.path.join(opts.cache, key)
    if os.path.exists(mark):
        os.utime(mark)
        save_stats(stat_path, key, files, began)
        return "cached", ""
    run = subprocess.run([opts.tidy, "-p", opts.build, *opts.arg, entry["file"]], capture_output=True)
    if run.returncode != 0:
        text = (run.stdout + run.stderr).decode(errors="replace")
        return "findings", "\n".join(line for line in text.splitlines() if not NOISE.match(line))
    # Kept only if nothing it read changed while it ran.
    if unit_key(entry, common, opts.clang)[0] == key:
        open(mark, "w").close()
        save_stats(stat_path, key, files, began)
    return "clean", ""


def prune(cache):
    now = time.time()
    for name in os.listdir(cache):
        path = os.path.join(cache, name)
        if now - os.path.getmtime(path) > STALE_SECONDS:
            os.remove(path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--cache", required=True)
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    p.add_argument("--tidy", required=True)
    p.add_argument("--arg", action="append", default=[])
    p.add_argument("files", nargs="*")
    opts = p.parse_args()

    with open(os.path.join(opts.build, "compile_commands.json")) as f:
        units = {os.path.realpath(e["file"]): e for e in json.load(f)}
    entries, missing = [], []
    for name in opts.files:
        entry = units.get(os.path.realpath(name))
        (entries if entry else missing).append(entry or name)
    for name in missing:
        print(f"lint: clang-tidy: {name} is in no compile command of {opts.build}", file=sys.stderr)

    opts.clang = preprocessor(opts.tidy)
    version = b"".join(subprocess.run([p, "--version"], capture_output=True, check=True).stdout
                       for p in (opts.tidy, opts.clang) if p)
    common = version + b"\0" + relative("\0".join(opts.arg)).encode()
    os.makedirs(opts.cache, exist_ok=True)
    counts = {"cached": 0, "clean": 0, "findings": 0}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for status, text in pool.map(lambda e: check(e, opts, common), entries):
            counts[status] += 1
            if text:
                print(text, flush=True)
    prune(opts.cache)
    summary = (f"{len(entries)} files, {counts['clean']} checked clean, {counts['cached']} clean before"
               f" (same content), {counts['findings']} with findings")
    if counts["findings"] or missing:
        print(f"lint: clang-tidy: {summary}: see above", file=sys.stderr)
        return 1
    print(f"lint: clang-tidy: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
