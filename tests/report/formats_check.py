#!/usr/bin/env python3
"""The machine-readable outputs of trace-report against its text output on the same traces.

Runs trace-report with every report and --compare in text, csv and json on generated traces
with planted faults, reads the figures out of each output and requires them to be the same:
the text tables against the JSON document, the CSV blocks against the JSON document cell by
cell, and the JSON document against docs/report-schema.json.

usage: formats_check.py TRACE_REPORT GEN_TRACE SCHEMA SCRATCH_DIR
Exit status 0: all agree; 1: a difference (printed); 77: python3-jsonschema is missing.
"""
import csv
import io
import json
import os
import re
import subprocess
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed")
    sys.exit(77)

REPORT, GEN, SCHEMA, SCRATCH = sys.argv[1:5]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def run(args, status=0):
    p = subprocess.run([REPORT] + args, capture_output=True)
    check(p.returncode == status, f"{args}: status {p.returncode}, expected {status}: {p.stderr!r}")
    return p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


def pct(fraction):
    """A fraction as the text prints its percentage."""
    return "-" if fraction is None else f"{fraction * 100:.2f}"


def num(v):
    return "-" if v is None else str(v)


# ---- the text output, table by table ------------------------------------------------------

def text_tables(text):
    lines = text.split("\n")
    t = {"findings": [], "timing": [], "send_recv": [], "processes": [], "counters": [], "sections": [],
         "functions": [], "compare_totals": [], "compare_largest": [], "compare_ranks": [], "compare_kinds": []}
    i = 0
    # Findings come first, up to the first report's title.
    while i < len(lines) and lines[i] not in ("Timing table",) and not lines[i].startswith("Send/Reciev table"):
        line = lines[i]
        m = re.fullmatch(r"Function (.*) was termitated for idle", line)
        if m:
            rank = int(lines[i + 1].split()[-1])
            loc = lines[i + 2][len("\tLocation     "):]
            f, _, ln = loc.rpartition(":")
            t["findings"].append(("terminations", "cut_off_call", rank, m.group(1), f, int(ln), None, None, None))
            i += 3
            continue
        m = re.fullmatch(r"In process with rank (-?\d+) new communicator was created \((\d+)\) at (.*):(\d+), "
                         r"but it was not destroyed", line)
        if m:
            t["findings"].append(("communicators", "open_communicator", int(m.group(1)), None, m.group(3),
                                  int(m.group(4)), int(m.group(2)), None, None))
        m = re.fullmatch(r"Number of sent messages not equal to number of reciev one \((-?\d+) to (-?\d+)\)", line)
        if m:
            t["findings"].append(("send_recv", "unequal_counts", None, None, None, None, None, int(m.group(1)),
                                  int(m.group(2))))
        m = re.fullmatch(r"Process rank (-?\d+) has no functions", line)
        if m:
            t["findings"].append(("terminations", "process_without_calls", int(m.group(1))) + (None,) * 6)
        i += 1
    section = None
    while i < len(lines):
        line = lines[i]
        if line == "Timing table":
            section, i = "timing", i + 3
            continue
        if line.startswith("Send/Reciev table"):
            section, i = "send_recv", i + 3
            continue
        if line == "Process locateion table":
            section, i = "processes", i + 3
            continue
        if line == "Count table ":
            section, i = "counters", i + 3
            continue
        if line == "Valide section(s):":
            section, i = "sections", i + 1
            continue
        if line.startswith("Function stats. Section"):
            section, i, rank = "functions", i + 1, None
            continue
        if line.startswith("Comparison with base run"):
            section, i = "compare_totals", i + 2
            continue
        if line in ("Largest changes", "Ranks", "Kinds"):
            section = {"Largest changes": "compare_largest", "Ranks": "compare_ranks", "Kinds": "compare_kinds"}[line]
            i += 2
            continue
        if line == "":
            if section != "functions":
                section = None
            i += 1
            continue
        cells = [c.strip() for c in line.split("|")]
        if section == "timing":
            t["timing"].append(tuple(cells[:10]))
        elif section == "send_recv":
            rank = int(cells[0])
            for peer, cell in enumerate(cells[1:-1]):
                s, r = (x.strip() for x in cell.split("/"))
                t["send_recv"].append((rank, peer, s, r))
        elif section == "processes":
            t["processes"].append((int(cells[0]), int(cells[1]), cells[2]))
        elif section == "counters":
            m = re.fullmatch(r" *(\d+)\| *(-?\d+)\| (.*):(\d+)", line)
            t["counters"].append((int(m.group(1)), int(m.group(2)), m.group(3), int(m.group(4))))
        elif section == "sections":
            n, name = line.split("\t", 1)
            t["sections"].append((int(n), name))
        elif section == "functions":
            m = re.fullmatch(r"Process rank (\d+)", line)
            if m:
                rank = int(m.group(1))
            else:
                count, name = line.strip().split(" ", 1)
                t["functions"].append((rank, name, int(count)))
        elif section and section.startswith("compare_"):
            t[section].append(tuple(cells[:-1]))
        i += 1
    return t


