// Loading on many threads, the file cut into many ranges, builds exactly the model that the
// reading of the file as one range on one thread builds: processes, records, details,
// communicators, counters, links, node shifts, the result and the messages.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "Fixture.h"
#include "TraceGenerator.h"
#include "TraceLoading.h"

namespace {

// Everything readTrace leaves in the model, as text.
std::string dump(const TTrace& t) {
    std::ostringstream o;
    for (const TNode& n : t.nodes) o << "node " << n.initGlobal << ' ' << n.initLocal << '\n';
    for (const TCounter& c : t.counterList) o << "counter " << c.rank << ' ' << c.count << ' ' << c.location << '\n';
    auto locate = [&](const TFunc* f) {
        for (const auto& p : t.processes)
            if (!p->calls.empty() && f >= p->calls.data() && f < p->calls.data() + p->calls.size())
                return std::to_string(p->rank) + ":" + std::to_string(p->positionOf(*f));
        return std::string("?");
    };
    for (const auto& p : t.processes) {
        o << "process " << p->rank << ' ' << p->node << ' ' << p->nodeIndex << '\n';
        for (uint32_t i = 0; i < p->calls.size(); ++i) {
            const TCall c = p->callAt(i);
            o << ' ' << c.location << ' ' << c.kind << ' ' << c.start << ' ' << c.end << ' ' << c.flags << ' ' << c.peer
              << ' ' << c.comm << ' ' << c.tag << ' ' << c.size;
            for (const TLink& l : p->linksOf(p->calls[i])) o << " ->" << l.rank << '@' << locate(l.call);
            o << '\n';
        }
        for (const TComm& c : p->comms) {
            o << " comm " << c.id << ' ' << c.size << ' ' << c.createdAt << ' ' << c.freedAt << ':';
            for (uint32_t m : c.members) o << ' ' << m;
            o << '\n';
        }
    }
    return o.str();
}

struct Loaded {
    std::string model;
    LoadResult result;
};

Loaded loadWith(const std::string& bytes, unsigned threads, uint64_t minRange) {
    vsk::setLoadSettings(vsk::LoadSettings{threads, minRange});
    const std::string path = writeFile(bytes);
    Loaded out;
    TTrace t;
    testing::internal::CaptureStderr();
    out.result.result = t.readTrace(path);
    out.result.err = testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
    out.model = dump(t);
    vsk::setLoadSettings(vsk::LoadSettings{});
    return out;
}

void expectSameModel(const std::string& bytes) {
    const Loaded one = loadWith(bytes, 1, uint64_t{1} << 20);
    for (const auto& [threads, range] : {std::pair<unsigned, uint64_t>{8, 64}, {3, 200}, {16, 1000}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, ranges from " + std::to_string(range) + " bytes");
        const Loaded many = loadWith(bytes, threads, range);
        EXPECT_EQ(many.result.result, one.result.result);
        EXPECT_EQ(many.result.err, one.result.err);
        EXPECT_EQ(many.model, one.model);
    }
}

// A random trace: headers that switch between ranks and repeat them, short records right after
// headers (they take the fields of another process's last full record), rooted collectives on
// created, freed and freed-again communicators, counters and sections.
std::string randomTrace(uint32_t seed, uint32_t ranks, uint32_t records) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    TraceWriter w;
    std::vector<int64_t> clock(ranks, 0);
    std::vector<bool> started(ranks, false);
    const uint32_t nodes[] = {0x0100000Au, 0x0200000Au, 0x0300000Au};
    uint32_t rank = pick(ranks);
    w.header(rank, nodes[pick(3)]);
    static const uint32_t kinds[] = {3, 4, 5, 6, 8, 9, 11, 12, 13, 14, 24, 25, 16, 2, 0x803};
    for (uint32_t k = 0; k < records; ++k) {
        if (pick(12) == 0) {
            rank = pick(ranks);
            w.header(rank, nodes[pick(3)]);
            if (pick(2) == 0) w.shortCall(kinds[pick(15)], clock[rank], clock[rank] + 1, pick(5));
        }
        int64_t& t = clock[rank];
        const int64_t s = t + 1 + pick(5), e = s + 1 + pick(20);
        t = e;
        if (!started[rank]) {
            started[rank] = true;
            w.call(1, s, e, 0, 0, 0, 91, 7);
            continue;
        }
        const uint32_t comm = pick(4) == 0 ? 91 : 100 + pick(4);
        switch (pick(10)) {
        case 0: w.section(1 + pick(3), s); break;
        case 1: w.counter(pick(9), pick(4)); break;
        case 2: {
            std::vector<uint32_t> members;
            for (uint32_t m = 0; m < ranks; ++m)
                if (pick(3) != 0 || m == rank) members.push_back(m);
            std::shuffle(members.begin(), members.end(), rng);
            w.commCall(33, s, e, 100 + pick(4), members, pick(6));
            break;
        }
        case 3: w.commCall(36, s, e, pick(5) == 0 ? 91 : 100 + pick(4), {}, pick(6)); break;
        case 4: w.shortCall(kinds[pick(15)], s, e, pick(6)); break;
        default:
            w.call(kinds[pick(15)], s, e, static_cast<int32_t>(pick(ranks + 1)) - 1, static_cast<int32_t>(pick(3)),
                   pick(4) * 16, comm, pick(6));
        }
    }
    return w.bytes();
}

TEST(ParallelLoad, RandomTracesGiveTheModelOfOneRange) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expectSameModel(randomTrace(seed, 2 + seed % 7, 300 + 40 * seed));
    }
}

