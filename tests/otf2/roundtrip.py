#!/usr/bin/env python3
"""Round trips .vsk -> OTF2 -> .vsk for every trace named on the command line.

    roundtrip.py REPORT OTF2TOOL WORKDIR TRACE.vsk...

A TRACE of the form gen:OPTIONS is made first by the generator named in GEN_TRACE, with those
options (comma-separated).

For each trace: every trace-report report of the trace read back, and of the archive read
directly, is byte for byte the one of the original (status included; the database's name in
the database message is the only difference allowed, as the names differ). When otf2-print is
installed it must read the archive, and its events must be those that the trace's records call
for (counted from the .vsk file itself).
"""
import os
import shutil
import struct
import subprocess
import sys

OPTIONS = [[], ["-t"], ["-s"], ["-p"], ["-c"], ["-b"], ["-f"], ["-s", "-B", "1"], ["-f", "-B", "2"],
           ["-f", "-B", "99"], ["-t", "-s", "-p", "-c", "-b", "-f"]]
COLLECTIVES = {5, 6, 11, 12, 13, 14}


def report(exe, cwd, name, options):
    r = subprocess.run([exe] + options + [name], cwd=cwd, capture_output=True, timeout=600)
    out = r.stdout.decode("latin-1").replace(name[:-5] + ".fdb" if name.endswith(".otf2") else
                                             name[:-4] + ".fdb", "DB")
    out = out.replace(name + ".fdb", "DB")
    return out, r.stderr.decode("latin-1").replace(name, "TRACE"), r.returncode


def expected_events(path):
    """Events the exporter writes for the records of a .vsk file, by otf2-print's names."""
    data = open(path, "rb").read()
    n = {"ENTER": 0, "MPI_SEND": 0, "MPI_RECV": 0, "MPI_ISEND": 0, "MPI_IRECV_REQUEST": 0,
         "MPI_ISEND_COMPLETE": 0, "MPI_IRECV": 0, "MPI_COLLECTIVE_BEGIN": 0, "COMM_CREATE": 0, "METRIC": 0}
    at, header = 0, False
    while at + 4 <= len(data):
        code = struct.unpack_from("<I", data, at)[0]
        if code == 64:
            n["METRIC"] += header
            at += 12
        elif code == 66:
            at += 20
        elif code == 68:
            at += 4
        elif code in (129, 130):
            kind = struct.unpack_from("<I", data, at + 8)[0]
            length = 28 if code == 129 else 44
            if code == 130 and kind & 0x20:
                length += 4 * struct.unpack_from("<I", data, at + 28)[0]
                if kind != 36:
                    n["COMM_CREATE"] += 1
            if code == 129 and kind == 32:
                header = True
            else:
                base = kind & ~0x800
                n["ENTER"] += 1
                for k, name in ((3, "MPI_SEND"), (4, "MPI_RECV"), (8, "MPI_ISEND"), (9, "MPI_IRECV_REQUEST"),
                                (24, "MPI_ISEND_COMPLETE"), (25, "MPI_IRECV")):
                    if base == k:
                        n[name] += 1
                if base in COLLECTIVES:
                    n["MPI_COLLECTIVE_BEGIN"] += 1
            at += length
        else:
            break
    n["LEAVE"] = n["ENTER"]
    n["MPI_COLLECTIVE_END"] = n["MPI_COLLECTIVE_BEGIN"]
    return n


def printed_events(anchor):
    r = subprocess.run(["otf2-print", anchor], capture_output=True, timeout=600)
    if r.returncode != 0 or r.stderr:
        return None, r.stderr.decode("latin-1")[:400]
    counts = {}
    for line in r.stdout.decode("latin-1").splitlines():
        word = line.split(" ", 1)[0]
        if word and word.isupper() and not word.startswith("==") and word not in ("ADDITIONAL", "EVENT"):
            counts[word] = counts.get(word, 0) + 1
    return counts, ""


def main():
    exe, tool, work = sys.argv[1:4]
    traces = []
    os.makedirs(work, exist_ok=True)
    for k, t in enumerate(sys.argv[4:]):
        if t.startswith("gen:"):
            base = os.path.join(work, "gen%d" % k)
            subprocess.run([os.environ["GEN_TRACE"], "-q", "-o", base] + [a for a in t[4:].split(",") if a],
                           check=True)
            t = base + ".vsk"
        traces.append(t)
    failures = []
    have_print = shutil.which("otf2-print") is not None
    if not have_print:
        print("otf2-print is not installed (package otf2-tools): its check is skipped")
    for i, trace in enumerate(traces):
        case = os.path.join(work, "case%d" % i)
        if not os.path.exists(trace):
            failures.append("%s: no such trace" % trace)
            continue
        shutil.rmtree(case, ignore_errors=True)
        for d in ("orig", "back", "arch"):
            os.makedirs(os.path.join(case, d))
        shutil.copy(trace, os.path.join(case, "orig", "t.vsk"))
        fdb = trace[:-4] + ".fdb"
        if os.path.exists(fdb):
            shutil.copy(fdb, os.path.join(case, "orig", "t.fdb"))
        orig, back, arch = (os.path.join(case, d) for d in ("orig", "back", "arch"))
        anchor = os.path.join(arch, "traces.otf2")
        r = subprocess.run([tool, os.path.join(orig, "t.vsk"), anchor], capture_output=True)
        if r.returncode != 0:
            failures.append("%s: export failed: %s" % (trace, r.stderr.decode()))
            continue
        r = subprocess.run([tool, anchor, os.path.join(back, "t.vsk")], capture_output=True)
        if r.returncode != 0:
            failures.append("%s: import failed: %s" % (trace, r.stderr.decode()))
            continue
        for options in OPTIONS:
            want = report(exe, orig, "t.vsk", options)
            for where, cwd, name in (("read back", back, "t.vsk"), ("archive", arch, "traces.otf2")):
                got = report(exe, cwd, name, options)
                if got != want:
                    failures.append("%s %s %s differs:\n--- original\n%s\n--- %s\n%s" %
                                    (trace, where, " ".join(options), want, where, got))
        if have_print:
            counts, err = printed_events(anchor)
            if counts is None:
                failures.append("%s: otf2-print failed: %s" % (trace, err))
            else:
                for name, n in expected_events(os.path.join(orig, "t.vsk")).items():
                    if counts.get(name, 0) != n:
                        failures.append("%s: otf2-print shows %d %s events, the trace calls for %d" %
                                        (trace, counts.get(name, 0), name, n))
    for f in failures:
        print("FAIL:", f[:3000])
    print("%d traces, %d failures" % (len(traces), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
