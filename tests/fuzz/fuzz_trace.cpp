// Fuzz target: any bytes as a trace file. Reading must end with a result, and what was built
// must stay within what the bytes can hold.
#include <cstddef>
#include <cstdint>

#include "CallSearch.h"
#include "FuzzCommon.h"
#include "TTrace.h"
#include "TraceSummary.h"
#include "WaitIndex.h"
#include "WaitStates.h"

namespace {

// Holds for a failed read as well as a good one, and in whatever order the processes have been
// sorted: the trace must be consistent even when the result is 0.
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
    // For example, 100 bytes have room for three headers (84 bytes) but not for four (112), so a
    // fourth process would have come from nowhere in the input.
    FUZZ_CHECK(t.processes.size() * 28 <= size);
    FUZZ_CHECK(t.counterList.size() * 12 <= size);
    FUZZ_CHECK(members * 4 <= size);
    FUZZ_CHECK(t.nodeCount() <= t.processCount());
    for (uint32_t i = 0; i < t.processCount(); ++i) {
        // Asks only that some process is found, not this very one, so entries sharing a rank would
        // pass.
        FUZZ_CHECK(t.processByRank(t.processes[i]->rank) != nullptr);
        // nextCall gets just the process index, so the walk's position is not held here; do not
        // start another walk of the same process inside this loop.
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
            // The inner block ends the muting before the checks, so that a failure message reaches
            // stderr.
            QuietStreams quiet;
            result = s.read(name, request);
        }
        FUZZ_CHECK(result == loadedResult);
        // After a failed read only the result has to agree; the contents are not compared.
        if (result != 1) continue;
        FUZZ_CHECK(s.processCount() == loaded.processCount());
        FUZZ_CHECK(s.counters.size() == loaded.counterList.size());
        // Compares by position, so the loaded trace must still be in the order the reader left it,
        // and the equal counts checked above keep both indexes in range.
        for (uint32_t i = 0; i < s.processCount(); ++i) {
            FUZZ_CHECK(s.processes[i].rank == loaded.processes[i]->rank);
            FUZZ_CHECK(s.processes[i].calls == loaded.processes[i]->calls.size());
        }
    }
}

// Exact comparison, order of entries included and with no tolerance. The sizes are compared first
// because the loops index both sides by the length of a.
bool sameWaits(const TWaitStates& a, const TWaitStates& b) {
    if (a.complete != b.complete || a.ranks.size() != b.ranks.size() || a.sites.size() != b.sites.size() ||
        a.pairs.size() != b.pairs.size())
        return false;
    for (size_t r = 0; r < a.ranks.size(); ++r)
        if (a.ranks[r].present != b.ranks[r].present || a.ranks[r].run != b.ranks[r].run ||
            a.ranks[r].mpi != b.ranks[r].mpi || a.ranks[r].wait != b.ranks[r].wait)
            return false;
    for (size_t k = 0; k < a.sites.size(); ++k)
        if (a.sites[k].location != b.sites[k].location || a.sites[k].kind != b.sites[k].kind ||
            a.sites[k].count != b.sites[k].count || a.sites[k].total != b.sites[k].total ||
            a.sites[k].worstRank != b.sites[k].worstRank || a.sites[k].worstWait != b.sites[k].worstWait)
            return false;
    for (size_t k = 0; k < a.pairs.size(); ++k)
        if (a.pairs[k].receiver != b.pairs[k].receiver || a.pairs[k].sender != b.pairs[k].sender ||
            a.pairs[k].count != b.pairs[k].count || a.pairs[k].total != b.pairs[k].total)
            return false;
    return true;
}

// The viewer's analyses of a loaded trace: the wait index gives the tables computeWaitStates gives,
// also after a sort, and the search outwards finds what the full search finds.
void checkAnalyses(TTrace& t) {
    const auto index = TWaitIndex::build(t, 2);
    FUZZ_CHECK(index != nullptr);
    const int64_t from = t.startTime(), to = t.endTime();
    // The first round uses the trace as loaded, the second after sortByRank. The index is
    // deliberately not rebuilt between them: it has to keep giving the right tables for the
    // reordered processes.
    for (int round = 0; round < 2; ++round) {
        // One default window and one over the first half of the trace. Halving before adding
        // avoids signed overflow: two times of 6e18 fit in int64_t, their sum does not. The price
        // is rounding, as 3 and 5 give 1 + 2 = 3.
        for (const TTimeWindow& window : {TTimeWindow{}, TTimeWindow{from, from / 2 + to / 2}}) {
            TWaitRequest q;
            q.window = window;
            q.threads = 2;
            FUZZ_CHECK(sameWaits(index->states(t, q), computeWaitStates(t, q)));
        }
        t.sortByRank();
    }
    // Built after the sorting, so that the order and the full match set describe the same
    // arrangement of processes.
    const TCallOrder order(t, 2);
    TCallCriteria any;
    const TMatchSet set = findCalls(t, any, 2);
    for (const bool forward : {true, false}) {
        // A made-up starting point halfway through the trace with a null last field, so both
        // searches start from a place that need not be a call.
        const TCallMatch middle{from / 2 + to / 2, 0, 0, 0, 0, nullptr};
        const std::optional<TCallMatch> want = set.next(middle, forward);
        const std::optional<TCallMatch> got = findNextCall(t, any, order, middle, forward, 2);
        // Must come before the comparison below, which tests only want before dereferencing both.
        FUZZ_CHECK(want.has_value() == got.has_value());
        if (want) FUZZ_CHECK(*want == *got);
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
        // Runs on a trace of its own, before any sorting, and reads the scratch file again by
        // name, so the file must not be rewritten until the target is done.
        checkSummary(name, t, result);
    }
    // Loads afresh for each setting, so nothing sorted or linked in one pass carries over to the
    // next.
    for (bool links : {true, false}) {
        TTrace t;
        int result;
        {
            QuietStreams quiet;
            result = t.readTrace(name, links);
            // The analyses need a trace that loaded fully; the sorts and time queries after them
            // run even when reading failed and must cope with what is there.
            if (links && result == 1) checkAnalyses(t);
            t.sortByRank();
            (void)t.sectionsUsed();
            (void)t.startTime();
            (void)t.endTime();
            // Leaves the processes in node order for check, where the earlier steps had them by
            // rank.
            t.sortByNode();
        }
        check(t, size, result);
    }
    return 0;
}
