// OTF2 benchmark, every figure measured in this one run:
//   .vsk -> OTF2: records per second of the whole conversion (loading the trace included)
//   trace-report -t on the archive / the library's own parallel local readers reading every
//   event of the archive with callbacks that only count (the least any importer must do)
//
//   bench-otf2 TRACE.vsk WORKDIR TRACE-REPORT [RUNS]
//
// Prints best and median of RUNS runs of each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
// The library's lock helpers are defined in the header and need the C allocation functions.
#include <otf2/OTF2_Pthread_Locks.h>
#include <otf2/otf2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Otf2Convert.h"
#include "Parallel.h"
#include "TAppDb.h"

// The measurement runs in two phases. main first repeats the conversion, recreating the work
// directory each time, and the archive left by the last repetition feeds the second phase. There
// each round reads that archive once in this process through minimalRead and once in a child
// process started by run, so the two reading times come from the same files. Elapsed seconds
// collect in one Figures per measurement and are reduced to best and median at the end. A failed
// conversion or a nonzero child result ends the program with 1 before any figure is printed.
extern char** environ;

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Wall-clock seconds of one measurement, in run order. Both reductions need at least one entry: an
// empty vector would be dereferenced at its end.
struct Figures {
    std::vector<double> runs;
    double best() const { return *std::min_element(runs.begin(), runs.end()); }
    double median() const {
        std::vector<double> s = runs;
        std::sort(s.begin(), s.end());
        // The upper middle for an even number of runs: with 4 runs this is index 2, the third
        // smallest.
        return s[s.size() / 2];
    }
};

// The user pointer is the counter of the location being read, so a plain increment is enough as
// long as one thread reads that location. Returning success lets the library go on to the next
// event.
OTF2_CallbackCode count(OTF2_LocationRef, OTF2_TimeStamp, uint64_t, void* u, OTF2_AttributeList*) {
    ++*static_cast<uint64_t*>(u);
    return OTF2_CALLBACK_SUCCESS;
}
// Event callbacks share five leading parameters and differ in what follows. A holds those trailing
// types and must match the signature its setter expects; the values are dropped.
template <class... A>
OTF2_CallbackCode countWith(OTF2_LocationRef l, OTF2_TimeStamp t, uint64_t p, void* u, OTF2_AttributeList* a, A...) {
    return count(l, t, p, u, a);
}

// Every event of every location, read by the library on all cores; the number of events.
uint64_t minimalRead(const std::string& anchor) {
    OTF2_Reader* reader = OTF2_Reader_Open(anchor.c_str());
    if (!reader) return 0;
    // One process reads the archive, so the library's collective operations need no MPI.
    OTF2_Reader_SetSerialCollectiveCallbacks(reader);
    // Worker threads share this reader below, so the library needs locks for its internal state.
    OTF2_Pthread_Reader_SetLockingCallbacks(reader, nullptr);
    uint64_t locations = 0;
    OTF2_Reader_GetNumberOfLocations(reader, &locations);
    // Selection has to precede opening the event files. The index doubles as the location id,
    // which relies on the archive numbering its locations 0 to locations - 1.
    for (uint64_t i = 0; i < locations; ++i) OTF2_Reader_SelectLocation(reader, i);
    OTF2_Reader_OpenEvtFiles(reader);
    OTF2_EvtReaderCallbacks* cb = OTF2_EvtReaderCallbacks_New();
    OTF2_EvtReaderCallbacks_SetEnterCallback(cb, countWith<OTF2_RegionRef>);
    OTF2_EvtReaderCallbacks_SetLeaveCallback(cb, countWith<OTF2_RegionRef>);
    OTF2_EvtReaderCallbacks_SetMpiSendCallback(cb, countWith<uint32_t, OTF2_CommRef, uint32_t, uint64_t>);
    OTF2_EvtReaderCallbacks_SetMpiRecvCallback(cb, countWith<uint32_t, OTF2_CommRef, uint32_t, uint64_t>);
    OTF2_EvtReaderCallbacks_SetMpiIsendCallback(cb, countWith<uint32_t, OTF2_CommRef, uint32_t, uint64_t, uint64_t>);
    OTF2_EvtReaderCallbacks_SetMpiIrecvCallback(cb, countWith<uint32_t, OTF2_CommRef, uint32_t, uint64_t, uint64_t>);
    OTF2_EvtReaderCallbacks_SetMpiIsendCompleteCallback(cb, countWith<uint64_t>);
    OTF2_EvtReaderCallbacks_SetMpiIrecvRequestCallback(cb, countWith<uint64_t>);
    OTF2_EvtReaderCallbacks_SetMpiCollectiveBeginCallback(cb, count);
    OTF2_EvtReaderCallbacks_SetMpiCollectiveEndCallback(
        cb, countWith<OTF2_CollectiveOp, OTF2_CommRef, uint32_t, uint64_t, uint64_t>);
    // Sized before the workers start, so the element addresses given to the callbacks stay valid.
    std::vector<uint64_t> events(locations, 0);
    std::mutex handles;
    vsk::parallelFor(locations, vsk::availableCores(), [&](size_t i) {
        OTF2_EvtReader* r;
        {
            // Only fetching and closing a reader are serialized; the reading itself runs outside
            // the lock, in parallel.
            std::lock_guard<std::mutex> hold(handles);
            r = OTF2_Reader_GetEvtReader(reader, i);
        }
        if (!r) return;
        OTF2_Reader_RegisterEvtCallbacks(reader, r, cb, &events[i]);
        uint64_t read = 0;
        OTF2_Reader_ReadAllLocalEvents(reader, r, &read);
        std::lock_guard<std::mutex> hold(handles);
        OTF2_Reader_CloseEvtReader(reader, r);
    });
    OTF2_EvtReaderCallbacks_Delete(cb);
    OTF2_Reader_CloseEvtFiles(reader);
    OTF2_Reader_Close(reader);
    uint64_t total = 0;
    for (uint64_t e : events) total += e;
    return total;
}

