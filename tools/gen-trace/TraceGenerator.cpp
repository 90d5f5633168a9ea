/*
 * Simulates an MPI stencil job in global microseconds and writes its records stamped with skewed
 * per-node clocks. generateTrace builds a Generator whose run() lays out nodes, rows and columns,
 * then goes through init, setup, the iterations and teardown. These draw durations from one random
 * stream, move the ranks' clocks forward and append to per-rank buffers, so an added or reordered
 * draw changes the timings after it. Buffers go out in shuffled rank order when the chunk limit is
 * reached, checked between iterations, and once more at the end. Without a given iteration count,
 * iterationsFor picks one from a size estimate.
 */
#include "TraceGenerator.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "TraceFormat.h"
#include "TraceWriter.h"

using namespace vsk;

namespace {

// These values and those of File are the ids that generatedAppDb pairs with names, so a new
// section or source file needs an entry there too.
enum Section : uint32_t { SEC_SETUP = 1, SEC_HALO = 2, SEC_COLL = 3, SEC_TEARDOWN = 4 };
enum File : uint32_t { F_MAIN = 1, F_HALO = 2, F_SOLVER = 3, F_COMMS = 4 };

// With two ranks the left and the right neighbour are the same process, and the tag alone tells
// the two halo messages apart.
constexpr int32_t TAG_RIGHTWARD = 10;  // halo sent to the right neighbour
constexpr int32_t TAG_LEFTWARD = 11;
// Split communicators are numbered upward from here for the whole run. The column groups get fresh
// ids at every split although their members stay the same.
constexpr uint32_t FIRST_SPLIT_ID = 1000;
constexpr int64_t CLOCK_BASE = 1'700'000'000'000'000;  // node clocks read like wall-clock microseconds

uint32_t loc(uint32_t file, uint32_t line) { return sourceLocation(file, line); }

// splitmix64: small, fast and the same everywhere.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Both ends are included: uni(1, 3) takes a remainder modulo 3 and gives 1, 2 or 3. hi must
    // not be below lo, since hi = lo - 1 would divide by zero.
    int64_t uni(int64_t lo, int64_t hi) { return lo + int64_t(next() % uint64_t(hi - lo + 1)); }
    bool oneIn(uint64_t n) { return next() % n == 0; }

private:
    uint64_t s_;
};

// Side of the square-ish process grid: rows of `side` consecutive ranks, columns of stride `side`.
uint32_t gridSide(uint32_t ranks) {
    // Finds the largest power of two whose square fits into ranks: 8 ranks give 2, 16 give 4, and
    // 18 still give 4. The product is taken in 64 bits because near the top of the range it no
    // longer fits 32 bits and the loop would not end.
    uint32_t side = 1;
    while (uint64_t(side) * 2 * side * 2 <= ranks) side *= 2;
    return side;
}

// A quarter of the run, rounded up: 10 iterations give epochs of 3, 3, 3 and 1. It is at least 1
// because the result is used as a divisor.
uint32_t epochLength(uint32_t iterations) { return std::max(1u, (iterations + 3) / 4); }

struct Estimate {
    double records = 0;
    double bytes = 0;
};