def json_as_text(doc):
    """The JSON document's figures in the form the text shows them."""
    tab = doc["tables"]
    t = {k: [] for k in text_tables("")}
    t["findings"] = [tuple(r.values()) for r in tab["findings"]["rows"]]
    for r in tab.get("timing", {"rows": []})["rows"]:
        row = [str(r["rank"]), num(r["time_us"])]
        for k in ("init", "fin", "send", "recv"):
            row += [num(r[k + "_us"]), pct(r[k + "_fraction"]) if r["time_us"] is not None else "-"]
        t["timing"].append(tuple(row))
    t["timing"].sort(key=lambda row: -int(row[0]))  # the text lists the highest rank first
    for r in tab.get("send_recv", {"rows": []})["rows"]:
        t["send_recv"].append((r["rank"], r["peer"], num(r["sent"]), num(r["received"])))
    t["processes"] = [tuple(r.values()) for r in tab.get("processes", {"rows": []})["rows"]]
    t["counters"] = [tuple(r.values()) for r in tab.get("counters", {"rows": []})["rows"]]
    t["sections"] = [tuple(r.values()) for r in tab.get("sections", {"rows": []})["rows"]]
    t["functions"] = [(r["rank"], r["name"], r["calls"]) for r in tab.get("functions", {"rows": []})["rows"]]

    def four(r, p, unit=""):
        b, v = r["base_" + p + unit], r[p + unit]
        return [num(b), num(v), num(r[p + "_difference" + unit]), pct(r[p + "_change"])]

    if "compare_totals" in tab:
        names = {"run_time_us": "Run time [us]", "mpi_time_us": "MPI time [us]", "calls": "Calls",
                 "messages": "Messages"}
        for r in tab["compare_totals"]["rows"]:
            t["compare_totals"].append((names[r["figure"]], num(r["base"]), num(r["value"]), num(r["difference"]),
                                        pct(r["change"])))
        for r in tab["compare_largest"]["rows"]:
            fig = "MPI time [us]" if r["figure"] == "mpi_time_us" else "Time [us]"
            t["compare_largest"].append((r["name"], fig, num(r["base"]), num(r["value"]), num(r["difference"]),
                                         pct(r["change"])))
        for r in tab["compare_ranks"]["rows"]:
            t["compare_ranks"].append(tuple([str(r["rank"])] + four(r, "time", "_us") + four(r, "mpi_time", "_us")
                                            + four(r, "calls") + four(r, "messages")))
        for r in tab["compare_kinds"]["rows"]:
            t["compare_kinds"].append(tuple([r["name"]] + four(r, "time", "_us") + four(r, "calls") + four(r, "messages")))
    return t


def csv_blocks(text):
    blocks = {}
    for chunk in text.split("\n\n"):
        records = list(csv.reader(io.StringIO(chunk)))
        if not records:
            continue
        head, columns, rows = records[0], records[1], records[2:]
        params = dict(p.split("=", 1) for p in head[1:])
        blocks[head[0]] = (params, columns, rows)
    return blocks


