#pragma once
// Joins the part files that the ranks of one traced job wrote into BASE.vsk and BASE.fdb.
#include <string>

namespace vsktrace {

// Merges the parts of ranks 0 to ranks - 1 (ranks < 0: every BASE.vsk.<rank> found) in rank order.
// File and section numbers, which each rank counts on its own, are renumbered to one table.
// A record cut short at the end of a part (a process killed while writing) is dropped.
// Returns the number of parts merged, -1 on an error (described in err). With removeParts the part
// files are deleted after a successful merge.
int mergeParts(const std::string& base, int ranks, bool removeParts, std::string& err);

// Removes the trace and database under base and the parts of ranks at or above ranks, left by an
// earlier run, so that they cannot mix with the parts of this one.
void removeStaleParts(const std::string& base, int ranks);

}  // namespace vsktrace
