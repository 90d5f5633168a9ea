// trace-convert: exports a trace for other tools and cuts traces down by time and by ranks.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CounterScan.h"
#include "CutOptions.h"
#include "JsonExport.h"
#include "Progress.h"
#include "RankCut.h"
#include "TAppDb.h"
#include "TTrace.h"
#include "TraceCut.h"

namespace {

constexpr int kUsage = 1;    // bad command line, or a conversion this build does not do
constexpr int kFailure = 2;  // the input could not be read or the output not written

const char* const USAGE =
    "Usage: trace-convert IN OUT [options]\n"
    "Converts a trace; the formats follow from the names:\n"
    "  .vsk              trace file (its application database .fdb beside it)\n"
    "  .json, .json.gz   Chrome trace-event JSON for the browser timeline tools (gzip for .gz)\n"
    "  .otf2             OTF2 archive (its anchor file, or the archive directory)\n"
    "\n"
    "  .vsk -> .json     one process per node, one thread per rank, an event per call, the\n"
    "                    messages as flows, sections on threads of their own, the counters\n"
    "  .vsk -> .vsk      a cut: the calls of the chosen ranks that overlap the window, with what\n"
    "                    they need (see docs/convert.md); the .fdb is copied beside OUT\n"
    "\n"
    "Options:\n"
    "  --from T          start of the window on the trace's aligned time line, in microseconds,\n"
    "                    or with a unit: 250ms, 1.5s, 40us (MPI_Init ends at 0)\n"
    "  --to T            end of the window, the same way\n"
    "  --ranks LIST      the ranks to keep, e.g. 0-15,32\n"
    "  -q, --quiet       no progress line on standard error\n"
    "  -h, --help        print this help\n"
    "\n"
    "Exit status: 0 done, 1 bad command line or a conversion this build does not do,\n"
    "2 the input could not be read or the output not written.\n";

// What a name says about its file. The gzip variant is a value of its own because convertVsk turns
// it into the compression flag of exportJson.
enum class Format { unknown, vsk, json, jsonGz, otf2 };

// The length is compared first: without that, the unsigned subtraction would wrap for a name
// shorter than the tail.
bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The suffix decides before the disk is looked at, so a directory called x.vsk still counts as
// vsk; as an input, convertVsk then refuses it as not a regular file.
Format formatOf(const std::string& name) {
    if (endsWith(name, ".vsk")) return Format::vsk;
    if (endsWith(name, ".json.gz")) return Format::jsonGz;
    if (endsWith(name, ".json")) return Format::json;
    // Slashes are trimmed for the archive test alone, so run.otf2/ matches like run.otf2. The loop
    // leaves at least one character, which keeps "/" itself intact.
    std::string trimmed = name;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (endsWith(trimmed, ".otf2")) return Format::otf2;
    struct stat st {};
    // This works only for a directory that exists already; a new output archive has to be
    // recognised by its suffix.
    if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Format::otf2;  // an archive directory
    return Format::unknown;
}

// Returns the exit status so that callers can return the call itself. It knows nothing of a
// running Progress, so convertVsk finishes that first.
int usageError(const std::string& message) {
    std::fprintf(stderr, "trace-convert: %s\nTry trace-convert --help\n", message.c_str());
    return kUsage;
}

// The counterpart of usageError once a Progress exists: it ends the progress display before the
// message is printed and gives status 2.
int failure(Progress& progress, const std::string& message) {
    progress.finish();
    std::fprintf(stderr, "trace-convert: %s\n", message.c_str());
    return kFailure;
}

// "1500", "-20", "1.5ms", "2s", "40us": microseconds, rounded to the nearest one.
bool parseTime(const std::string& text, int64_t& out) {
    if (text.empty()) return false;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE || !std::isfinite(v)) return false;
    // strtod would read 0x10 as 16. None of these letters occurs in a decimal number or in an
    // accepted unit, so the whole text can be searched.
    if (text.find_first_of("xXpPnN") != std::string::npos) return false;  // hex, inf, nan
    // Whatever strtod left over must be exactly a unit: "1.5ms" leaves "ms", while "1.5 ms" leaves
    // a leading space and is refused.
    const std::string unit(end);
    double scale = 1.0;
    if (unit.empty() || unit == "us")
        scale = 1.0;
    else if (unit == "ms")
        scale = 1e3;
    else if (unit == "s")
        scale = 1e6;
    else
        return false;
    // 1.5ms gives 1.5 * 1000 = 1500 and 0.4us gives 0; halves go away from zero, so 2.5 becomes 3
    // and -2.5 becomes -3.
    const double us = std::round(v * scale);
    // Converting a double outside the int64_t range is undefined, so the limits lie just inside
    // 2^63, about 9.22e18. The negated form also refuses NaN, and an infinity from the scaling
    // fails too.
    if (!(us > -9.2e18 && us < 9.2e18)) return false;
    out = static_cast<int64_t>(us);
    return true;
}

