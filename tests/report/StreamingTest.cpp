// trace-report's figures come from TraceSummary::read, in ranges framed on several threads or in
// one pass in file order, or from loaded records. They must be those of the record store:
// readTrace without links and the by-rank queries, with the same messages on the standard error
// stream and the same status. Random traces, some large enough to be split into several ranges,
// are read with every request the console makes, on 1 and on 8 threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Checks.h"
#include "ReportRun.h"
#include "TAppDb.h"
#include "TTrace.h"
#include "TraceSummary.h"

namespace {

using vsk::SummaryRequest;
using vsk::TraceSummary;

enum class Cut { none, call, members };

// What a random trace holds.
struct Shape {
    std::vector<uint32_t> ranks{0, 1, 2, 3, 4, 5};
    uint32_t nodes = 3;
    size_t bytes = 30000;       // headers with their records are added until the trace is this long
    uint32_t chunk = 40;        // at most this many records follow one header
    bool hop = false;           // later headers of a rank may name other nodes (the first one counts)
    bool counterFirst = false;  // counters before the first header
    bool callFirst = false;     // a call before the first header
    Cut cut = Cut::none;        // the last record is cut short
    double unknownAt = 0;       // > 0: an unknown type code at this fraction of the trace
    double overlongAt = 0;      // > 0: here a member count that reaches past the end of the file
    bool emptyRank = false;     // the last rank has headers and no calls
    bool noInitRank = false;    // the second rank starts without MPI_Init (its node has one)
    bool noInitNode = false;    // no process of the last node starts with MPI_Init
    bool refree = false;        // a communicator is freed twice
    bool hugeComm = false;      // one member list larger than the pieces the readers take at once
    bool fakeHeader = false;    // header bytes inside a record where a range would start
};

struct Case {
    const char* name;
    uint32_t seed;
    Shape shape;
    // Route of the read with 8 threads.
    bool ranges = false;       // several ranges
    bool splitFailed = false;  // the split was not trusted
    bool recordStore = false;  // the figures came from loaded records
    bool fifo = false;         // read from a FIFO instead of a regular file
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Writes a random trace by the shape and notes where its headers and plain full calls start.
class Generator {
public:
    Generator(const Shape& shape, uint32_t seed) : s_(shape), rng_(seed) {}

    std::string run();
    std::vector<size_t> headers, fullCalls;

private:
    struct Rank {
        uint32_t number = 0, node = 0;
        int64_t clock = 0;
        bool started = false, noInit = false, empty = false;
        std::vector<uint32_t> created;  // ids this process created
        std::set<uint32_t> freed;       // ids whose first entry was freed
    };

    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    uint32_t loc() { return TraceWriter::location(1 + pick(4), pick(200)); }
    uint32_t commFor(const Rank& r) {
        const uint32_t c = pick(10);
        if (c < 4 || r.created.empty()) return c == 9 ? 92 : (c == 8 ? 999 : 91);
        return c < 6 ? 92 : r.created[pick(static_cast<uint32_t>(r.created.size()))];
    }
    std::vector<uint32_t> members(uint32_t count) {
        std::vector<uint32_t> m;
        for (uint32_t i = 0; i < count; ++i) m.push_back(pick(pick(8) == 0 ? 64 : 12));
        return m;
    }
    void times(Rank& r, int64_t& start, int64_t& end) {
        start = r.clock;
        end = start + 1 + pick(5);
        r.clock = end + pick(3);
    }
    void full(Rank& r, uint32_t kind, int32_t peer, uint32_t comm) {
        int64_t a, b;
        times(r, a, b);
        fullCalls.push_back(w_.size());
        w_.call(kind, a, b, peer, static_cast<int32_t>(pick(4)), pick(1u << 20), comm, loc());
    }
    void shortCall(Rank& r, uint32_t kind) {
        int64_t a, b;
        times(r, a, b);
        w_.shortCall(kind, a, b, loc());
    }
    void first(Rank& r);
    void record(Rank& r);
    void header(Rank& r) {
        headers.push_back(w_.size());
        const uint32_t node = s_.hop && r.started && pick(4) == 0
                                  ? TraceWriter::ipv4(10, 1, 0, static_cast<uint8_t>(1 + pick(s_.nodes + 2)))
                                  : r.node;
        w_.header(r.number, node);
    }

