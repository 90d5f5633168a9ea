#!/usr/bin/python3
"""Writes, with the python3-otf2 bindings, an OTF2 archive of the kind an MPI tracer of the
field writes (nothing of our exporter: no vsk attributes or properties), opens it with
trace-report and checks what the import must give.

    foreign_archive.py REPORT WORKDIR

The job: 4 ranks on two nodes (one named by a plain host name, one with an IPv4 address
property), each rank with MPI_Init, a user function "main" around everything, a program phase
"solve phase" around the exchange, an MPI_Isend/MPI_Irecv ring completed by one MPI_Waitall,
a blocking MPI_Send/MPI_Recv between pairs, an MPI_Bcast from rank 0, an MPI_Allreduce (no kind
of the catalogue), an MPI_Comm_split into even and odd ranks (no CommCreate event, as tracers
of that kind write it) and an MPI_Reduce on the new communicator, a hardware counter and
MPI_Finalize. Rank 0 has an OpenMP worker thread whose events have no counterpart.
A second archive makes one large communicator over and over: the import refuses it.
"""
import os
import shutil
import subprocess
import sys

try:
    import otf2
    from otf2.enums import (CollectiveOp, GroupType, LocationType, Paradigm, RegionRole, Type)
except ImportError:
    print("python3-otf2 is not installed: skipped")
    sys.exit(77)

RANKS = 4


def write(path):
    with otf2.writer.open(path, timer_resolution=1000000000) as trace:  # nanoseconds
        d = trace.definitions
        machine = d.system_tree_node("cluster")
        node1 = d.system_tree_node("node01", parent=machine)
        node2 = d.system_tree_node("node02", parent=machine)
        d.system_tree_node_property(node2, "IPv4 address", value="10.1.2.3")
        groups = [d.location_group("MPI Rank %d" % r, system_tree_parent=node1 if r < 2 else node2)
                  for r in range(RANKS)]
        mpi = lambda name, role: d.region(name, region_role=role, paradigm=Paradigm.MPI,
                                          source_file="app.c", begin_line_number=10)
        r_init = mpi("MPI_Init", RegionRole.FUNCTION)
        r_fin = mpi("MPI_Finalize", RegionRole.FUNCTION)
        r_send = mpi("MPI_Send", RegionRole.POINT2POINT)
        r_recv = mpi("MPI_Recv", RegionRole.POINT2POINT)
        r_isend = mpi("MPI_Isend", RegionRole.POINT2POINT)
        r_irecv = mpi("MPI_Irecv", RegionRole.POINT2POINT)
        r_waitall = mpi("MPI_Waitall", RegionRole.POINT2POINT)
        r_bcast = mpi("MPI_Bcast", RegionRole.COLL_ONE2ALL)
        r_allreduce = mpi("MPI_Allreduce", RegionRole.COLL_ALL2ALL)
        r_split = mpi("MPI_Comm_split", RegionRole.FUNCTION)
        r_reduce = mpi("MPI_Reduce", RegionRole.COLL_ALL2ONE)
        r_main = d.region("main", region_role=RegionRole.FUNCTION, paradigm=Paradigm.COMPILER)
        r_phase = d.region("solve phase", region_role=RegionRole.CODE, paradigm=Paradigm.USER)
        r_omp = d.region("!$omp parallel", region_role=RegionRole.PARALLEL, paradigm=Paradigm.OPENMP)
        counter = d.metric_member("PAPI_TOT_INS", "instructions", value_type=Type.INT64)
        counters = d.metric_class([counter])

        locations = [d.location("Master thread", group=groups[r]) for r in range(RANKS)]
        writers = [trace.event_writer_from_location(l) for l in locations]
        world_locations = d.group("MPI_COMM_WORLD locations", group_type=GroupType.COMM_LOCATIONS,
                                  paradigm=Paradigm.MPI, members=locations)
        world = d.comm("MPI_COMM_WORLD", group=d.group("world", group_type=GroupType.COMM_GROUP,
                                                       paradigm=Paradigm.MPI, members=list(range(RANKS))))
        d.comm("MPI_COMM_SELF", group=d.group("self", group_type=GroupType.COMM_SELF,
                                              paradigm=Paradigm.MPI, members=[]))
        evens = d.comm("split even", parent=world,
                       group=d.group("even", group_type=GroupType.COMM_GROUP, paradigm=Paradigm.MPI,
                                     members=[0, 2]))
        odds = d.comm("split odd", parent=world,
                      group=d.group("odd", group_type=GroupType.COMM_GROUP, paradigm=Paradigm.MPI,
                                    members=[1, 3]))
        assert world_locations is not None

        for r, w in enumerate(writers):
            t = [1000 * r]

            def at(step=1000):
                t[0] += step
                return t[0]

            w.enter(at(), r_main)
            w.enter(at(), r_init)
            w.leave(at(), r_init)
            w.enter(at(), r_phase)
            right, left = (r + 1) % RANKS, (r - 1) % RANKS
            w.enter(at(), r_isend)
            w.mpi_isend(at(), right, world, 7, 800, 1)
            w.leave(at(), r_isend)
            w.enter(at(), r_irecv)
            w.mpi_irecv_request(at(), 2)
            w.leave(at(), r_irecv)
            w.enter(at(), r_waitall)
            w.mpi_isend_complete(at(), 1)
            w.mpi_irecv(at(), left, world, 7, 800, 2)
            w.leave(at(), r_waitall)
            if r % 2 == 0:
                w.enter(at(), r_send)
                w.mpi_send(at(), r + 1, world, 3, 64)
                w.leave(at(), r_send)
            else:
                w.enter(at(), r_recv)
                w.mpi_recv(at(), r - 1, world, 3, 64)
                w.leave(at(), r_recv)
            w.leave(at(), r_phase)
            w.enter(at(), r_bcast)
            w.mpi_collective_begin(at())
            w.mpi_collective_end(at(), CollectiveOp.BCAST, world, 0, 4096 if r == 0 else 0, 0 if r == 0 else 4096)
            w.leave(at(), r_bcast)
            w.enter(at(), r_allreduce)
            w.mpi_collective_begin(at())
            w.mpi_collective_end(at(), CollectiveOp.ALLREDUCE, world, 0xFFFFFFFF, 8, 8)
            w.leave(at(), r_allreduce)
            w.enter(at(), r_split)
            w.leave(at(), r_split)
            w.enter(at(), r_reduce)
            w.mpi_collective_begin(at())
            w.mpi_collective_end(at(), CollectiveOp.REDUCE, evens if r % 2 == 0 else odds, 0,
                                 0 if r < 2 else 16, 16 if r < 2 else 0)
            w.leave(at(), r_reduce)
            w.metric(at(), counters, [123456 + r])
            w.enter(at(), r_fin)
            w.leave(at(), r_fin)
            w.leave(at(), r_main)

        omp = trace.event_writer("OpenMP thread 1", group=groups[0], type=LocationType.CPU_THREAD)
        omp.enter(5000, r_omp)
        omp.leave(6000, r_omp)