def csv_field(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


def compare_all(args, label):
    text, _ = run(args)
    js, _ = run(["--format", "json"] + args)
    cs, _ = run(["--format", "csv"] + args)
    doc = json.loads(js)
    schema = json.load(open(SCHEMA))
    try:
        jsonschema.validate(doc, schema, cls=jsonschema.Draft202012Validator)
    except jsonschema.ValidationError as e:
        check(False, f"{label}: schema: {e.message} at {list(e.absolute_path)}")
    want, got = text_tables(text), json_as_text(doc)
    for name in want:
        if check(want[name] == got[name], f"{label}: table {name} differs between text and json"):
            continue
        for a, b in zip(want[name], got[name]):
            if a != b:
                print(f"  first difference in {name}: text {a} json {b}")
                break
        print(f"  rows: text {len(want[name])} json {len(got[name])}")
    blocks = csv_blocks(cs)
    check(list(blocks) == list(doc["tables"]), f"{label}: csv tables {list(blocks)} json {list(doc['tables'])}")
    for name, table in doc["tables"].items():
        if name not in blocks:
            continue
        params, columns, rows = blocks[name]
        jparams = {k: csv_field(v) for k, v in table.items() if k != "rows"}
        check(params == jparams, f"{label}: csv parameters of {name}: {params} json {jparams}")
        jrows = table["rows"]
        check(columns == (list(jrows[0]) if jrows else columns), f"{label}: csv columns of {name}")
        for r, jr in zip(rows, jrows):
            conv = [csv_field(v) for v in jr.values()]
            floats = [isinstance(v, float) for v in jr.values()]
            same = len(r) == len(conv) and all(
                (float(a) == float(b)) if f and a and b else a == b for a, b, f in zip(r, conv, floats))
            if not check(same, f"{label}: csv row of {name}: {r} json {conv}"):
                break
        check(len(rows) == len(jrows), f"{label}: csv rows of {name}: {len(rows)} json {len(jrows)}")
    return doc


os.makedirs(SCRATCH, exist_ok=True)
a, b = os.path.join(SCRATCH, "run"), os.path.join(SCRATCH, "base")
# Small chunks: each rank's records stand in many pieces behind repeated headers.
subprocess.run([GEN, "-q", "-n", "12", "-m", "3", "-r", "6000", "-s", "3", "--leak-comm", "--drop-recv",
                "--unfinished", "--chunk", "16K", "-o", a], check=True)
subprocess.run([GEN, "-q", "-n", "10", "-m", "2", "-r", "5000", "-s", "4", "-o", b], check=True)
everything = ["-t", "-s", "-p", "-c", "-b", "-f", "--compare", b + ".vsk"]
doc = compare_all(everything + [a + ".vsk"], "whole run")
check(len(doc["tables"]["findings"]["rows"]) >= 3, "the planted faults give findings")
# The comparison's calls per rank are the calls that -f counts; ranks and kinds add up alike.
tab = doc["tables"]
per_rank = {}
for r in tab["functions"]["rows"]:
    per_rank[r["rank"]] = per_rank.get(r["rank"], 0) + r["calls"]
ranks = tab["compare_ranks"]["rows"]
check(all(r["calls"] == per_rank.get(r["rank"], 0) for r in ranks), "compare calls per rank against -f")
kinds = tab["compare_kinds"]["rows"]
check(sum(r["calls"] or 0 for r in ranks) == sum(r["calls"] or 0 for r in kinds), "calls of ranks and kinds")
check(sum(r["mpi_time_us"] or 0 for r in ranks) == sum(r["time_us"] or 0 for r in kinds), "MPI time of ranks and kinds")
# Calls that carry messages: every send and receive, no wait.
by_name = {r["name"]: r for r in kinds}
check(by_name["MPI_Send"]["messages"] == by_name["MPI_Send"]["calls"] > 0, "messages of MPI_Send")
check(by_name["MPI_Bcast"]["messages"] == by_name["MPI_Bcast"]["calls"] > 0, "messages of MPI_Bcast")
check(all(r["messages"] == 0 for r in kinds if "Wait" in r["name"] or r["name"] == "MPI_Init"), "waits carry none")
sections = [r["section"] for r in doc["tables"]["sections"]["rows"] if r["section"] != 0]
check(sections, "the generated trace has sections")
if sections:
    compare_all(everything + ["-B", str(sections[-1]), a + ".vsk"], f"section {sections[-1]}")
# A matrix large enough to be rendered in blocks on several threads.
wide = os.path.join(SCRATCH, "wide")
subprocess.run([GEN, "-q", "-n", "80", "-m", "4", "-r", "20000", "-s", "5", "-o", wide], check=True)
compare_all(["-t", "-s", wide + ".vsk"], "80 ranks")
# An absent section: the same error, the list of sections in a complete document, status 2.
js, err = run(["-t", "-s", "-B", "999", "--format", "json", a + ".vsk"], status=2)
check(err == "Error: Section number 999 is absent\n", f"absent section: {err!r}")
check(list(json.loads(js)["tables"]) == ["findings", "timing", "sections"], "absent section: tables")

# A base run through a pipe cannot be read twice: an error, not figures of nothing.
p = subprocess.run([REPORT, "--compare", "/dev/stdin", a + ".vsk"], input=open(b + ".vsk", "rb").read(),
                   capture_output=True)
check(p.returncode == 1 and p.stdout == b"" and b"must be a regular file" in p.stderr,
      f"--compare from a pipe: status {p.returncode}, {p.stderr!r}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