    const Shape& s_;
    std::mt19937 rng_;
    TraceWriter w_;
    bool refreed_ = false, huge_ = false, unknown_ = false, overlong_ = false;
};

void Generator::first(Rank& r) {
    r.started = true;
    int64_t a, b;
    times(r, a, b);
    if (r.noInit && pick(2)) {
        fullCalls.push_back(w_.size());
        w_.call(3, a, b, 1);
    } else if (r.noInit) {
        // Freed at position 0, world or self counts as never freed until it is freed again.
        w_.commCall(36, a, b, pick(2) ? 91 : 92, {}, loc());
    } else if (pick(3) == 0) {
        w_.shortCall(1, a, b, loc());
    } else {
        w_.call(1, a, b, 0, 0, 0, 91, loc());
    }
}

void Generator::record(Rank& r) {
    static const uint32_t p2p[] = {3, 4, 8, 9, 16, 24, 25};
    static const uint32_t rooted[] = {5, 6, 11, 12, 13, 14};
    static const uint32_t shortKinds[] = {3, 4, 5, 6, 8, 9, 11, 12, 13, 14, 16, 24, 25, 1, 2, 7, 0x803, 0x806};
    static const uint32_t unfinished[] = {0x803, 0x804, 0x805, 0x806, 0x808, 0x80D, 0x818, 0x819};
    static const uint32_t creating[] = {33, 33, 32, 34, 35, 0x821, 0x824};
    static const uint32_t sections[] = {1, 2, 3, 5, 0, 0xFFFFFFFFu};
    const uint32_t what = pick(100);
    if (what < 28) {
        full(r, p2p[pick(7)], static_cast<int32_t>(pick(14)) - 1, commFor(r));
    } else if (what < 44) {
        full(r, rooted[pick(6)], static_cast<int32_t>(pick(7)), commFor(r));
    } else if (what < 60) {
        shortCall(r, shortKinds[pick(sizeof shortKinds / sizeof shortKinds[0])]);
    } else if (what < 65) {
        full(r, unfinished[pick(8)], static_cast<int32_t>(pick(7)), commFor(r));
    } else if (what < 70) {
        const uint32_t number = sections[pick(pick(10) == 0 ? 6 : 4)];
        if (pick(3) == 0) {
            fullCalls.push_back(w_.size());
            w_.call(67, r.clock, r.clock, static_cast<int32_t>(pick(5)), 0, pick(100), 91, number);
        } else {
            w_.section(number, r.clock);
        }
    } else if (what < 75) {
        w_.counter(pick(100), TraceWriter::location(pick(3), pick(3)));
    } else if (what < 78) {
        pick(2) ? w_.skip66() : w_.skip68();
    } else if (what < 85 && r.created.size() < 24) {  // short lists keep the record store's lookups quick
        const uint32_t id = pick(12) == 0 ? 92 : 500 + pick(6);
        int64_t a, b;
        times(r, a, b);
        w_.commCall(creating[pick(7)], a, b, id, members(pick(30) == 0 ? 300 : pick(6)), loc());
        r.created.push_back(id);
    } else if (what < 90) {
        // Frees hit the first entry with the id; each id of a process is freed once at most.
        std::vector<uint32_t> can;
        for (uint32_t id : r.created)
            if (!r.freed.count(id)) can.push_back(id);
        if (pick(10) == 0)
            for (uint32_t id : {91u, 92u})
                if (!r.freed.count(id)) can.push_back(id);
        if (can.empty()) {
            full(r, 4, 0, 91);
            return;
        }
        const uint32_t id = can[pick(static_cast<uint32_t>(can.size()))];
        int64_t a, b;
        times(r, a, b);
        w_.commCall(36, a, b, id, {}, loc());
        r.freed.insert(id);
    } else {
        full(r, p2p[pick(2)], static_cast<int32_t>(pick(6)), 91);
    }
}

std::string Generator::run() {
    std::vector<Rank> ranks(s_.ranks.size());
    for (size_t i = 0; i < ranks.size(); ++i) {
        Rank& r = ranks[i];
        r.number = s_.ranks[i];
        uint32_t node = static_cast<uint32_t>(i % s_.nodes);
        r.empty = s_.emptyRank && i + 1 == ranks.size();
        if (r.empty) node = 0;  // beside processes that have MPI_Init
        r.node = TraceWriter::ipv4(10, 1, 0, static_cast<uint8_t>(1 + node));
        r.clock = 1000 + 17 * static_cast<int64_t>(i);
        r.noInit = (s_.noInitRank && i == 1) || (s_.noInitNode && node == s_.nodes - 1);
    }
    if (s_.counterFirst) w_.counter(7, TraceWriter::location(2, 2)).counter(3, TraceWriter::location(2, 2));
    if (s_.callFirst) w_.call(3, 5, 6, 1);
    while (w_.size() < s_.bytes) {
        Rank& r = ranks[pick(static_cast<uint32_t>(ranks.size()))];
        header(r);
        if (r.empty) continue;
        uint32_t count = pick(6) == 0 ? 0 : 1 + pick(s_.chunk);
        if (count && !r.started) {
            first(r);
            --count;
        } else if (count && pick(3) == 0) {
            shortCall(r, 3 + pick(2));  // takes the message fields of whatever full record came last
            --count;
        }
        while (count-- > 0) record(r);
        if (s_.refree && !refreed_ && r.started && r.number != 0 && w_.size() > s_.bytes / 2) {
            int64_t a, b;
            times(r, a, b);
            // Between the frees the loader finds 777 freed, so its own rank in the broadcast is
            // its world rank, not 0 as in the list it ends with.
            w_.commCall(33, a, b, 777, {r.number}).commCall(36, a, b, 777, {});
            w_.call(5, a, b, 0, 0, 8, 777).commCall(36, a, b, 777, {});
            refreed_ = true;
        }
        if (s_.hugeComm && !huge_ && w_.size() > s_.bytes / 3) {
            // Never used by a call: only its length and its entry in the open list matter.
            w_.commCall(33, r.clock, r.clock + 1, 4000, members(140000), loc());
            huge_ = true;
        }
        if (s_.unknownAt > 0 && !unknown_ && w_.size() > s_.bytes * s_.unknownAt) {
            w_.u32(0xDEADBEEFu);
            unknown_ = true;
        }
        if (s_.overlongAt > 0 && !overlong_ && w_.size() > s_.bytes * s_.overlongAt) {
            // The records after it read as its member list, cut short by the end of the file.
            w_.rawFull(33, r.clock, r.clock + 1, 0x10000000u, 0, 0, 601, {});
            overlong_ = true;
        }
    }
    for (Rank& r : ranks) {
        if (r.empty || !r.started || pick(4) == 0) continue;
        header(r);
        full(r, pick(3) == 0 ? 0x802 : 2, 0, 91);
    }
    if (s_.cut == Cut::call) w_.call(4, 1, 2, 0).cut(9);
    if (s_.cut == Cut::members) w_.commCall(33, 1, 2, 600, {0, 1, 2, 3}).cut(6);
    return w_.bytes();
}

// Where the read with 8 threads looks for the start of range k: the first header at or after
// the k-th of (size / 1 MiB) equal parts, 4-aligned. Puts a type code 129 and a kind 32 there
// into the time fields of a full call record, before any true header of that part.
bool plantFakeHeader(std::string& bytes, const std::vector<size_t>& calls, const std::vector<size_t>& headers) {
    const uint64_t size = bytes.size();
    const uint64_t parts = std::min<uint64_t>(size >> 20, 32);
    for (uint64_t k = 1; k < parts; ++k) {
        const uint64_t from = (size * k / parts + 3) & ~uint64_t{3};
        const auto c = std::lower_bound(calls.begin(), calls.end(), from - 12);
        if (c == calls.end()) continue;
        const uint64_t at = *c + 12;  // the start time; the end time lies 8 bytes on
        const auto h = std::lower_bound(headers.begin(), headers.end(), from);
        if ((h != headers.end() && *h < at) || at >= size * (k + 1) / parts) continue;
        vsk::store32(bytes.data() + at, vsk::REC_SHORT);
        vsk::store32(bytes.data() + at + 8, vsk::K_HEADER);
        return true;
    }
    return false;
}

// The request Report.cpp makes for its options.
SummaryRequest reportRequest(bool timing, bool sendRecv, bool sectionList, bool functions, uint32_t section,
                             unsigned threads) {
    SummaryRequest r;
    r.figures.counts = true;
    r.figures.countSection = sendRecv ? section : 0;
    r.figures.times = timing;
    r.figures.functions = functions;
    r.figures.functionSection = section;
    r.sections = sendRecv || sectionList || functions;
    r.threads = threads;
    return r;
}

struct Findings : TCheckSink {
    std::vector<std::string> seen;
    void cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) override {
        seen.push_back("cut " + std::to_string(rank) + " " + name + " " + file + ":" + std::to_string(line));
    }
    void processWithoutCalls(int32_t rank) override { seen.push_back("none " + std::to_string(rank)); }
    void openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) override {
        seen.push_back("comm " + std::to_string(rank) + " " + std::to_string(id) + " " + file + ":" +
                       std::to_string(line));
    }
    void unequalCounts(int32_t a, int32_t b) override {
        seen.push_back("unequal " + std::to_string(a) + " " + std::to_string(b));
    }
};

