// Fuzz target: any bytes as a trace file. Reading must end with a result, and what was built
// must stay within what the bytes can hold.
#include <cstddef>
#include <cstdint>

#include "FuzzCommon.h"
#include "TTrace.h"
#include "TraceSummary.h"

namespace {

void check(TTrace& t, size_t size, int result) {
    FUZZ_CHECK(result == 0 || result == 1);
    uint64_t calls = 0, members = 0;
    for (const auto& p : t.processes) {
        calls += p->calls.size();
        FUZZ_CHECK(p->comms.size() >= 2);
        for (const TComm& c : p->comms) {
            members += c.members.size();
            FUZZ_CHECK(c.members.size() == c.size);
        }
    }
    // Every call record takes at least 28 bytes, every header 28, every counter 12, every member 4.
    FUZZ_CHECK(calls * 28 <= size);
    FUZZ_CHECK(t.processes.size() * 28 <= size);
    FUZZ_CHECK(t.counterList.size() * 12 <= size);
    FUZZ_CHECK(members * 4 <= size);
    FUZZ_CHECK(t.nodeCount() <= t.processCount());
    for (uint32_t i = 0; i < t.processCount(); ++i) {
        FUZZ_CHECK(t.processByRank(t.processes[i]->rank) != nullptr);
        for (TFunc* f = t.firstCall(i); f; f = t.nextCall(i))
            FUZZ_CHECK(t.processes[i]->linkCount(*f) <= t.processCount());
    }
}

}  // namespace

// trace-report's reading without records: the same result and processes as the loader, on one
// thread and on several.
void checkSummary(const std::string& name, const TTrace& loaded, int loadedResult) {
    vsk::SummaryRequest request;
    request.figures.times = request.figures.counts = request.figures.functions = true;
    request.figures.countSection = 1;
    request.sections = true;
    for (unsigned threads : {1u, 4u}) {
        request.threads = threads;
        request.rangeBytes = 64;  // several ranges even for small inputs
        vsk::TraceSummary s;
        int result;
        {
            QuietStreams quiet;
            result = s.read(name, request);
        }
        FUZZ_CHECK(result == loadedResult);
        if (result != 1) continue;
        FUZZ_CHECK(s.processCount() == loaded.processCount());
        FUZZ_CHECK(s.counters.size() == loaded.counterList.size());
        for (uint32_t i = 0; i < s.processCount(); ++i) {
            FUZZ_CHECK(s.processes[i].rank == loaded.processes[i]->rank);
            FUZZ_CHECK(s.processes[i].calls == loaded.processes[i]->calls.size());
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name = scratchFile(data, size);
    {
        TTrace t;
        int result;
        {
            QuietStreams quiet;
            result = t.readTrace(name, false);
        }
        checkSummary(name, t, result);
    }
    for (bool links : {true, false}) {
        TTrace t;
        int result;
        {
            QuietStreams quiet;
            result = t.readTrace(name, links);
            t.sortByRank();
            (void)t.sectionsUsed();
            (void)t.startTime();
            (void)t.endTime();
            t.sortByNode();
        }
        check(t, size, result);
    }
    return 0;
}
