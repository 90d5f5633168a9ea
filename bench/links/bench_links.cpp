// bench-links: times createLinks on traces built to defeat the usual pairing (sends that reach
// processes which never answer, receives that accept every sender, repeated ranks) and on
// ordinary traffic, at 1, 2, 4, ... times a base number of records. Near-linear pairing shows
// time ratios close to the record ratios. Each size runs with one thread and with one per core
// (the default); the speedup and whether both gave the same links are printed. Then it loads
// files whose sends and receives each reach every process (fan-out) from disk, as the viewer
// does, each in a child process, and prints load time and peak memory against the file's size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PairByQueues.h"
#include "TTrace.h"
#include "TraceGenerator.h"
#include "TraceWriter.h"

namespace {

struct Builder {
    TTrace trace;
    int64_t clock = 0;

    TProcess& process(uint32_t rank) {
        trace.processes.push_back(std::make_unique<TProcess>(0x0100000Au, 0, rank));
        TProcess& p = *trace.processes.back();
        call(p, 1, 0, 0, COMM_WORLD);
        return p;
    }
    void call(TProcess& p, uint32_t kind, int32_t peer, int32_t tag, uint32_t comm) {
        const TComm* k = p.findComm(comm, static_cast<uint32_t>(p.calls.size()));
        TCall f;
        f.kind = kind;
        f.peer = peer;
        f.tag = tag;
        f.comm = comm;
        f.start = ++clock;
        f.end = ++clock;
        f.classify(kind, k ? k->toCommRank(p.rank) : static_cast<int32_t>(p.rank), peer);
        p.addCall(f);
    }
    void split(TProcess& p, uint32_t id, std::vector<uint32_t> members) {
        TComm c;
        c.id = id;
        c.size = static_cast<uint32_t>(members.size());
        c.members = std::move(members);
        c.createdAt = static_cast<uint32_t>(p.calls.size());
        p.addComm(std::move(c));
        call(p, 33, 0, 0, id);
    }
};

constexpr uint32_t kPerProcess = 64;

// A ring of point-to-point messages, so that every process has a receive (and a link).
void ring(Builder& b, TProcess& p, uint32_t n) {
    b.call(p, 3, static_cast<int32_t>((p.rank + 1) % n), 1, COMM_WORLD);
    b.call(p, 4, static_cast<int32_t>((p.rank + n - 1) % n), 1, COMM_WORLD);
}

// Every process is the root of many MPI_Bcast on the world; nobody receives them.
void unansweredRoots(Builder& b, size_t records) {
    const uint32_t n = static_cast<uint32_t>(records / (kPerProcess + 3));
    for (uint32_t r = 0; r < n; ++r) {
        TProcess& p = b.process(r);
        ring(b, p, n);
        for (uint32_t i = 0; i < kPerProcess; ++i) b.call(p, 5, static_cast<int32_t>(r), 0, COMM_WORLD);
    }
}

// Every process is the root of one MPI_Reduce (accepting every sender) and of one MPI_Bcast.
void rootReceives(Builder& b, size_t records) {
    const uint32_t n = static_cast<uint32_t>(records / 3);
    for (uint32_t r = 0; r < n; ++r) {
        TProcess& p = b.process(r);
        b.call(p, 6, static_cast<int32_t>(r), 0, COMM_WORLD);
        b.call(p, 5, static_cast<int32_t>(r), 0, COMM_WORLD);
    }
}

// Rank 0 broadcasts to everyone, who receives; everyone also broadcasts to nobody.
void answeredAndNot(Builder& b, size_t records) {
    const uint32_t per = kPerProcess / 2;
    const uint32_t n = static_cast<uint32_t>(records / (2 * per + 1));
    for (uint32_t r = 0; r < n; ++r) {
        TProcess& p = b.process(r);
        for (uint32_t i = 0; i < per; ++i) {
            b.call(p, 5, 0, 0, COMM_WORLD);
            if (r != 0) b.call(p, 5, static_cast<int32_t>(r), 0, COMM_WORLD);
        }
    }
}

// Every process broadcasts on its own communicator of 16 ranks that never take part.
void splitRoots(Builder& b, size_t records) {
    const uint32_t n = static_cast<uint32_t>(records / (kPerProcess + 4));
    for (uint32_t r = 0; r < n; ++r) {
        TProcess& p = b.process(r);
        ring(b, p, n);
        std::vector<uint32_t> members{r};
        for (uint32_t m = 1; m < 16; ++m) members.push_back((r + m * 7) % n);
        b.split(p, 300, members);
        for (uint32_t i = 0; i < kPerProcess; ++i) b.call(p, 5, 0, 0, 300);
    }
}

// Four ranks shared by all processes; each sends to the next rank, which receives another tag.
void repeatedRanks(Builder& b, size_t records) {
    const uint32_t n = static_cast<uint32_t>(records / (kPerProcess + 2));
    for (uint32_t i = 0; i < n; ++i) {
        TProcess& p = b.process(i % 4);
        b.call(p, 4, static_cast<int32_t>((i + 3) % 4), 9, COMM_WORLD);
        for (uint32_t k = 0; k < kPerProcess; ++k) b.call(p, 3, static_cast<int32_t>((i + 1) % 4), 7, COMM_WORLD);
    }
}

// Every process sends to "every non-member" (peer -1) of its own one-member communicator,
// and receives on it only from itself.
void nonMemberSends(Builder& b, size_t records) {
    const uint32_t per = kPerProcess / 4;
    const uint32_t n = static_cast<uint32_t>(records / (per + 5));
    for (uint32_t r = 0; r < n; ++r) {
        TProcess& p = b.process(r);
        ring(b, p, n);
        b.split(p, 300, {r});
        for (uint32_t i = 0; i < per; ++i) b.call(p, 3, -1, 0, 300);
        b.call(p, 4, 0, 0, 300);
    }
}

// Every link in store order, folded into one number: equal for equal link stores.
uint64_t linkDigest(const TTrace& t) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (const auto& p : t.processes)
        for (const TFunc& f : p->calls)
            for (const TLink& l : p->linksOf(f)) {
                mix(static_cast<uint64_t>(&f - p->calls.data()));
                mix(l.rank);
                mix(reinterpret_cast<uintptr_t>(l.call));
            }
    return h;
}