// Size of a trace with this many iterations, from the per-iteration record mix below.
Estimate estimate(const GenOptions& opt, uint32_t iterations) {
    const double n = opt.ranks;
    const double side = gridSide(opt.ranks);
    const double column = std::ceil(n / side);
    // Ranks that have a partner in blocking(): with 9 ranks the last one sits out and this is 8. A
    // pair writes one send and one receive, hence one record per paired rank.
    const double paired = double(opt.ranks / 2 * 2);
    const double epochs = std::ceil(double(iterations) / epochLength(iterations));
    Estimate e;
    // Per rank: init, two markers, row split, bcast, counters, free, reduce, finalize.
    double fixedRecords = n * 11;
    double fixedBytes = n * (4 * SHORT_BYTES + 4 * FULL_BYTES + MEMBER_BYTES * side + 3 * COUNTER_BYTES);
    // Per rank: two markers, one collective, eight halo calls if there are neighbours, and a plain
    // wait in one iteration of eight (0.125). With 8 ranks that is 8 * 11.125 + 8 = 97 records.
    // The factors mirror iteration(), stencil() and blocking() and have to follow a change there.
    double iterRecords = n * (2 + 1 + (opt.ranks > 1 ? 8 : 0) + 0.125) + paired;
    double iterBytes = n * (2.125 * SHORT_BYTES + (1 + (opt.ranks > 1 ? 8 : 0)) * FULL_BYTES) + paired * FULL_BYTES;
    double epochRecords = n * 2;
    double epochBytes = n * (2 * FULL_BYTES + MEMBER_BYTES * column);
    e.records = fixedRecords + iterations * iterRecords + epochs * epochRecords;
    e.bytes = fixedBytes + iterations * iterBytes + epochs * epochBytes;
    // One process header per rank and chunk; chunks end after the iteration that fills them.
    double perChunk = std::max(1.0, std::ceil(double(std::max<uint64_t>(opt.chunkBytes, 1)) / iterBytes));
    // The extra chunk is the final flush, which carries the teardown records.
    double chunks = std::ceil(iterations / perChunk) + 1;
    e.records += chunks * n;
    e.bytes += chunks * n * SHORT_BYTES;
    return e;
}

struct Rank {
    int64_t t = 0;       // global time, microseconds
    int64_t offset = 0;  // node clock minus global time
    // Holds the address built by TraceWriter::ipv4, not the node's index; flush() puts it into the
    // process header.
    uint32_t node = 0;
    TraceWriter w;
};

struct Group {
    uint32_t id = 0;
    std::vector<uint32_t> members;  // world ranks; index = communicator rank
};

class Generator {
public:
    // Keeps references to opt and stats and borrows the stream, so all three have to outlive the
    // generator. The caller closes the stream.
    Generator(const GenOptions& opt, std::FILE* out, GenStats& stats)
        : opt_(opt), out_(out), stats_(stats), rng_(opt.seed), order_(opt.seed ^ 0x5DEECE66Dull) {}

    bool run();

private:
    // Records, times in global microseconds.
    void full(uint32_t r, uint32_t kind, int64_t s, int64_t e, int32_t peer, int32_t tag, uint32_t size, uint32_t comm,
              uint32_t location) {
        // Adds the node's clock offset and counts the record, but leaves the rank's clock alone.
        // The caller has to set t to the end time afterwards, or the rank's next call would start
        // inside this one.
        Rank& k = ranks_[r];
        k.w.call(kind, s + k.offset, e + k.offset, peer, tag, size, comm, location);
        ++stats_.records;
    }
    void brief(uint32_t r, uint32_t kind, int64_t s, int64_t e, uint32_t location) {
        Rank& k = ranks_[r];
        k.w.shortCall(kind, s + k.offset, e + k.offset, location);
        ++stats_.records;
    }
    void marker(uint32_t section) {
        for (uint32_t r = 0; r < n_; ++r) {
            Rank& k = ranks_[r];
            k.t += rng_.uni(1, 4);
            k.w.section(section, k.t + k.offset);
            ++stats_.records;
        }
    }

    // End of a receive that waited for a send ending at sendEnd. Now and then the receive ends a
    // little before its send (a rendezvous acknowledged late), which the clock alignment must mend.
    int64_t recvEnd(int64_t start, int64_t sendEnd) {
        // With start 100 and sendEnd 105, an early draw of 3 gives 102, before the send has ended.
        // A draw of 7 would give 98, before the receive itself began, so it is dropped and the
        // normal case below applies.
        if (rng_.oneIn(64)) {
            int64_t e = sendEnd - rng_.uni(1, 8);
            if (e > start) return e;
        }
        return std::max(start + rng_.uni(1, 3), sendEnd + rng_.uni(3, 12));
    }

    void init();
    void setup();
    void iteration(uint32_t k);
    void teardown();