std::string describe(const vsk::CallFields& f) {
    return std::to_string(f.location) + "/" + std::to_string(f.kind) + "/" + std::to_string(f.start) + "/" +
           std::to_string(f.end) + "/" + std::to_string(f.flags) + "/" + std::to_string(f.peer) + "/" +
           std::to_string(f.comm) + "/" + std::to_string(f.size);
}

// Writes the bytes into a FIFO for one reader, from a thread that waits for the reader to open
// it. A reader that stops early makes the writes fail instead of raising SIGPIPE.
class FifoFeed {
public:
    FifoFeed(const std::string& path, const std::string* bytes) {
        if (!bytes) return;
        thread_ = std::thread([path, bytes] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            for (size_t done = 0; done < bytes->size();) {
                const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(fd);
        });
    }
    FifoFeed(const FifoFeed&) = delete;
    FifoFeed& operator=(const FifoFeed&) = delete;
    ~FifoFeed() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// The record store's answers for one trace file, with the message counts of a section computed
// once for all the reads compared against it.
class Reference {
public:
    Reference(const std::string& path, const std::string* fifo) {
        testing::internal::CaptureStderr();
        {
            FifoFeed feed(path, fifo);
            status = trace.readTrace(path, false);
        }
        err = testing::internal::GetCapturedStderr();
        n = trace.processCount();
        if (status != 1) return;
        Findings f;
        checkTerminations(trace, f);
        checkCommunicators(trace, f);
        checkSendRecv(trace, f);
        findings = f.seen;
    }

