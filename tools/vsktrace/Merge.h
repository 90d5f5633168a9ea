#pragma once
// Joins the part files that the ranks of one traced job wrote into BASE.vsk and BASE.fdb.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vsktrace {

// Merges the parts of ranks 0 to ranks - 1 (ranks < 0: every BASE.vsk.<rank> found) in rank order.
// File and section numbers, which each rank counts on its own, are renumbered to one table.
// A record cut short at the end of a part (a process killed while writing) is dropped. A rank whose
// further threads wrote parts of their own (BASE.vsk.<rank>.t<k>) gets one process whose records
// are those of all its threads in the order of their start times (each thread's own order kept);
// calls marked unfinished follow all finished ones; counters stay after the record before them.
// Existing files are left alone unless there are parts to merge: the merged files are written under
// temporary names and renamed into place when complete; on any failure they are removed and the
// parts kept. Returns the number of parts merged (0: none found, nothing touched), -1 on an error
// (described in err). With removeParts the part files are deleted after a successful merge.
int mergeParts(const std::string& base, int ranks, bool removeParts, std::string& err);

// One rank's parts for mergeRanks: the rank and the base its parts were written under.
struct RankPart {
    int rank;
    std::string base;
};
// As mergeParts for the listed ranks (in rank order), whose parts may lie under different bases
// (the application contexts of an MPMD job), into out.vsk and out.fdb.
int mergeRanks(const std::string& out, const std::vector<RankPart>& ranks, bool removeParts, std::string& err);

// Removes the trace and database under base and the parts of ranks at or above ranks, left by an
// earlier run, so that they cannot mix with the parts of this one.
void removeStaleParts(const std::string& base, int ranks);

// One global numbering of names, in order of first appearance; number 0 is "no name".
struct NameTable {
    std::vector<std::string> names{""};
    std::unordered_map<std::string, uint32_t> index;
    uint32_t number(const std::string& n) {
        auto [it, fresh] = index.try_emplace(n, uint32_t(names.size()));
        if (fresh) names.push_back(n);
        return it->second;
    }
};

// Local-to-global file and section numbers of one rank (index: the rank's own number).
struct NameMap {
    std::vector<uint32_t> files;
    std::vector<uint32_t> sections;
    // True when every local number is its global one: the part can be copied byte for byte.
    bool identity() const;
};

// Reads the names of one rank (the text of its names file) into the global tables and its map.
void readNamesText(const std::string& text, NameTable& files, NameTable& sections, NameMap& out);

// Writes the application database of the two tables to path; false with err on a write error.
bool writeDatabase(const std::string& path, const NameTable& files, const NameTable& sections, std::string& err);

// Writes the complete part file at partPath into the open file outFd from byte offset on,
// renumbering file and section names through map (a plain copy when the map is the identity).
// The part must hold whole records (a part closed normally). False with err on a read or write error.
bool writePartAt(const std::string& partPath, int outFd, uint64_t offset, const NameMap& map, std::string& err);

// Part file of thread k (from 1) of a rank: the threads after the one that called MPI_Init each
// write their own, beginning with the rank's process header.
std::string threadPartPath(const std::string& base, uint32_t rank, uint32_t k);
// The thread numbers k of the thread parts of rank that exist, ascending.
std::vector<uint32_t> threadParts(const std::string& base, uint32_t rank);
// Removes the thread parts of rank (left by an earlier run).
void removeThreadParts(const std::string& base, uint32_t rank);
// Bytes that the parts of rank take in the merged trace: its part and its thread parts, with one
// process header for all.
uint64_t rankBytes(const std::string& base, uint32_t rank);
// As writePartAt for all the parts of rank: the records of its threads are joined in the order of
// their start times, each thread's own order kept (see mergeParts).
bool writeRankAt(const std::string& base, uint32_t rank, int outFd, uint64_t offset, const NameMap& map,
                 std::string& err);

// Temporary names of the merged files while they are written.
inline std::string pendingTrace(const std::string& base) { return base + ".vsk.tmp"; }
inline std::string pendingDatabase(const std::string& base) { return base + ".fdb.tmp"; }

}  // namespace vsktrace