// Runs args[0] as a path, without a PATH search, and waits for it. Returns its exit code, or -1 if
// it could not be started or was ended by a signal.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TRACE.vsk WORKDIR TRACE-REPORT [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string trace = argv[1], work = argv[2], report = argv[3];
    // Text that is not a number gives 0 and is raised to 1, so each Figures gets an entry.
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    const std::string anchor = work + "/traces.otf2";

    Figures convert, minimal, opened;
    vsk::Otf2ExportStats stats;
    for (int k = 0; k < runs; ++k) {
        // Deletes everything in WORKDIR, so it must be a directory used for nothing else. This
        // happens before the clock starts.
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        const double t0 = now();
        if (!vsk::convertVskToOtf2(trace, TAppDb::consoleDbName(trace), anchor, {}, &stats)) return 1;
        convert.runs.push_back(now() - t0);
    }
    uint64_t events = 0;
    for (int k = 0; k < runs; ++k) {
        const double t0 = now();
        events = minimalRead(anchor);
        minimal.runs.push_back(now() - t0);
        const double t1 = now();
        // The time includes starting the process and waiting for its exit.
        if (run({report, "-t", anchor}) != 0) {
            std::fprintf(stderr, "trace-report -t %s failed\n", anchor.c_str());
            return 1;
        }
        opened.runs.push_back(now() - t1);
    }
    std::printf("records %llu, events %llu (the minimal reader counted %llu), %u cores\n",
                static_cast<unsigned long long>(stats.records), static_cast<unsigned long long>(stats.events),
                static_cast<unsigned long long>(events), vsk::availableCores());
    std::printf(".vsk -> OTF2: best %.2f s (%.1f M records/s), median %.2f s (%.1f M records/s)  [target >= 10]\n",
                convert.best(), stats.records / convert.best() / 1e6, convert.median(),
                stats.records / convert.median() / 1e6);
    std::printf("minimal parallel read: best %.2f s, median %.2f s\n", minimal.best(), minimal.median());
    std::printf("trace-report -t on the archive: best %.2f s, median %.2f s\n", opened.best(), opened.median());
    // Quotients of the two bests and of the two medians, not a median of per-round ratios: bests
    // of 3 s and 2 s print 1.50.
    std::printf("ratio trace-report / minimal read: best %.2f, median %.2f  [target <= 1.5]\n",
                opened.best() / minimal.best(), opened.median() / minimal.median());
    return 0;
}