def write_amplifier(path):
    """One rank that creates a communicator of 50000 members 2000 times: 400 MB of member lists
    from an archive of a few kilobytes."""
    with otf2.writer.open(path, timer_resolution=1000000) as trace:
        d = trace.definitions
        node = d.system_tree_node("node01")
        group = d.location_group("MPI Rank 0", system_tree_parent=node)
        location = d.location("Master thread", group=group)
        d.group("locations", group_type=GroupType.COMM_LOCATIONS, paradigm=Paradigm.MPI, members=[location] * 50000)
        big = d.comm("big", group=d.group("big", group_type=GroupType.COMM_GROUP, paradigm=Paradigm.MPI,
                                          members=list(range(50000))))
        dup = d.region("MPI_Comm_dup", region_role=RegionRole.FUNCTION, paradigm=Paradigm.MPI)
        w = trace.event_writer_from_location(location)
        for k in range(2000):
            w.enter(10 * k + 1, dup)
            w.comm_create(10 * k + 2, big)
            w.leave(10 * k + 3, dup)


def run(report, cwd, *args):
    r = subprocess.run([report] + list(args) + ["traces.otf2"], cwd=cwd, capture_output=True, timeout=120)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def main():
    report, work = sys.argv[1:3]
    path = os.path.join(work, "foreign")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(work, exist_ok=True)
    write(path)
    failures = []

    def expect(what, ok):
        if not ok:
            failures.append(what)

    rc, out, err = run(report, path, "-f", "-p", "-b", "-c", "-s")
    expect("status 0, got %d" % rc, rc == 0)
    # Not represented: main (Enter and Leave on 4 ranks), MPI_Allreduce (Enter, Leave on 4 ranks)
    # with its MpiCollectiveBegin and MpiCollectiveEnd, and the OpenMP thread's 2 events.
    expect("the not-represented line, got %r" % err,
           err == "OTF2 import: 26 events of 5 kinds not represented\n")
    per_rank = {}
    rank = None
    for line in out.splitlines():
        if line.startswith("Process rank "):
            rank = int(line.split()[2])
            per_rank[rank] = {}
        elif rank is not None and line.startswith("   ") and line.strip()[:1].isdigit() and "|" not in line:
            count, name = line.strip().split(" ", 1)
            per_rank[rank][name] = int(count)
    for r in range(RANKS):
        want = {"MPI_Init": 1, "MPI_Isend": 1, "MPI_Irecv": 1, "MPI_Wait for Isend": 1, "MPI_Wait for Irecv": 1,
                "MPI_Send" if r % 2 == 0 else "MPI_Recv": 1, "MPI_Bcast": 1, "MPI_Comm_split": 1,
                "MPI_Reduce": 1, "MPI_Finalize": 1}
        expect("calls of rank %d: %r" % (r, per_rank.get(r)), per_rank.get(r) == want)
    # Every message found its partner: no send/receive finding, no unfinished call, no open
    # communicator (the split ones are never freed: two findings, one per side).
    expect("no mismatch finding:\n" + out, "not equal to number of reciev" not in out)
    expect("the split communicators, never freed:\n" + out,
           sum("new communicator was created" in l for l in out.splitlines()) == RANKS)
    expect("node table:\n" + out, "10.0.0.1" in out and "10.1.2.3" in out)
    expect("the section of the program phase:\n" + out, "solve_phase" in out)
    expect("the counters:\n" + out, all(str(123456 + r) in out for r in range(RANKS)))
    # Rank 1 receives from rank 0 the ring's message, the pair's and the broadcast, sends the
    # ring's to rank 2, and is the root of the odd ranks' reduction (from rank 3).
    rc, out, err = run(report, path, "-s")
    rows = {l.split("|")[0].strip(): [c.strip() for c in l.split("|")[1:-1]] for l in out.splitlines()
            if l.count("|") == RANKS + 1 and l.split("|")[0].strip().isdigit()}
    expect("send/receive row of rank 1:\n" + out, rows.get("1") == ["0/   3", "1/   1", "1/   0", "0/   1"])
    path = os.path.join(work, "amplifier")
    shutil.rmtree(path, ignore_errors=True)
    write_amplifier(path)
    rc, out, err = run(report, path, "-t")
    expect("the amplifying archive is refused, got %d %r" % (rc, err),
           rc == 1 and err.startswith("OTF2 import: the communicators of rank 0 in traces.otf2 have more members"))
    for f in failures:
        print("FAIL:", f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