    void stencil();
    void addedKinds(uint32_t k);
    void blocking(uint32_t k);
    void collective(uint32_t kind, uint32_t comm, const std::vector<uint32_t>& members, uint32_t root,
                    uint32_t location);
    void collectiveOn(uint32_t kind, const std::vector<Group>& groups, uint32_t rootSeed, uint32_t location);
    // MPI_Comm_split over the world: every rank records the member list of its new group.
    void split(const std::vector<Group>& groups, const std::vector<uint32_t>& groupOf, uint32_t location);
    void freeComms(const std::vector<Group>& groups, const std::vector<uint32_t>& groupOf, uint32_t location,
                   bool keepFirst);
    int64_t syncEnd();

    uint64_t buffered() const {
        uint64_t b = 0;
        for (const Rank& k : ranks_) b += k.w.size();
        return b;
    }
    // True when there is still room and after a successful flush, so false means a write error.
    // With a chunk limit of 0 the first test never holds and each call flushes.
    bool flushIfFull() { return buffered() < opt_.chunkBytes || flush(); }
    bool flush();

    const GenOptions& opt_;
    std::FILE* out_;
    GenStats& stats_;
    Rng rng_;
    Rng order_;  // chunk order only, so that the content does not depend on the chunk size
    uint32_t n_ = 0;
    uint32_t side_ = 1;
    uint32_t iterations_ = 0;
    uint32_t epochLen_ = 1;
    uint32_t nextId_ = FIRST_SPLIT_ID;
    std::vector<Rank> ranks_;
    std::vector<uint32_t> perm_;
    std::vector<uint32_t> world_;
    std::vector<Group> rows_, cols_;
    std::vector<uint32_t> rowOf_, colOf_;
    // End times of each rank's two halo sends in the current iteration, filled by the first loop
    // of stencil() and read by the neighbours' waits in its second loop.
    std::vector<int64_t> rightEnd_, leftEnd_;
    uint64_t collectives_ = 0;
};

bool Generator::run() {
    n_ = std::max(1u, opt_.ranks);
    uint32_t nodes = std::clamp(opt_.nodes, 1u, n_);
    side_ = gridSide(n_);
    iterations_ = opt_.iterations ? opt_.iterations : iterationsFor(opt_);
    epochLen_ = epochLength(iterations_);
    stats_ = GenStats{};
    stats_.iterations = iterations_;

    ranks_.resize(n_);
    std::vector<int64_t> nodeOffset(nodes);
    // One offset per node, up to two seconds either side of the base: ranks of one node share a
    // clock, while different nodes disagree.
    for (auto& o : nodeOffset) o = CLOCK_BASE + rng_.uni(-2'000'000, 2'000'000);
    for (uint32_t r = 0; r < n_; ++r) {
        // Gives contiguous blocks whose sizes differ by at most one: 8 ranks on 3 nodes become 3,
        // 3 and 2. The product needs 64 bits for large rank and node counts.
        uint32_t node = uint32_t(uint64_t(r) * nodes / n_);  // block distribution
        uint32_t host = node + 1;
        ranks_[r].node = TraceWriter::ipv4(10, uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host));
        ranks_[r].offset = nodeOffset[node];
    }
    perm_.resize(n_);
    std::iota(perm_.begin(), perm_.end(), 0u);
    // Copied while perm_ is still in rank order. flush() shuffles perm_, whereas entry i of world_
    // must stay rank i, because roots are given as indexes into the member list.
    world_ = perm_;
    rowOf_.resize(n_);
    colOf_.resize(n_);
    for (uint32_t r = 0; r < n_; ++r) {
        rowOf_[r] = r / side_;
        colOf_[r] = r % side_;
    }
    // Rounded up for a shorter last row: 18 ranks with side 4 make five rows, the last with two
    // members. Filling the groups in ascending rank order below fixes each member's communicator
    // rank.
    rows_.resize((n_ + side_ - 1) / side_);
    cols_.resize(std::min(n_, side_));
    for (uint32_t r = 0; r < n_; ++r) {
        rows_[rowOf_[r]].members.push_back(r);
        cols_[colOf_[r]].members.push_back(r);
    }
    rightEnd_.resize(n_);
    leftEnd_.resize(n_);

    init();
    setup();
    if (!flushIfFull()) return false;
    for (uint32_t k = 0; k < iterations_; ++k) {
        iteration(k);
        if (!flushIfFull()) return false;
    }
    teardown();
    return flush();
}

