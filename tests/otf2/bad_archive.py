#!/usr/bin/env python3
"""Broken OTF2 archives: trace-report says what is wrong in one line and ends with the loader's
failure status (1); no input crashes it or makes it hang.

    bad_archive.py REPORT OTF2TOOL WORKDIR TRACE.vsk

The archive of TRACE is broken in the ways that happen to archives (a definition file missing,
an event file cut or missing, the anchor missing), then mutated at random (the library reads
only files, so a mutation test stands in for a fuzz target's seed set).
"""
import os
import random
import shutil
import subprocess
import sys


def report(exe, anchor):
    try:
        r = subprocess.run([exe, "-t", "-s", anchor], capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    return r.returncode, r.stderr.decode("latin-1")


def main():
    exe, tool, work, trace = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    good = os.path.join(work, "good")
    subprocess.run([tool, trace, os.path.join(good, "traces.otf2")], check=True)
    failures = []

    def broken(name, change, message):
        d = os.path.join(work, name)
        shutil.copytree(good, d)
        change(d)
        anchor = os.path.join(d, "traces.otf2")
        rc, err = report(exe, anchor)
        lines = err.splitlines()
        if rc != 1 or not lines or message not in lines[0] or lines[-1] != "Can't open file " + anchor:
            failures.append("%s: status %s, messages %r" % (name, rc, err))

    def cut(path, keep):
        with open(path, "r+b") as f:
            f.truncate(int(os.path.getsize(path) * keep))

    broken("definitions missing", lambda d: os.remove(os.path.join(d, "traces.def")),
           "OTF2 import: cannot read the definitions of")
    broken("event file cut", lambda d: cut(os.path.join(d, "traces", "1.evt"), 0.5),
           "OTF2 import: cannot read the events of rank")
    broken("event file empty", lambda d: cut(os.path.join(d, "traces", "2.evt"), 0),
           "OTF2 import: cannot read the events of rank")
    broken("event file missing", lambda d: os.remove(os.path.join(d, "traces", "0.evt")),
           "OTF2 import: cannot read the events of rank")
    broken("definitions cut", lambda d: cut(os.path.join(d, "traces.def"), 0.6),
           "OTF2 import: cannot read the definitions of")
    broken("anchor missing", lambda d: os.remove(os.path.join(d, "traces.otf2")),
           "OTF2 import: ")

    # Random damage: any status the program can end with, never a signal or a hang, and a
    # failure always says why.
    files = [os.path.join(dp, f) for dp, _, fs in os.walk(good) for f in fs]
    rng = random.Random(11)
    for k in range(80):
        d = os.path.join(work, "mutant")
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(good, d)
        victim = os.path.join(d, os.path.relpath(rng.choice(files), good))
        data = bytearray(open(victim, "rb").read())
        if data and rng.random() < 0.8:
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        else:
            data = data[:rng.randrange(len(data) + 1)]
        open(victim, "wb").write(data)
        rc, err = report(exe, os.path.join(d, "traces.otf2"))
        if rc not in (0, 1, 3) or (rc == 1 and not err):
            failures.append("mutant %d of %s: status %s, messages %r" % (k, os.path.relpath(victim, d), rc, err[:300]))
    for f in failures:
        print("FAIL:", f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