    // Sent and received of every pair (r, q), r and q below the process count.
    const std::vector<std::pair<int32_t, int32_t>>& counts(uint32_t section) {
        auto [it, fresh] = counts_.try_emplace(section);
        if (fresh) {
            it->second.assign(static_cast<size_t>(n) * n, {-1, -1});
            for (uint32_t r = 0; r < n; ++r)
                for (uint32_t q = 0; q < n; ++q) {
                    auto& cell = it->second[static_cast<size_t>(r) * n + q];
                    trace.messageCounts(r, q, cell.first, cell.second, section);
                }
        }
        return it->second;
    }

    TTrace trace;
    int status = -1;
    std::string err;
    uint32_t n = 0;
    std::vector<std::string> findings;

private:
    std::map<uint32_t, std::vector<std::pair<int32_t, int32_t>>> counts_;
};

void expectRowsEqual(Reference& ref, const TraceSummary& s, bool ofSection, uint32_t section) {
    const auto& want = ref.counts(section);
    const uint32_t n = ref.n;
    for (uint32_t r = 0; r < n; ++r) {
        const vsk::ProcessSummary* p = s.processByRank(r);
        if (!p) continue;
        const TMessageRow& row = ofSection ? p->sectionCounts : p->counts;
        EXPECT_TRUE(row.present) << "rank " << r << " section " << section;
        for (uint32_t q = 0; q < n; ++q) {
            const auto& cell = want[static_cast<size_t>(r) * n + q];
            EXPECT_EQ(row.sentTo(q), cell.first) << r << " -> " << q << " section " << section;
            EXPECT_EQ(row.receivedFrom(q), cell.second) << r << " <- " << q << " section " << section;
        }
    }
}

// Reads the file with the summary and compares everything the request asks for.
void expectSameAsRecordStore(Reference& ref, const std::string& path, const std::string* fifo,
                             const SummaryRequest& request, TraceSummary& s) {
    testing::internal::CaptureStderr();
    int status = -1;
    {
        FifoFeed feed(path, fifo);
        status = s.read(path, request);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, ref.status);
    EXPECT_EQ(err, ref.err);
    if (status != 1 || ref.status != 1) return;

    const TTrace& t = ref.trace;
    const uint32_t n = ref.n;
    ASSERT_EQ(s.processCount(), n);
    for (uint32_t i = 0; i < n; ++i) {
        const TProcess& p = *t.processes[i];
        const vsk::ProcessSummary& q = s.processes[i];
        SCOPED_TRACE("position " + std::to_string(i) + ", rank " + std::to_string(p.rank));
        EXPECT_EQ(q.rank, p.rank);
        EXPECT_EQ(q.node, p.node);
        EXPECT_EQ(q.nodeIndex, p.nodeIndex);
        ASSERT_EQ(q.calls, p.calls.size());
        if (!p.calls.empty()) {
            EXPECT_EQ(describe(q.first), describe(p.callAt(0)));
            EXPECT_EQ(describe(q.last), describe(p.callAt(static_cast<uint32_t>(p.calls.size() - 1))));
        }
    }
    for (uint32_t r = 0; r < n; ++r) {
        SCOPED_TRACE("rank " + std::to_string(r));
        const vsk::ProcessSummary* q = s.processByRank(r);
        ASSERT_EQ(q != nullptr, t.processByRank(r) != nullptr);
        if (!q) continue;
        uint32_t nodeIndex = 0, node = 0;
        t.processNode(r, nodeIndex, node);
        EXPECT_EQ(q->nodeIndex, nodeIndex);
        EXPECT_EQ(q->node, node);
        if (request.figures.times) {
            int64_t init = -1, fin = -1, send = -1, recv = -1;
            t.processTimes(r, init, fin, send, recv);
            EXPECT_TRUE(q->times.present);
            EXPECT_EQ(q->times.duration, t.processDuration(r));
            EXPECT_EQ(q->times.init, init);
            EXPECT_EQ(q->times.fin, fin);
            EXPECT_EQ(q->times.send, send);
            EXPECT_EQ(q->times.recv, recv);
        }
        if (request.figures.functions) {
            EXPECT_EQ(q->functions, t.functionCounts(r, request.figures.functionSection));
        }
        std::vector<uint32_t> open(2 * 4096);
        const uint32_t pairs = t.openComms(r, static_cast<uint32_t>(open.size()), open.data());
        ASSERT_EQ(q->openComms.size(), pairs);
        for (uint32_t k = 0; k < pairs; ++k) {
            EXPECT_EQ(q->openComms[k].id, open[2 * k]);
            EXPECT_EQ(q->openComms[k].location, open[2 * k + 1]);
        }
    }
    expectRowsEqual(ref, s, false, 0);
    if (request.figures.countSection != 0) expectRowsEqual(ref, s, true, request.figures.countSection);

    const std::vector<TCounter> counters = t.counters();
    ASSERT_EQ(s.counters.size(), counters.size());
    for (size_t k = 0; k < counters.size(); ++k) {
        EXPECT_EQ(s.counters[k].rank, counters[k].rank) << "counter " << k;
        EXPECT_EQ(s.counters[k].count, counters[k].count) << "counter " << k;
        EXPECT_EQ(s.counters[k].location, counters[k].location) << "counter " << k;
    }
    if (request.sections) {
        EXPECT_EQ(s.sections, t.sectionsUsed());
    }

    // What the console's checks find on either.
    const TAppDb db;
    Findings f;
    checkTerminations(s, db, f);
    checkCommunicators(s, db, f);
    std::vector<TMessageRow> rows(n);
    for (uint32_t r = 0; r < n; ++r)
        if (const vsk::ProcessSummary* p = s.processByRank(r)) rows[r] = p->counts;
    checkSendRecv(rows, f);
    EXPECT_EQ(f.seen, ref.findings);
}

// Every request the console makes, with 1 and with 8 threads, into one summary object that is
// read again each time. fifo: the bytes to feed to each reader of a FIFO at path. Returns the
// route of the last read with 8 threads.
TraceSummary::Route readEveryWay(const std::string& path, const std::string* fifo = nullptr) {
    Reference ref(path, fifo);
    std::vector<uint32_t> used = ref.status == 1 ? ref.trace.sectionsUsed() : std::vector<uint32_t>{0};
    const uint32_t s = used.size() > 1 ? used[used.size() / 2] : 0;
    struct Options {
        const char* text;
        bool t, sr, b, f;
        uint32_t section;
    };
    const Options options[] = {
        {"", false, false, false, false, 0},
        {"-t -p -c", true, false, false, false, 0},
        {"-s -B s", false, true, false, false, s},
        {"-f -b -B s", false, false, true, true, s},
        {"-t -s -p -c -b -f -B s", true, true, true, true, s},
        {"-s -f -B 77", false, true, false, true, 77},
    };
    TraceSummary::Route route;
    TraceSummary summary;
    for (unsigned threads : {1u, 8u})
        for (const Options& o : options) {
            SCOPED_TRACE(std::string("options \"") + o.text + "\", section " + std::to_string(o.section) +
                         ", threads " + std::to_string(threads));
            expectSameAsRecordStore(ref, path, fifo, reportRequest(o.t, o.sr, o.b, o.f, o.section, threads), summary);
            if (threads == 1) {
                EXPECT_LE(summary.route().ranges, 1u);
                EXPECT_FALSE(summary.route().splitFailed);
            } else {
                route = summary.route();
            }
        }
    return route;
}

class StreamingEquivalence : public testing::TestWithParam<Case> {};

TEST_P(StreamingEquivalence, SameFiguresMessagesAndStatusAsTheRecordStore) {
    const Case& c = GetParam();
    Generator g(c.shape, c.seed);
    std::string bytes = g.run();
    if (c.shape.fakeHeader) {
        ASSERT_TRUE(plantFakeHeader(bytes, g.fullCalls, g.headers));
    }
    std::string path;
    if (c.fifo) {
        path = scratchDir() + "/" + c.name + ".vsk";
        std::filesystem::remove(path);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
        path = writeFile(std::string(c.name) + ".vsk", bytes);
    }
    const TraceSummary::Route route = readEveryWay(path, c.fifo ? &bytes : nullptr);
    if (c.ranges) {
        EXPECT_GT(route.ranges, 1u);
    }
    EXPECT_EQ(route.splitFailed, c.splitFailed);
    if (c.splitFailed) {
        EXPECT_EQ(route.ranges, 1u);
    }
    EXPECT_EQ(route.recordStore, c.recordStore);
    if (!HasFailure()) std::filesystem::remove(path);  // a failing case keeps its trace
}

constexpr size_t kMiB = size_t{1} << 20;  // the read with 8 threads splits a file into ranges of at least this

const Case kCases[] = {
    {"small_mixed", 11, {.hop = true, .counterFirst = true}},
    {"small_single_rank", 12, {.ranks = {0}, .nodes = 1, .bytes = 4000}},
    {"empty_process_and_rank_without_init",
     13,
     {.ranks = {0, 1, 2, 3, 4}, .nodes = 2, .emptyRank = true, .noInitRank = true}},
    {"node_without_init", 14, {.noInitNode = true}},
    {"call_before_first_header", 15, {.counterFirst = true, .callFirst = true}},
    {"unknown_type_code", 16, {.unknownAt = 0.5}},
    {"cut_call_at_end", 17, {.cut = Cut::call}},
    {"cut_member_list_at_end", 18, {.cut = Cut::members}},
    {"free_reaches_back", 19, {.refree = true}, false, false, true},
    {"free_reaches_back_with_cut_and_build_messages",
     20,
     {.ranks = {0, 1, 2, 3, 4}, .nodes = 2, .cut = Cut::call, .emptyRank = true, .noInitRank = true, .refree = true},
     false,
     false,
     true},
    {"large_interleaved",
     21,
     {.ranks = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
      .nodes = 4,
      .bytes = 5 * kMiB,
      .chunk = 12,
      .hop = true,
      .counterFirst = true},
     true},
    {"large_long_segments_huge_member_list",
     22,
     {.ranks = {0, 1, 2, 3}, .nodes = 2, .bytes = 5 * kMiB, .chunk = 30000, .hugeComm = true},
     true},
    {"large_sparse_ranks_on_several_nodes",
     23,
     {.ranks = {0, 2, 3, 5, 7}, .nodes = 2, .bytes = 4 * kMiB, .hop = true, .emptyRank = true, .noInitRank = true},
     true},
    {"large_only_ranks_5_and_7", 24, {.ranks = {5, 7}, .nodes = 2, .bytes = 3 * kMiB}, true},
    {"large_cut_at_end", 25, {.bytes = 3 * kMiB, .cut = Cut::members}, true},
    {"large_unknown_type_code", 26, {.bytes = 4 * kMiB, .unknownAt = 0.6}, true},
    {"large_call_before_first_header", 27, {.bytes = 3 * kMiB, .callFirst = true}},
    {"large_node_without_init", 28, {.bytes = 3 * kMiB, .noInitNode = true}, true},
    {"large_split_must_fall_back", 29, {.bytes = 4 * kMiB, .fakeHeader = true}, false, true},
    {"large_member_count_past_the_end", 32, {.bytes = 4 * kMiB, .overlongAt = 0.3}, false, true},
    {"large_free_reaches_back",
     30,
     {.ranks = {0, 1, 2, 3, 4}, .nodes = 2, .bytes = 3 * kMiB, .cut = Cut::members, .emptyRank = true, .refree = true},
     true,
     false,
     true},
    {"large_from_fifo",
     31,
     {.bytes = 3 * kMiB, .hop = true, .counterFirst = true, .cut = Cut::members},
     true,
     false,
     false,
     true},
};

// Files of a few records, and names that cannot be read.
TEST(StreamingEdgeFiles, TinyFilesAndUnreadableNames) {
    const uint32_t a = TraceWriter::ipv4(10, 2, 0, 1), b = TraceWriter::ipv4(10, 2, 0, 2);
    struct Tiny {
        const char* name;
        TraceWriter w;
    };
    std::vector<Tiny> tiny;
    auto add = [&](const char* name) -> TraceWriter& { return tiny.emplace_back(Tiny{name, {}}).w; };
    add("empty");
    add("three_bytes").u32(0x44).cut(1);
    add("lone_68").skip68();
    add("counter_only").counter(4, 9).counter(2, 9);
    add("header_only").header(0, a);
    add("code_0_first").u32(0);
    add("code_65_after_a_process").header(0, a).call(1, 10, 20).u32(65);
    add("cut_header").header(0, a).call(1, 10, 20).header(1, a).cut(5);
    add("member_count_past_the_end")
        .header(0, a)
        .call(1, 10, 20)
        .rawFull(34, 20, 21, 1000, 0, 0, 600, {0, 0})
        .header(1, a)
        .call(1, 10, 20)
        .call(2, 20, 30);
    add("three_stray_bytes_at_end").header(0, a).call(1, 10, 20).u32(130).cut(1);
    add("init_at_time_0").header(0, a).call(1, 0, 20).call(2, 30, 40);
    add("later_init_at_time_0_on_the_node").header(0, a).call(1, 5, 20).header(1, a).call(1, 0, 20);
    // Rank 1 frees world and self with its first call: self stays open, world is freed again.
    add("world_and_self_freed_first")
        .header(0, a)
        .call(1, 10, 20)
        .call(3, 20, 21, 1)
        .header(1, a)
        .commCall(36, 10, 11, 92, {})
        .commCall(36, 11, 12, 91, {})
        .call(1, 12, 20)
        .commCall(33, 20, 21, 500, {1, 0})
        .call(5, 21, 22, 1, 0, 0, 91)
        .call(6, 22, 23, 1, 0, 0, 500)
        .commCall(36, 23, 24, 91, {})
        .call(5, 24, 25, 1, 0, 0, 91)
        .call(4, 25, 26, 0, 0, 0, 92)
        .header(2, b)
        .call(1, 10, 20)
        .shortCall(3, 20, 21);
    constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    add("times_that_wrap").header(0, a).call(1, 10, 20).call(3, lo, hi, 0).call(4, hi, lo, 0).call(2, hi - 1, lo + 3);
    // Counters of no process and of the process with rank 0xFFFFFFFF sort together, in file order.
    add("rank_ffffffff").counter(1, 5).header(0xFFFFFFFFu, a).call(1, 10, 20).counter(2, 5).counter(3, 1);
    for (const Tiny& t : tiny) {
        SCOPED_TRACE(t.name);
        readEveryWay(writeTrace(std::string(t.name) + ".vsk", t.w));
    }
    SCOPED_TRACE("missing file and directory");
    readEveryWay(scratchDir() + "/absent.vsk");
    readEveryWay(scratchDir());
}

// More ranks than the one-pass read keeps in its dense row: the messages to the ranks beyond it
// are kept apart and must still reach the rows, and the findings must be the same.
TEST(StreamingEdgeFiles, MoreRanksThanTheDenseRow) {
    const uint32_t n = 70000;
    TraceWriter w;
    for (uint32_t r = 0; r < n; ++r) {
        w.header(r, TraceWriter::ipv4(10, 3, static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)));
        w.call(1, 10, 20).call(3, 20, 21, static_cast<int32_t>((r * 7 + 3) % n));
        w.call(4, 21, 22, static_cast<int32_t>((r + n - 10) % n));
        if (r % 1000 == 0) w.call(5, 22, 23, 69999).call(6, 23, 24, 65537);
    }
    const std::string path = writeTrace("many.vsk", w);
    TTrace t;
    ASSERT_EQ(t.readTrace(path, false), 1);
    const std::vector<TMessageRow> want = messageCountRows(t, 0);
    Findings expected;
    checkSendRecv(want, expected);
    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        TraceSummary s;
        ASSERT_EQ(s.read(path, reportRequest(false, false, false, false, 0, threads)), 1);
        ASSERT_EQ(s.processCount(), n);
        std::vector<TMessageRow> rows(n);
        for (uint32_t r = 0; r < n; ++r) {
            const TMessageRow& row = s.processByRank(r)->counts;
            ASSERT_EQ(row.allSent, want[r].allSent) << "rank " << r;
            ASSERT_EQ(row.allReceived, want[r].allReceived) << "rank " << r;
            ASSERT_EQ(row.cells.size(), want[r].cells.size()) << "rank " << r;
            for (size_t k = 0; k < row.cells.size(); ++k) {
                ASSERT_EQ(row.cells[k].rank, want[r].cells[k].rank) << "rank " << r;
                ASSERT_EQ(row.cells[k].sent, want[r].cells[k].sent) << "rank " << r;
                ASSERT_EQ(row.cells[k].received, want[r].cells[k].received) << "rank " << r;
            }
            rows[r] = row;
        }
        Findings f;
        checkSendRecv(rows, f);
        EXPECT_EQ(f.seen, expected.seen);
    }
    if (!HasFailure()) std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Traces, StreamingEquivalence, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