bool Generator::flush() {
    // A tracing layer with one buffer per process flushes them in no particular order.
    for (uint32_t i = n_; i > 1; --i) std::swap(perm_[i - 1], perm_[order_.next() % i]);
    TraceWriter head;
    for (uint32_t r : perm_) {
        Rank& k = ranks_[r];
        // A rank with nothing buffered gets no header. For the others the header, with rank and
        // node, goes directly before the buffered records, which is what allows the ranks to come
        // in any order.
        if (k.w.size() == 0) continue;
        head.header(r, k.node);
        stats_.bytes += head.size() + k.w.size();
        ++stats_.records;
        if (!head.flushTo(out_) || !k.w.flushTo(out_)) return false;
    }
    return true;
}

// The latest clock among all ranks, used as the moment before which nobody may leave a
// synchronizing call.
int64_t Generator::syncEnd() {
    int64_t last = 0;
    for (const Rank& k : ranks_) last = std::max(last, k.t);
    return last;
}

void Generator::init() {
    // Processes start with some launch skew; MPI_Init returns at about the same moment everywhere.
    const int64_t ready = 5000;
    for (uint32_t r = 0; r < n_; ++r) {
        int64_t s = rng_.uni(0, 3000);
        int64_t e = ready + rng_.uni(0, 20);
        brief(r, K_INIT, s, e, loc(F_MAIN, 12));
        ranks_[r].t = e;
    }
}

void Generator::split(const std::vector<Group>& groups, const std::vector<uint32_t>& groupOf, uint32_t location) {
    // Taken before the loop, which moves the clocks. A rank that arrives early is held until this
    // time, so its split record covers the wait for the slowest rank.
    int64_t all = syncEnd();
    for (uint32_t r = 0; r < n_; ++r) {
        Rank& k = ranks_[r];
        const Group& g = groups[groupOf[r]];
        int64_t s = k.t + rng_.uni(1, 10);
        int64_t e = std::max(s, all) + rng_.uni(5, 30);
        k.w.commCall(K_COMM_SPLIT, s + k.offset, e + k.offset, g.id, g.members, location);
        ++stats_.records;
        k.t = e;
    }
}

void Generator::freeComms(const std::vector<Group>& groups, const std::vector<uint32_t>& groupOf, uint32_t location,
                          bool keepFirst) {
    for (uint32_t r = 0; r < n_; ++r) {
        // Skipped ranks keep their clock and draw no random numbers, so leaking a communicator
        // also changes the timings of what comes after.
        if (keepFirst && groupOf[r] == 0) continue;
        Rank& k = ranks_[r];
        int64_t s = k.t + rng_.uni(1, 5);
        int64_t e = s + rng_.uni(1, 3);
        k.w.commCall(K_COMM_FREE, s + k.offset, e + k.offset, groups[groupOf[r]].id, {}, location);
        ++stats_.records;
        k.t = e;
    }
}

void Generator::setup() {
    marker(SEC_SETUP);
    for (auto& g : rows_) g.id = nextId_++;
    split(rows_, rowOf_, loc(F_COMMS, 21));
    collective(K_BCAST, COMM_WORLD_ID, world_, 0, loc(F_MAIN, 30));
}