// Ordinary traffic for the pairing by queues: every process exchanges 64 rounds of messages
// with its two neighbours on a ring, tags by round.
void halo(Builder& b, size_t records) {
    const uint32_t rounds = kPerProcess;
    const uint32_t n = static_cast<uint32_t>(records / (4 * rounds + 1));
    for (uint32_t r = 0; r < n; ++r) {
        TProcess& p = b.process(r);
        const auto right = static_cast<int32_t>((r + 1) % n), left = static_cast<int32_t>((r + n - 1) % n);
        for (uint32_t i = 0; i < rounds; ++i) {
            const auto tag = static_cast<int32_t>(i % 8);
            b.call(p, 3, right, tag, COMM_WORLD);
            b.call(p, 3, left, tag, COMM_WORLD);
            b.call(p, 4, left, tag, COMM_WORLD);
            b.call(p, 4, right, tag, COMM_WORLD);
        }
    }
}

// A generated stencil job of 256 ranks on 16 nodes (halo exchanges, blocking pairs, collectives
// on split and freed communicators), read without links.
void generated(Builder& b, size_t records) {
    GenOptions opt;
    opt.ranks = 256;
    opt.nodes = 16;
    opt.targetRecords = records;
    const std::string path = "/tmp/bench-links-gen-" + std::to_string(getpid()) + ".vsk";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    GenStats stats;
    const bool written = f && generateTrace(opt, f, stats);
    if (f) std::fclose(f);
    if (!written || b.trace.readTrace(path, false) != 1) std::fprintf(stderr, "generated trace not loaded\n");
    std::remove(path.c_str());
}

// n processes, each with MPI_Init and then, on the self communicator, one 44-byte MPI_Send to
// peer 0 and a 28-byte send and receive that take over its message fields (self), or, on a
// communicator whose one member no process has, a send and a receive for every non-member
// (foreign). Paired as they stand they make n * (n - 1) links.
TraceWriter fanOutTrace(bool self, uint32_t n) {
    TraceWriter w;
    const uint32_t node = TraceWriter::ipv4(10, 0, 0, 1);
    for (uint32_t r = 0; r < n; ++r) {
        w.header(r, node).call(1, 100, 110);
        if (self) {
            w.call(3, 200, 201, 0, 5, 4, COMM_SELF).shortCall(3, 202, 203).shortCall(4, 204, 205);
        } else {
            w.commCall(33, 150, 151, 300, {0xFFFFFFF0u});
            w.call(3, 200, 201, -1, 5, 4, 300).call(4, 204, 205, -1, 5, 4, 300);
        }
    }
    return w;
}

struct LoadResult {
    double seconds = 0;
    long peakKb = 0;  // peak resident size of the loading process
    size_t links = 0;
    int status = -1;
};