// "0-15,32,40-41": ranges sorted and merged.
bool parseRanks(const std::string& text, std::vector<std::pair<uint32_t, uint32_t>>& out) {
    auto number = [](const std::string& s, uint32_t& v) {
        // Digits only, since strtoull itself would take signs and leading blanks. Ten digits are
        // enough for 4294967295 and too few to overflow strtoull, so the comparison below sees the
        // true value.
        if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long long x = std::strtoull(s.c_str(), nullptr, 10);
        if (x > 0xFFFFFFFFull) return false;
        v = static_cast<uint32_t>(x);
        return true;
    };
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        // An empty item, as in "1,,2" or after the last comma of "1,", reaches number() as an
        // empty string and fails the whole list.
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // The split is at the first dash: "1-2-3" leaves "2-3" as the upper end, which is refused
        // for its dash.
        const size_t dash = item.find('-');
        uint32_t lo = 0, hi = 0;
        if (dash == std::string::npos) {
            if (!number(item, lo)) return false;
            hi = lo;
        } else if (!number(item.substr(0, dash), lo) || !number(item.substr(dash + 1), hi) || hi < lo) {
            return false;
        }
        // Ranges are appended as they are read, so after a failure out may hold the items before
        // the bad one; main gives up in that case.
        out.emplace_back(lo, hi);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // Ordered by lower end, a range can only touch or overlap the last merged one, so a single
    // pass is enough.
    std::sort(out.begin(), out.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : out) {
        // Adjacent ranges join as well: 0-15, 10-20 and 21 become 0-20 and then 0-21. The sum is
        // taken in 64 bits because a range ending at 4294967295 would wrap to 0.
        if (!merged.empty() && uint64_t{r.first} <= uint64_t{merged.back().second} + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    out = std::move(merged);
    return true;
}

// The parsed command line. main fills it completely before a conversion starts, and the
// conversions only read it.
struct Job {
    std::string in, out;
    Format from = Format::unknown, to = Format::unknown;
    CutOptions cut;
    bool quiet = false;
};

// Conversions from or to OTF2. This build reads and writes only .vsk and writes JSON.
int convertOtf2(const Job& job) {
    (void)job;
    return usageError("OTF2 archives are not supported by this build");
}

bool copyFile(const std::string& from, const std::string& to) {
    // The source is opened first, so one that cannot be read leaves an existing destination
    // untouched; opening the destination truncates it.
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return static_cast<bool>(out);
}

// Compares device and inode rather than names, so links and different spellings of one path are
// recognised. A path that does not exist yet is never the same file.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The application database of the input beside the output, where there is one.
int copyDatabase(const Job& job, Progress& progress) {
    const std::string dbIn = TAppDb::consoleDbName(job.in), dbOut = TAppDb::consoleDbName(job.out);
    struct stat dbStat {};
    // A trace without a database is no error. The sameFile test must come before the copy, which
    // would truncate the source when both names lead to one file.
    if (stat(dbIn.c_str(), &dbStat) == 0 && !sameFile(dbIn, dbOut) && !copyFile(dbIn, dbOut))
        return failure(progress, "cannot write " + dbOut);
    return 0;
}

int convertVsk(const Job& job) {
    Progress progress(stderr, job.quiet);
    struct stat st {};
    // The size only feeds the progress stage; it is 0 when stat fails, and the reading below
    // reports the error.
    const uint64_t bytes = stat(job.in.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // The input is read twice, once by the model and once for the counters' places.
    if (stat(job.in.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return failure(progress, "cannot read " + job.in + ": not a regular file");
    // A cut by ranks alone keeps every record of those ranks: it goes from file to file.
    if (job.to == Format::vsk && job.cut.byRanks && !job.cut.window && !sameFile(job.in, job.out)) {
        progress.stage("reading " + job.in, bytes, "bytes", false);
        const CutResult r = cutRanks(job.in, job.cut, job.out, progress);
        if (!r.ok) {
            // The rank cut finds out for itself that the request was wrong, and this flag chooses
            // between exit status 1 and 2.
            if (r.usage) {
                progress.finish();
                return usageError(r.error);
            }
            return failure(progress, r.error);
        }
        return copyDatabase(job, progress);
    }
    progress.stage("reading " + job.in, bytes, "bytes", false);
    // The places of the counters and the order of the first headers come from a plain pass over
    // the file, on a thread of its own while the model reads the trace.
    std::vector<PlacedCounter> counters;
    std::vector<uint32_t> headerOrder;
    bool scanned = false;
    // Until the join, counters, headerOrder and scanned belong to this thread; the code in between
    // must not touch them.
    std::thread scan([&] { scanned = scanCounters(job.in, counters, headerOrder, nullptr); });
    TTrace trace;
    const int read = trace.readTrace(job.in, true);
    // The join comes before the results are tested: returning with the thread still joinable would
    // terminate the program.
    scan.join();
    if (read == 0 || !scanned) return failure(progress, "cannot read " + job.in);
    trace.readAppDb(TAppDb::consoleDbName(job.in));
    if (job.cut.byRanks) {
        bool any = false;
        // One matching process is enough; chosen ranks that the trace lacks are passed over
        // silently.
        for (const auto& p : trace.processes) any = any || job.cut.keepsRank(p->rank);
        if (!any) {
            progress.finish();
            return usageError("no process of " + job.in + " has a rank that --ranks names");
        }
    }

    if (job.to == Format::json || job.to == Format::jsonGz) {
        // The window and the ranks apply to the export too, as the same CutOptions are handed on.
        const JsonResult r = exportJson(trace, counters, job.cut, job.out, job.to == Format::jsonGz, progress);
        if (!r.ok) return failure(progress, r.error);
        return 0;
    }
    // .vsk -> .vsk: the cut, and the application database beside it.
    if (sameFile(job.in, job.out)) return failure(progress, "the output would overwrite the input");
    const CutResult r = cutTrace(trace, counters, headerOrder, job.cut, job.out, progress);
    if (!r.ok) return failure(progress, r.error);
    return copyDatabase(job, progress);
}

}  // namespace

int main(int argc, char** argv) {
    Job job;
    std::vector<std::string> names;
    bool hasFrom = false, hasTo = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves i past it, so "--from -20"
        // reads -20 as the time.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--from" || a == "--to") {
            int64_t t = 0;
            if (!value(v) || !parseTime(v, t)) return usageError(a + " takes a time: 1500, 1.5ms or 2s");
            (a == "--from" ? job.cut.from : job.cut.to) = t;
            (a == "--from" ? hasFrom : hasTo) = true;
        } else if (a == "--ranks") {
            // A repeated --ranks replaces the earlier list instead of adding to it.
            job.cut.ranks.clear();
            if (!value(v) || !parseRanks(v, job.cut.ranks))
                return usageError("--ranks takes a list of ranks and ranges, e.g. 0-15,32");
            job.cut.byRanks = true;
        } else if (a == "-q" || a == "--quiet") {
            job.quiet = true;
        } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
            return usageError("unknown option " + a);
        } else {
            // A lone "-" and words that start with a dash and a digit count as names too.
            names.push_back(a);
        }
    }
    if (names.size() != 2) return usageError(names.size() < 2 ? "give an input and an output" : "too many names");
    job.in = names[0];
    job.out = names[1];
    // One bound is enough to make a window; the other then keeps the default of CutOptions.
    job.cut.window = hasFrom || hasTo;
    // Equal bounds are accepted.
    if (job.cut.from > job.cut.to) return usageError("--from is after --to");
    job.from = formatOf(job.in);
    job.to = formatOf(job.out);
    if (job.from == Format::unknown) return usageError("cannot tell the format of " + job.in + " from its name");
    if (job.to == Format::unknown) return usageError("cannot tell the format of " + job.out + " from its name");
    if (job.from == Format::json || job.from == Format::jsonGz)
        return usageError("JSON is written only; read a .vsk trace or an OTF2 archive");
    if (job.from == Format::otf2 || job.to == Format::otf2) return convertOtf2(job);
    return convertVsk(job);
}
