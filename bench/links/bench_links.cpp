// bench-links: times createLinks on traces built to defeat the usual pairing (sends that reach
// processes which never answer, receives that accept every sender, repeated ranks), at 1, 2, 4,
// ... times a base number of records. Near-linear pairing shows time ratios close to the record
// ratios.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TTrace.h"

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
        TFunc f;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 || (argc > 1 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")))) {
        std::fprintf(stderr, "usage: bench-links [BASE_RECORDS [STEPS]]   (defaults 250000, 4)\n"
                             "Prints per shape and size: records, processes, links, seconds, and the time\n"
                             "and record ratios against the smallest size.\n");
        return 2;
    }
    const size_t base = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 250000;
    const int steps = argc > 2 ? std::atoi(argv[2]) : 4;
    struct Shape {
        const char* name;
        void (*build)(Builder&, size_t);
    } shapes[] = {{"unanswered-roots", unansweredRoots}, {"root-receives", rootReceives},
                  {"answered-and-not", answeredAndNot}, {"split-roots", splitRoots},
                  {"repeated-ranks", repeatedRanks}, {"non-member-sends", nonMemberSends}};
    for (const Shape& s : shapes) {
        double first = 0;
        size_t firstRecords = 0;
        for (int i = 0; i < steps; ++i) {
            Builder b;
            s.build(b, base << i);
            size_t records = 0;
            for (const auto& p : b.trace.processes) records += p->calls.size();
            const auto t0 = std::chrono::steady_clock::now();
            b.trace.createLinks();
            const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            size_t links = 0;
            for (const auto& p : b.trace.processes) links += p->links.size();
            if (i == 0) {
                first = sec;
                firstRecords = records;
            }
            std::printf("%-17s records=%zu processes=%zu links=%zu seconds=%.4f time_ratio=%.2f record_ratio=%.2f\n",
                        s.name, records, b.trace.processes.size(), links, sec, first > 0 ? sec / first : 0.0,
                        static_cast<double>(records) / static_cast<double>(firstRecords));
            std::fflush(stdout);
        }
    }
    return 0;
}