TEST(ParallelLoad, FailuresAfterTheCutStopWhereOneRangeStops) {
    const std::string body = randomTrace(99, 5, 800);
    TraceWriter bad;
    bad.u32(65);
    TraceWriter cutShort;
    cutShort.call(3, 1, 2).cut(10);
    // An unknown code in the middle: the records before it stay, those after it are not read.
    const std::string middle = body.substr(0, body.size() / 2 / 4 * 4) + bad.bytes() + body;
    for (const std::string& bytes : {middle, body + bad.bytes(), body + cutShort.bytes()}) expectSameModel(bytes);
    // A call before the first header.
    TraceWriter early;
    early.call(3, 1, 2);
    expectSameModel(early.bytes() + body);
}

TEST(ParallelLoad, GeneratedChunkedTracesGiveTheModelOfOneRange) {
    for (const uint64_t chunk : {uint64_t{512}, uint64_t{4096}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        GenOptions opt;
        opt.ranks = 12;
        opt.nodes = 3;
        opt.seed = chunk;
        opt.targetRecords = 6000;
        opt.chunkBytes = chunk;
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        GenStats stats;
        ASSERT_TRUE(generateTrace(opt, f, stats));
        std::string bytes(static_cast<size_t>(std::ftell(f)), '\0');
        std::rewind(f);
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
        expectSameModel(bytes);
    }
}

// Address space for little more than what the process holds already: the load runs out of
// memory, says so in one line and leaves the trace empty.
TEST(ParallelLoad, OutOfMemoryLeavesTheTraceEmpty) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    // Records enough for a mapping of their own, which the heap the earlier tests left free cannot stand in for.
    const std::string path = writeFile(randomTrace(7, 6, 400000));
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err[1], 2);
        vsk::setLoadSettings(vsk::LoadSettings{1, uint64_t{1} << 20});
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long long vm = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) vm = std::stoull(line.substr(7)) * 1024;
        const rlimit limit{vm + (1u << 20), vm + (1u << 20)};
        setrlimit(RLIMIT_AS, &limit);
        TTrace t;
        const int r = t.readTrace(path);
        const char verdict[] = {static_cast<char>('0' + r), t.outOfMemory() ? 'M' : '-', t.isEmpty() ? 'E' : '-'};
        (void)!write(out[1], verdict, sizeof verdict);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    char verdict[3] = {};
    ASSERT_EQ(read(out[0], verdict, sizeof verdict), 3);
    std::string text;
    char buf[256];
    for (ssize_t got; (got = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    int status = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    close(err[0]);
    std::remove(path.c_str());
    EXPECT_EQ(std::string(verdict, 3), "0ME");
    EXPECT_EQ(text, "Error: memory allocation error\n");
}

}  // namespace