void Generator::stencil() {
    const uint32_t halo = 8 * 1024;
    for (uint32_t r = 0; r < n_; ++r) {
        Rank& k = ranks_[r];
        // Adding n_ before subtracting keeps rank 0 from wrapping below zero: with 8 ranks its
        // left neighbour is (0 + 7) % 8 = 7.
        int32_t left = int32_t((r + n_ - 1) % n_), right = int32_t((r + 1) % n_);
        k.t += rng_.uni(20, 200);
        auto post = [&](uint32_t kind, int32_t peer, int32_t tag, uint32_t line) {
            int64_t s = k.t, e = s + rng_.uni(1, 3);
            full(r, kind, s, e, peer, tag, halo, COMM_WORLD_ID, loc(F_HALO, line));
            k.t = e;
            return e;
        };
        post(K_IRECV, left, TAG_RIGHTWARD, 41);
        post(K_IRECV, right, TAG_LEFTWARD, 42);
        rightEnd_[r] = post(K_ISEND, right, TAG_RIGHTWARD, 45);
        leftEnd_[r] = post(K_ISEND, left, TAG_LEFTWARD, 46);
        k.t += rng_.uni(50, 300);  // interior points while the halo travels
    }
    // A second pass, because a wait needs the end of a neighbour's send. Rank 0 depends on the
    // last rank, whose sends are known only after the first loop is complete.
    for (uint32_t r = 0; r < n_; ++r) {
        Rank& k = ranks_[r];
        uint32_t left = (r + n_ - 1) % n_, right = (r + 1) % n_;
        auto wait = [&](uint32_t kind, int32_t peer, int32_t tag, int64_t e, uint32_t line) {
            full(r, kind, k.t, e, peer, tag, halo, COMM_WORLD_ID, loc(F_HALO, line));
            k.t = e;
        };
        // What arrives from the left is the left neighbour's rightward send, so its end is looked
        // up in rightEnd_[left]. Peer, tag and size repeat those of the posted receive.
        wait(K_WAIT_IRECV, int32_t(left), TAG_RIGHTWARD, recvEnd(k.t, rightEnd_[left]), 50);
        wait(K_WAIT_IRECV, int32_t(right), TAG_LEFTWARD, recvEnd(k.t, leftEnd_[right]), 51);
        wait(K_WAIT_ISEND, int32_t(right), TAG_RIGHTWARD, k.t + rng_.uni(1, 3), 52);
        wait(K_WAIT_ISEND, int32_t(left), TAG_LEFTWARD, k.t + rng_.uni(1, 3), 53);
    }
}

void Generator::blocking(uint32_t k) {
    // Neighbour pairs (0,1), (2,3), ... exchange a boundary value, one direction per iteration.
    const uint32_t dir = k % 2;
    const int32_t tag = int32_t(100 + k % 4);
    for (uint32_t p = 0; 2 * p + 1 < n_; ++p) {
        uint32_t a = 2 * p + dir, b = 2 * p + 1 - dir;
        uint32_t size = uint32_t(rng_.uni(1, 64)) * 64;
        Rank& sa = ranks_[a];
        int64_t s = sa.t + rng_.uni(5, 40), e = s + rng_.uni(2, 10);
        full(a, K_SEND, s, e, int32_t(b), tag, size, COMM_WORLD_ID, loc(F_SOLVER, 77 + dir));
        sa.t = e;
        Rank& rb = ranks_[b];
        int64_t rs = rb.t + rng_.uni(5, 40), re = recvEnd(rs, e);
        // Just the record is left out. The random draws are already made and the clock still
        // advances, so the other records keep their times.
        if (!(opt_.dropRecv && k == 0 && b == 1))
            full(b, K_RECV, rs, re, int32_t(a), tag, size, COMM_WORLD_ID, loc(F_SOLVER, 80 + dir));
        rb.t = re;
    }
    if (k % 8 == 7) {
        // A plain MPI_Wait on a request of a library call that the tracer does not see.
        for (uint32_t r = 0; r < n_; ++r) {
            Rank& q = ranks_[r];
            int64_t s = q.t + rng_.uni(1, 10), e = s + rng_.uni(1, 5);
            brief(r, K_WAIT, s, e, loc(F_SOLVER, 90));
            q.t = e;
        }
    }
}