// Loads the file in a child process, so that its peak memory is the load's alone.
LoadResult loadInChild(const std::string& path) {
    LoadResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::freopen("/dev/null", "w", stderr);  // "link creation error" is expected
        LoadResult c;
        const auto t0 = std::chrono::steady_clock::now();
        TTrace t;
        c.status = t.readTrace(path);
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (const auto& p : t.processes) c.links += p->links.size();
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        c.peakKb = u.ru_maxrss;
        const ssize_t written = write(fds[1], &c, sizeof c);
        _exit(written == static_cast<ssize_t>(sizeof c) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.status = -1;
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return r;
}

void fanOut(uint32_t processes) {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("fan-out loads (readTrace with links, child processes; this process peaks at %ld KB)\n",
                self.ru_maxrss);
    for (const bool selfComm : {true, false}) {
        const char* name = selfComm ? "fan-out-self" : "fan-out-foreign";
        double firstSec = 0, firstMb = 0, firstBytes = 0;
        for (uint32_t n : {processes / 4, processes / 2, processes}) {
            const std::string path = "/tmp/bench-links-fanout-" + std::to_string(getpid()) + ".vsk";
            size_t bytes = 0;
            {
                const TraceWriter w = fanOutTrace(selfComm, n);
                bytes = w.size();
                if (!w.save(path)) {
                    std::fprintf(stderr, "cannot write %s\n", path.c_str());
                    return;
                }
            }
            const LoadResult r = loadInChild(path);
            std::remove(path.c_str());
            const double mb = static_cast<double>(r.peakKb) / 1024.0;
            if (firstBytes == 0) {
                firstSec = r.seconds;
                firstMb = mb;
                firstBytes = static_cast<double>(bytes);
            }
            std::printf(
                "%-17s processes=%u file_bytes=%zu status=%d links=%zu seconds=%.4f peak_mb=%.1f "
                "time_ratio=%.2f peak_ratio=%.2f size_ratio=%.2f\n",
                name, n, bytes, r.status, r.links, r.seconds, mb, firstSec > 0 ? r.seconds / firstSec : 0.0,
                firstMb > 0 ? mb / firstMb : 0.0, static_cast<double>(bytes) / firstBytes);
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 4 || (argc > 1 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")))) {
        std::fprintf(stderr,
                     "usage: bench-links [BASE_RECORDS [STEPS [FANOUT_PROCESSES]]]\n"
                     "(defaults 250000, 4, 12000)\n"
                     "Prints per shape and size: records, processes, links, seconds, and the time\n"
                     "and record ratios against the smallest size; then, for the fan-out files at a\n"
                     "quarter, half and all of FANOUT_PROCESSES: file size, links, load seconds, peak\n"
                     "memory and their ratios against the smallest file.\n");
        return 2;
    }
    const size_t base = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 250000;
    const int steps = argc > 2 ? std::atoi(argv[2]) : 4;
    const uint32_t fanOutProcesses = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 12000;
    struct Shape {
        const char* name;
        void (*build)(Builder&, size_t);
    } shapes[] = {{"unanswered-roots", unansweredRoots},
                  {"root-receives", rootReceives},
                  {"answered-and-not", answeredAndNot},
                  {"split-roots", splitRoots},
                  {"repeated-ranks", repeatedRanks},
                  {"non-member-sends", nonMemberSends},
                  {"halo", halo},
                  {"generated", generated}};
    for (const Shape& s : shapes) {
        double first = 0;
        size_t firstRecords = 0;
        for (int i = 0; i < steps; ++i) {
            Builder b;
            s.build(b, base << i);
            size_t records = 0;
            for (const auto& p : b.trace.processes) records += p->calls.size();
            // Best of two runs each: with one thread, then with the default (one per core).
            double sec = 1e300, oneThread = 1e300;
            uint64_t oneThreadLinks = 0, links = 0;
            for (const unsigned threads : {1u, 0u, 1u, 0u}) {
                vsk::setLinkThreads(threads);
                const auto t0 = std::chrono::steady_clock::now();
                b.trace.createLinks();
                const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                (threads == 1 ? oneThread : sec) = std::min(threads == 1 ? oneThread : sec, t);
                (threads == 1 ? oneThreadLinks : links) = linkDigest(b.trace);
            }
            vsk::setLinkThreads(0);
            size_t linkCount = 0;
            for (const auto& p : b.trace.processes) linkCount += p->links.size();
            if (i == 0) {
                first = sec;
                firstRecords = records;
            }
            std::printf(
                "%-17s records=%zu processes=%zu links=%zu seconds=%.4f time_ratio=%.2f record_ratio=%.2f "
                "one_thread_seconds=%.4f speedup=%.2f same_links=%s\n",
                s.name, records, b.trace.processes.size(), linkCount, sec, first > 0 ? sec / first : 0.0,
                static_cast<double>(records) / static_cast<double>(firstRecords), oneThread,
                sec > 0 ? oneThread / sec : 0.0, links == oneThreadLinks ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    if (fanOutProcesses > 0) fanOut(fanOutProcesses);
    return 0;
}
