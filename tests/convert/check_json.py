#!/usr/bin/env python3
"""Checks a trace-convert JSON export: it parses (a .gz file as one gzip member), "displayTimeUnit"
comes first, every "s" flow event has exactly one "f" (with "bp":"e") of the same id and the
other way round, and every flow event stands at the start of a call of its category, process
and thread. Prints one line per "X" event on a rank's thread, "tid ts dur name", sorted, for
the caller to compare with the trace's calls; exits 1 with a message on the first fault."""
import json
import sys
import zlib


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".gz"):
        # One gzip member that ends where the file ends.
        z = zlib.decompressobj(wbits=31)
        data = z.decompress(data) + z.flush()
        if not z.eof or z.unused_data:
            sys.exit("not a single complete gzip member")
    text = data.decode("utf-8")
    keys = list(json.loads(text, object_pairs_hook=lambda pairs: [k for k, _ in pairs]))
    if not keys or keys[0] != "displayTimeUnit":
        sys.exit("displayTimeUnit is not the first key: %s" % keys)
    events = json.loads(text)["traceEvents"]
    starts, finishes = {}, {}
    lines = []
    for e in events:
        ph = e.get("ph")
        if ph == "s":
            if e["id"] in starts:
                sys.exit("flow id %s starts twice" % e["id"])
            starts[e["id"]] = e
        elif ph == "f":
            if e.get("bp") != "e":
                sys.exit("flow end without bp e: %s" % e)
            if e["id"] in finishes:
                sys.exit("flow id %s ends twice" % e["id"])
            finishes[e["id"]] = e
        elif ph == "X":
            if e["dur"] < 0:
                sys.exit("negative duration: %s" % e)
            if e["tid"] < 1000000000:
                for key in ("peer", "tag", "communicator", "size", "location", "section"):
                    if key not in e["args"]:
                        sys.exit("call without %s: %s" % (key, e))
                lines.append("%d %d %d %s" % (e["tid"], e["ts"], e["dur"], e["name"]))
        elif ph not in ("M", "C"):
            sys.exit("unexpected event: %s" % e)
    if set(starts) != set(finishes):
        sys.exit("%d flow starts against %d flow ends" % (len(starts), len(finishes)))
    # Every flow event binds to a call: one of the same category, process, thread and time.
    slices = {(e.get("cat"), e["pid"], e["tid"], e["ts"]) for e in events if e.get("ph") == "X"}
    for e in list(starts.values()) + list(finishes.values()):
        if (e.get("cat"), e["pid"], e["tid"], e["ts"]) not in slices:
            sys.exit("flow event without its call: %s" % e)
    for line in sorted(lines):
        print(line)
    print("flows %d" % len(starts))


if __name__ == "__main__":
    main(sys.argv[1])