void Generator::collective(uint32_t kind, uint32_t comm, const std::vector<uint32_t>& members, uint32_t root,
                           uint32_t location) {
    const bool toAll = isOneToAll(kind);
    const uint32_t rootRank = members[root];
    const uint32_t size = uint32_t(rng_.uni(1, 32)) * 128;
    const int32_t peer = int32_t(root);
    Rank& rk = ranks_[rootRank];
    // The root's call is timed first because the others wait for its data. In the other direction
    // the members go first and the root's end follows the last of them.
    if (toAll) {
        int64_t rs = rk.t + rng_.uni(1, 10), re = rs + rng_.uni(3, 20);
        full(rootRank, kind, rs, re, peer, 0, size, comm, location);
        rk.t = re;
        for (uint32_t m : members) {
            if (m == rootRank) continue;
            Rank& k = ranks_[m];
            int64_t s = k.t + rng_.uni(1, 10), e = recvEnd(s, re);
            full(m, kind, s, e, peer, 0, size, comm, location);
            k.t = e;
        }
    } else {
        int64_t last = 0;
        for (uint32_t m : members) {
            if (m == rootRank) continue;
            Rank& k = ranks_[m];
            int64_t s = k.t + rng_.uni(1, 10), e = s + rng_.uni(2, 10);
            full(m, kind, s, e, peer, 0, size, comm, location);
            k.t = e;
            last = std::max(last, e);
        }
        int64_t rs = rk.t + rng_.uni(1, 10);
        // A root alone in its communicator has no sender to wait for, so it gets a plain duration.
        int64_t re = members.size() > 1 ? recvEnd(rs, last) : rs + rng_.uni(2, 10);
        full(rootRank, kind, rs, re, peer, 0, size, comm, location);
        rk.t = re;
    }
    // Counts once per communicator, not per rank. teardown() writes the value before its closing
    // reduction, which is therefore not in it.
    ++collectives_;
}

void Generator::collectiveOn(uint32_t kind, const std::vector<Group>& groups, uint32_t rootSeed, uint32_t location) {
    // The remainder is taken per group because the last row can be shorter: seed 3 picks member 3
    // in a row of four but member 1 in a row of two.
    for (const Group& g : groups) collective(kind, g.id, g.members, rootSeed % uint32_t(g.members.size()), location);
}

