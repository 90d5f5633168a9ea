#pragma once
// The OTF2 conversions of trace-convert, as library functions:
//
//   vsk::Otf2ExportOptions options;                  // threads, a progress counter
//   int ok = vsk::convertVskToOtf2("run.vsk", "run.fdb", "out/traces.otf2", options);
//   int ok = vsk::convertOtf2ToVsk("out/traces.otf2", "back.vsk", "back.fdb");
//
// Both return 1 on success and 0 on failure, after a one-line message on the standard error
// stream (the loader's own messages for input it cannot read). They throw nothing. The mapping
// in both directions is documented in docs/formats.md.
//
// .vsk -> OTF2 writes the archive directory out/traces/ and its anchor file out/traces.otf2
// (an existing archive of that name is an error: nothing is overwritten). The application
// database goes into the archive as it is, so that the trace read back is the same trace.
// OTF2 -> .vsk writes the records and, when the archive has one, the application database.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class TAppDb;
class TTrace;

namespace vsk {

struct Otf2ExportOptions {
    unsigned threads = 0;  // 0: every core
    // When set: the records written so far, counted as the workers go, for a progress line;
    // totalRecords is set before the first one is counted.
    std::atomic<uint64_t>* recordsDone = nullptr;
    std::atomic<uint64_t>* totalRecords = nullptr;
    // The ranks in the order of their first process header in the trace file (convertVskToOtf2
    // finds it): the archive's locations come in that order, so that the trace read back has
    // its processes, links and clock alignment in the same order. Empty: rank order, where that
    // numbers the nodes as the trace does, else the loaded order.
    std::vector<uint32_t> headerOrder;
};

struct Otf2ExportStats {
    uint64_t records = 0;  // call and counter records written
    uint64_t events = 0;   // OTF2 events written
    uint64_t notRepresented = 0;  // counters before the first process header
};

// The .vsk file (and its database; a missing one is noted in the archive) as an OTF2 archive.
int convertVskToOtf2(const std::string& vskName, const std::string& fdbName, const std::string& anchor,
                     const Otf2ExportOptions& options = {}, Otf2ExportStats* stats = nullptr);

// A loaded trace as an OTF2 archive. names: its application database, read (for the names of
// regions and source files); database: the same as text, or null when the trace has none.
int exportOtf2(const TTrace& trace, const TAppDb& names, const std::string* database, const std::string& anchor,
               const Otf2ExportOptions& options = {}, Otf2ExportStats* stats = nullptr);

// An OTF2 archive as a .vsk file and its database. fdbName empty: no database is written.
int convertOtf2ToVsk(const std::string& anchor, const std::string& vskName, const std::string& fdbName,
                     unsigned threads = 0);

}  // namespace vsk
