#pragma once
// Reading OTF2 archives as traces. An archive is named by its anchor file (ARCHIVE/traces.otf2).
// The importer reads the global definitions, then each location's events with the library's own
// local reader, the locations on all cores, and turns each process's events into that rank's
// .vsk records (model/TraceFormat.h): the readers of .vsk files then take the bytes as they take
// a file's, so an archive gives the same model, figures and messages as the trace it came from.
// The mapping is documented in docs/formats.md. Nothing here throws.
#include <cstdint>
#include <string>
#include <vector>

namespace vsk {

// True for names that the model reads as OTF2 archives: they end in ".otf2".
bool isOtf2Name(const std::string& name);
// True when this build reads and writes OTF2.
bool haveOtf2();

struct Otf2ImportResult {
    // The .vsk records, one piece per process, in the order of their definitions.
    std::vector<std::vector<char>> pieces;
    std::string database;     // the application database (.fdb text)
    bool hasDatabase = false;  // false: the trace the archive was written from had none
    uint64_t notRepresented = 0;  // events that have no counterpart in the trace
    uint32_t notRepresentedKinds = 0;
};

// 1 on success; 0 after a one-line message on the standard error stream that says what is wrong
// with the archive. threads = 0: every core. On success a line "OTF2 import: N events of K kinds
// not represented" goes to the standard error stream when something could not be mapped.
int importOtf2(const std::string& anchor, Otf2ImportResult& out, unsigned threads = 0);

// Only the application database, from the definitions (cheap: no events are read). 1 or 0.
int otf2Database(const std::string& anchor, std::string& database);

}  // namespace vsk