void Generator::addedKinds(uint32_t k) {
    static constexpr uint32_t rootless[] = {K_BARRIER,    K_ALLREDUCE,      K_ALLGATHER,
                                            K_ALLGATHERV, K_ALLTOALL,       K_ALLTOALLV,
                                            K_ALLTOALLW,  K_REDUCE_SCATTER, K_REDUCE_SCATTER_BLOCK,
                                            K_SCAN,       K_EXSCAN};
    static constexpr uint32_t forms[] = {K_BCAST,    K_REDUCE,    K_SCATTER,   K_SCATTERV,       K_GATHER,
                                         K_GATHERV,  K_BARRIER,   K_ALLREDUCE, K_ALLGATHER,      K_ALLGATHERV,
                                         K_ALLTOALL, K_ALLTOALLV, K_ALLTOALLW, K_REDUCE_SCATTER, K_REDUCE_SCATTER_BLOCK,
                                         K_SCAN,     K_EXSCAN};
    const uint32_t at = loc(F_SOLVER, 130);
    // A rootless collective on the world: it ends on every rank after the last one entered it.
    const uint32_t kind = rootless[k % std::size(rootless)];
    // A barrier carries no data, and it also draws no random number here.
    const uint32_t size = kind == K_BARRIER ? 0 : uint32_t(rng_.uni(1, 16)) * 8;
    std::vector<int64_t> starts(n_);
    for (uint32_t r = 0; r < n_; ++r) starts[r] = ranks_[r].t + rng_.uni(1, 10);
    const int64_t entered = *std::max_element(starts.begin(), starts.end());
    for (uint32_t r = 0; r < n_; ++r) {
        const int64_t e = entered + rng_.uni(2, 10);
        full(r, kind, starts[r], e, -1, 0, size, COMM_WORLD_ID, at);
        ranks_[r].t = e;
    }
    // A non-blocking collective, posted, overlapped with work and completed.
    const uint32_t form = forms[k % std::size(forms)];
    // The root moves by one rank per iteration; rootless kinds carry -1 as peer, as the tracer's
    // own records do.
    const int32_t root = isRootless(form) ? -1 : int32_t(k % n_);
    const uint32_t start = nonBlockingFormOf(form);
    for (uint32_t r = 0; r < n_; ++r) {
        Rank& q = ranks_[r];
        starts[r] = q.t + rng_.uni(1, 10);
        full(r, start, starts[r], starts[r] + rng_.uni(1, 3), root, 0, 256, COMM_WORLD_ID, loc(F_SOLVER, 131));
        q.t = starts[r] + rng_.uni(20, 80);
    }
    const int64_t posted = *std::max_element(starts.begin(), starts.end());
    for (uint32_t r = 0; r < n_; ++r) {
        Rank& q = ranks_[r];
        // Completion comes after the rank's own overlapped work and after the last rank has
        // posted, whichever is later.
        const int64_t e = std::max(q.t, posted) + rng_.uni(2, 10);
        full(r, start | KIND_WAIT_BIT, q.t, e, root, 0, 256, COMM_WORLD_ID, loc(F_SOLVER, 132));
        q.t = e;
    }
    // A ring shift to the right: the send half at the call's start, the receive half to its end.
    const bool replace = k % 2 != 0;
    const uint32_t sendKind = replace ? K_SENDRECV_REPLACE_SEND : K_SENDRECV_SEND;
    const uint32_t callKind = replace ? K_SENDRECV_REPLACE : K_SENDRECV;
    const int32_t tag = 300;
    for (uint32_t r = 0; r < n_; ++r) starts[r] = ranks_[r].t + rng_.uni(1, 10);
    for (uint32_t r = 0; r < n_; ++r) {
        const uint32_t left = (r + n_ - 1) % n_, right = (r + 1) % n_;
        // The receive half needs the left neighbour's message, so it ends 3 to 12 after that
        // neighbour started. Its own start plus 2 is the lower bound, which keeps the record from
        // ending before it began.
        const int64_t e = std::max(starts[r] + 2, starts[left] + rng_.uni(3, 12));
        full(r, sendKind, starts[r], starts[r], int32_t(right), tag, 512, COMM_WORLD_ID, loc(F_SOLVER, 140));
        full(r, callKind, starts[r], e, int32_t(left), tag, 512, COMM_WORLD_ID, loc(F_SOLVER, 140));
        ranks_[r].t = e;
    }
    // Rank pairs (0,1), (2,3), ...: the first sends, the second probes the message and receives it.
    for (uint32_t p = 0; 2 * p + 1 < n_; ++p) {
        const uint32_t a = 2 * p, b = a + 1;
        Rank& sa = ranks_[a];
        Rank& rb = ranks_[b];
        const int64_t s = sa.t + rng_.uni(1, 10), e = s + rng_.uni(2, 6);
        full(a, K_SEND, s, e, int32_t(b), 301, 64, COMM_WORLD_ID, loc(F_SOLVER, 150));
        sa.t = e;
        // The probe can succeed once the send has started, while the receive further down also
        // waits for the send to end. The receive starts exactly where the probe stops.
        const int64_t ps = rb.t + rng_.uni(1, 10), pe = std::max(ps + 1, s + rng_.uni(1, 4));
        full(b, k % 2 ? K_IMPROBE : K_MPROBE, ps, pe, int32_t(a), 301, 64, COMM_WORLD_ID, loc(F_SOLVER, 151));
        const int64_t re = std::max(pe + 1, e + rng_.uni(1, 4));
        full(b, K_RECV, pe, re, int32_t(a), 301, 64, COMM_WORLD_ID, loc(F_SOLVER, 152));
        rb.t = re;
    }
}

void Generator::iteration(uint32_t k) {
    marker(SEC_HALO);
    if (n_ > 1) stencil();
    blocking(k);

    marker(SEC_COLL);
    // Opens an epoch with new column communicators, before the collective below may use them. With
    // 10 iterations and epochs of 3 this happens at k = 0, 3, 6 and 9.
    if (k % epochLen_ == 0) {
        for (auto& g : cols_) g.id = nextId_++;
        split(cols_, colOf_, loc(F_COMMS, 35));
    }
    static constexpr uint32_t cycle[] = {K_BCAST, K_REDUCE, K_SCATTER, K_GATHER, K_SCATTERV, K_GATHERV};
    const uint32_t kind = cycle[k % 6];
    // Six kinds on three communicator choices take 18 iterations, then the root advances. For k =
    // 20 the kind is cycle[2], a scatter, on the world (20 / 6 % 3 = 0) with root seed 1.
    const uint32_t rootSeed = k / 18;  // roots move through the communicators
    const uint32_t line = 110 + k % 6;
    switch (k / 6 % 3) {
    case 0: collective(kind, COMM_WORLD_ID, world_, rootSeed % n_, loc(F_SOLVER, line)); break;
    case 1: collectiveOn(kind, rows_, rootSeed, loc(F_SOLVER, line)); break;
    default: collectiveOn(kind, cols_, rootSeed, loc(F_SOLVER, line)); break;
    }
    if (opt_.newKinds) addedKinds(k);
    for (Rank& q : ranks_) q.t += rng_.uni(5, 50);
    // The second condition closes a last epoch that is cut short, so each column split is matched
    // by a free: with 10 iterations the frees follow k = 2, 5, 8 and 9.
    if (k % epochLen_ == epochLen_ - 1 || k + 1 == iterations_) freeComms(cols_, colOf_, loc(F_COMMS, 60), false);
}

void Generator::teardown() {
    marker(SEC_TEARDOWN);
    for (uint32_t r = 0; r < n_; ++r) {
        TraceWriter& w = ranks_[r].w;
        w.counter(iterations_, loc(F_HALO, 38));
        w.counter(uint32_t(collectives_), loc(F_SOLVER, 104));
        w.counter(uint32_t(rng_.uni(1000, 9999)), loc(F_MAIN, 44));
        stats_.records += 3;
    }
    freeComms(rows_, rowOf_, loc(F_COMMS, 64), opt_.leakComm);
    collective(K_REDUCE, COMM_WORLD_ID, world_, 0, loc(F_MAIN, 70));
    int64_t all = syncEnd();
    for (uint32_t r = 0; r < n_; ++r) {
        Rank& k = ranks_[r];
        int64_t s = k.t + rng_.uni(1, 20), e = std::max(s, all) + rng_.uni(10, 60);
        // Marks the last rank's record with a flag bit; its times are generated as for the other
        // ranks.
        uint32_t kind = opt_.unfinished && r + 1 == n_ ? (K_FINALIZE | KIND_UNFINISHED_BIT) : K_FINALIZE;
        brief(r, kind, s, e, loc(F_MAIN, 82));
        k.t = e;
    }
}

}  // namespace

uint32_t iterationsFor(const GenOptions& opt) {
    const bool byBytes = opt.targetBytes && !opt.targetRecords;
    const double target = byBytes ? double(opt.targetBytes) : double(opt.targetRecords ? opt.targetRecords : 20000);
    // Binary search for the smallest count whose estimate reaches the target, treating the
    // estimate as growing with the iterations. If even 2^30 falls short, 2^30 is returned. A
    // record target takes precedence over a byte target, and 20000 records apply when neither is
    // set.
    uint32_t lo = 1, hi = 1u << 30;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        Estimate e = estimate(opt, mid);
        if ((byBytes ? e.bytes : e.records) < target)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool generateTrace(const GenOptions& opt, std::FILE* out, GenStats& stats) {
    Generator g(opt, out, stats);
    return g.run();
}

// The numbers must match the File and Section values, which are what the records store.
std::string generatedAppDb() {
    return "[files]\n"
           "1:main.c\n"
           "2:halo.c\n"
           "3:solver.c\n"
           "4:comms.c\n"
           "[sections]\n"
           "1:setup\n"
           "2:halo_exchange\n"
           "3:collectives\n"
           "4:teardown\n";
}
