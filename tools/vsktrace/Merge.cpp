/*
 * Joins the part files that the ranks of a job wrote into one trace and one name database. The
 * parts number their files and sections independently, so each part's database is first read into
 * shared tables, which yields a map from its old numbers to the merged ones, and records are
 * rewritten through that map as they are copied. Renumbering changes no record's length, so sizes
 * and offsets can be worked out before any copying. mergeRanks writes one output in sequence and
 * renames it into place at the end, while writePartAt and writeRankAt put one rank's bytes at a
 * given offset of a file the caller has open. A rank with extra thread parts goes through
 * joinThreads, which interleaves their records by start time.
 */
#include "Merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "TraceFormat.h"

namespace vsktrace {

using namespace vsk;

namespace {

// The longest member list a record may announce; a larger count is taken for a damaged record.
constexpr uint32_t MAX_MEMBERS = 1u << 24;

// unique_ptr calls this only for a non-null pointer. The result of fclose is dropped here, so
// writers that must know whether the last flush worked call release() and close the file
// themselves.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A database that cannot be opened leaves out untouched. With an empty map, remapFile turns each
// file number into 0 and remapSection returns section numbers unchanged.
void readNames(const std::string& path, NameTable& files, NameTable& sections, NameMap& out) {
    File f(std::fopen(path.c_str(), "r"));
    if (!f) return;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0;) text.append(chunk, n);
    readNamesText(text, files, sections, out);
}

}  // namespace

// Reads lines of the form number:name below a [files] or [sections] heading and stores, at the
// part's number, the number the shared table gives for that name. If "3:src/a.c" stands under
// [files] and the table answers 7, out.files[3] becomes 7. Lines before the first heading or
// without a colon are passed over.
void readNamesText(const std::string& text, NameTable& files, NameTable& sections, NameMap& out) {
    std::vector<uint32_t>* block = nullptr;
    NameTable* table = nullptr;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        // A last line without a newline is still taken: eol becomes the text size and at then
        // moves past it, which ends the loop.
        if (eol == std::string::npos) eol = text.size();
        std::string l = text.substr(at, eol - at);
        at = eol + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        char* line = l.data();
        if (std::strcmp(line, "[files]") == 0) {
            block = &out.files;
            table = &files;
            continue;
        }
        if (std::strcmp(line, "[sections]") == 0) {
            block = &out.sections;
            table = &sections;
            continue;
        }
        // Only the first colon divides the line, so a name may itself contain colons. strtoul
        // stops there too: "12:a.c" gives 12, and a line that starts with no number gives 0 and is
        // dropped.
        char* colon = std::strchr(line, ':');
        if (!block || !colon) continue;
        unsigned long n = std::strtoul(line, nullptr, 10);
        // The upper limit also bounds the resize below, so a damaged number cannot make the map
        // grow past 65536 entries.
        if (n == 0 || n > 0xFFFF) continue;
        // Numbers the database leaves out are filled with 0, the value remapFile also uses for a
        // file it has no entry for.
        if (block->size() <= n) block->resize(n + 1, 0);
        (*block)[n] = table->number(colon + 1);
    }
}

namespace {

uint32_t remapFile(uint32_t loc, const NameMap& rn) {
    uint32_t f = locationFile(loc);
    uint32_t g = f < rn.files.size() ? rn.files[f] : 0;
    if (g > 0xFFFF) g = 0;
    return sourceLocation(g, locationLine(loc));
}

// A number past the end of the map is returned as it is, unlike in remapFile. With sections = {0,
// 4, 0, 6}, 3 becomes 6, the gap at 2 becomes 0 and 9 stays 9.
uint32_t remapSection(uint32_t sec, const NameMap& rn) { return sec < rn.sections.size() ? rn.sections[sec] : sec; }

// Renumbers the file or section number of one record in place.
void renumber(char* r, uint32_t type, const NameMap& rn) {
    // Counters keep their location at a different offset from calls, so the type has to be tested
    // before the field is touched.
    if (type == REC_COUNTER) {
        store32(r + counter::LOCATION, remapFile(load32(r + counter::LOCATION), rn));
    } else if (type == REC_SHORT || type == REC_FULL) {
        const uint32_t kind = load32(r + call::KIND);
        // A process header has the type of a short call but is no call, so its bytes must stay as
        // they are.
        if (type == REC_SHORT && kind == K_HEADER) return;
        // In a section record the location field holds a plain section number, not a packed file
        // and line.
        if (kind == K_SECTION)
            store32(r + call::LOCATION, remapSection(load32(r + call::LOCATION), rn));
        else
            store32(r + call::LOCATION, remapFile(load32(r + call::LOCATION), rn));
    }
}

// The records of one part, one at a time, with the key by which the parts of a rank's threads
// are joined: the start time; unfinished calls after every finished one.
class PartReader {
public:
    bool open(const std::string& path) {
        f_.reset(std::fopen(path.c_str(), "rb"));
        if (!f_) return false;
        // setvbuf has to come before the first read. The large buffer keeps the reads long
        // although joinThreads switches between several open parts.
        std::setvbuf(f_.get(), nullptr, _IOFBF, size_t(1) << 20);
        return true;
    }
    // Reads the next record; false at the end of the part, at a cut or unknown record.
    bool next() {
        // The record before may have left the vector shorter than a fixed part, so it is brought
        // back to full size before r is taken. The resize for a member list further down can move
        // the storage, after which r must not be used.
        rec_.resize(MAX_FIXED_BYTES);
        char* r = rec_.data();
        if (!f_ || std::fread(r, 1, TYPE_BYTES, f_.get()) != TYPE_BYTES) return false;
        const uint32_t type = load32(r);
        const size_t len = recordLength(type);
        if (len == 0) return false;
        if (len > TYPE_BYTES && std::fread(r + TYPE_BYTES, 1, len - TYPE_BYTES, f_.get()) != len - TYPE_BYTES)
            return false;
        rec_.resize(len);
        header_ = false;
        if (type == REC_SHORT || type == REC_FULL) {
            const uint32_t kind = load32(r + call::KIND);
            header_ = type == REC_SHORT && kind == K_HEADER;
            // Unfinished calls get a key just below the maximum. A call started at 500 but never
            // finished therefore waits until the finished calls of the other parts, say at 900,
            // have been written.
            if (!header_) key_ = (kind & KIND_UNFINISHED_BIT) ? INT64_MAX - 1 : load64(r + call::START);
            if (type == REC_FULL && (kind & KIND_COMM_BIT)) {
                // In a communicator record the size field is the number of members, whose list
                // follows the fixed part. The limit is checked before the resize, so a damaged
                // count cannot ask for a huge allocation.
                const uint32_t members = load32(r + call::SIZE);
                if (members > MAX_MEMBERS) return false;
                rec_.resize(len + size_t(members) * MEMBER_BYTES);
                if (members > 0 && std::fread(rec_.data() + len, 1, rec_.size() - len, f_.get()) != rec_.size() - len)
                    return false;
            }
        }  // counters and records of the skipped types keep the key of the record before them
        return true;
    }
    // Not const, because joinThreads renumbers the record in place. The contents last until the
    // next call of next().
    std::vector<char>& record() { return rec_; }
    int64_t key() const { return key_; }
    bool header() const { return header_; }

private:
    File f_;
    std::vector<char> rec_;
    // The lowest key until the first call record is read, so counters at the start of a part go
    // out ahead of calls waiting in other parts.
    int64_t key_ = INT64_MIN;
    bool header_ = false;
};

// Joins the parts of one rank's threads (paths[0] the MPI_Init thread's) into one process: the
// first part's process header, then the records of all by key, the earlier part first on equal
// keys. sink(data, size) takes the renumbered records; false when it fails.
template <class Sink>
bool joinThreads(const std::vector<std::string>& paths, const NameMap& rn, Sink sink) {
    std::vector<PartReader> in(paths.size());
    std::vector<bool> live(paths.size());
    bool headerDone = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        // A part that cannot be opened or has no readable record is simply not live, and the
        // others are joined without it.
        live[i] = in[i].open(paths[i]) && in[i].next();
        // The headers of the parts: the first one opens the process, the others repeat it.
        while (live[i] && in[i].header()) {
            if (!headerDone && !sink(in[i].record().data(), in[i].record().size())) return false;
            headerDone = true;
            live[i] = in[i].next();
        }
    }
    // Each round writes the live record with the smallest key; the strict comparison lets the
    // earlier part win a tie. Part 0 with keys 10, 30 and part 1 with 10, 20 come out as 10 (part
    // 0), 10 (part 1), 20, 30. Records of one part are never reordered among themselves.
    for (;;) {
        size_t best = paths.size();
        for (size_t i = 0; i < paths.size(); ++i)
            if (live[i] && (best == paths.size() || in[i].key() < in[best].key())) best = i;
        if (best == paths.size()) return true;
        std::vector<char>& r = in[best].record();
        renumber(r.data(), load32(r.data()), rn);
        if (!sink(r.data(), r.size())) return false;
        // Headers met later in a part are skipped as well, so the joined process keeps a single
        // header.
        do live[best] = in[best].next();
        while (live[best] && in[best].header());
    }
}

// Copies one part's records to out with renumbered locations; stops at a cut or unknown record.
bool copyPart(std::FILE* in, std::FILE* out, const NameMap& rn) {
    // Holds just the fixed part of a record; member lists are read into a vector of their own.
    std::vector<unsigned char> rec(MAX_FIXED_BYTES);
    unsigned char* r = rec.data();
    for (;;) {
        // The end of the part and a cut record both return true. False is kept for a failed write,
        // so the caller can report errno as an error of the output.
        if (std::fread(r, 1, TYPE_BYTES, in) != TYPE_BYTES) return true;
        uint32_t type = load32(r);
        const size_t len = recordLength(type);
        if (len == 0) return true;  // not ours: nothing after it can be framed
        if (len > TYPE_BYTES && std::fread(r + TYPE_BYTES, 1, len - TYPE_BYTES, in) != len - TYPE_BYTES) return true;
        if (type == REC_COUNTER) {
            store32(r + counter::LOCATION, remapFile(load32(r + counter::LOCATION), rn));
        } else if (type == REC_SHORT || type == REC_FULL) {
            uint32_t kind = load32(r + call::KIND);
            if (type == REC_SHORT && kind == K_HEADER) {
                // process header: copied as it is
            } else if (kind == K_SECTION) {
                store32(r + call::LOCATION, remapSection(load32(r + call::LOCATION), rn));
            } else {
                store32(r + call::LOCATION, remapFile(load32(r + call::LOCATION), rn));
            }
            if (type == REC_FULL && (kind & KIND_COMM_BIT)) {
                uint32_t members = load32(r + call::SIZE);
                if (members > MAX_MEMBERS) return true;
                // The list is read before the fixed part is written, so a list cut short leaves no
                // half record in the output.
                std::vector<unsigned char> list(size_t(members) * MEMBER_BYTES);
                if (!list.empty() && std::fread(list.data(), 1, list.size(), in) != list.size()) return true;
                if (std::fwrite(r, 1, len, out) != len) return false;
                if (!list.empty() && std::fwrite(list.data(), 1, list.size(), out) != list.size()) return false;
                continue;
            }
        }
        if (std::fwrite(r, 1, len, out) != len) return false;
    }
}

// Returns the ranks that have a part on disk, in ascending order. For base run/a it looks in run
// for names starting with "a.vsk.": a.vsk.12 gives 12, while a.vsk.12.fdb and a.vsk.12.t1 fail the
// digits test.
std::vector<int> findParts(const std::string& base) {
    namespace fs = std::filesystem;
    std::vector<int> ranks;
    fs::path b(base);
    fs::path dir = b.parent_path().empty() ? fs::path(".") : b.parent_path();
    const std::string prefix = b.filename().string() + ".vsk.";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string digits = n.substr(prefix.size());
        // Nine digits at most keep the value within int, where std::stoi would otherwise throw.
        if (digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        ranks.push_back(std::stoi(digits));
    }
    std::sort(ranks.begin(), ranks.end());
    return ranks;
}

}  // namespace

std::string threadPartPath(const std::string& base, uint32_t rank, uint32_t k) {
    return base + ".vsk." + std::to_string(rank) + ".t" + std::to_string(k);
}

// Finds the numbers k of a rank's extra thread parts. The prefix includes ".t", so rank 1
// (a.vsk.1.t) does not pick up a.vsk.12.t3. The result is sorted because the order of the parts
// decides ties in joinThreads.
std::vector<uint32_t> threadParts(const std::string& base, uint32_t rank) {
    namespace fs = std::filesystem;
    std::vector<uint32_t> ks;
    fs::path b(base);
    fs::path dir = b.parent_path().empty() ? fs::path(".") : b.parent_path();
    const std::string prefix = b.filename().string() + ".vsk." + std::to_string(rank) + ".t";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.size() <= prefix.size() || n.size() > prefix.size() + 9 || n.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string digits = n.substr(prefix.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const unsigned long k = std::stoul(digits);
        // Number 0 is left out: the rank's first part is the file without a .t suffix.
        if (k > 0) ks.push_back(uint32_t(k));
    }
    std::sort(ks.begin(), ks.end());
    return ks;
}

void removeThreadParts(const std::string& base, uint32_t rank) {
    for (uint32_t k : threadParts(base, rank)) std::remove(threadPartPath(base, rank, k).c_str());
}

// Clears the output of an earlier merge and the parts of ranks this run does not have. With ranks
// = 4 and parts 0 to 7 on disk, 4 to 7 are deleted and 0 to 3 stay.
void removeStaleParts(const std::string& base, int ranks) {
    std::remove((base + ".vsk").c_str());
    std::remove((base + ".fdb").c_str());
    for (int r : findParts(base)) {
        if (r < ranks) continue;
        std::remove((base + ".vsk." + std::to_string(r)).c_str());
        std::remove((base + ".vsk." + std::to_string(r) + ".fdb").c_str());
        removeThreadParts(base, uint32_t(r));
    }
}

// The bytes the rank takes in the merged trace. writeRankAt compares what it wrote with this sum,
// so the two must count headers alike. A missing main part counts as 0.
uint64_t rankBytes(const std::string& base, uint32_t rank) {
    struct stat st;
    uint64_t n = ::stat((base + ".vsk." + std::to_string(rank)).c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    for (uint32_t k : threadParts(base, rank)) {
        // A thread part shorter than a header adds nothing; without this test the unsigned
        // subtraction would wrap round.
        if (::stat(threadPartPath(base, rank, k).c_str(), &st) == 0 && uint64_t(st.st_size) >= SHORT_BYTES)
            n += uint64_t(st.st_size) - SHORT_BYTES;  // its header is the rank's one
    }
    return n;
}

// True when renumbering would change no listed number, which lets writePartAt copy bytes without
// looking at records. Entry 0 is not compared, since readNamesText never assigns it; a gap further
// up holds 0 and makes the result false.
bool NameMap::identity() const {
    for (size_t i = 1; i < files.size(); ++i)
        if (files[i] != i) return false;
    for (size_t i = 1; i < sections.size(); ++i)
        if (sections[i] != i) return false;
    return true;
}

// Writes the same number:name lines that readNamesText reads, starting at 1 because 0 stands for
// no name.
bool writeDatabase(const std::string& path, const NameTable& files, const NameTable& sections, std::string& err) {
    File db(std::fopen(path.c_str(), "w"));
    if (!db) {
        err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fputs("[files]\n", db.get());
    for (size_t n = 1; n < files.names.size(); ++n) std::fprintf(db.get(), "%zu:%s\n", n, files.names[n].c_str());
    std::fputs("[sections]\n", db.get());
    for (size_t n = 1; n < sections.names.size(); ++n) std::fprintf(db.get(), "%zu:%s\n", n, sections.names[n].c_str());
    // The error flag has to be read before fclose, which ends the stream. Closing flushes the last
    // buffer, so a full disk may show only there; release() keeps the deleter from closing a
    // second time.
    const bool bad = std::ferror(db.get()) != 0;
    if (std::fclose(db.release()) != 0 || bad) {
        err = "write error on " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// pwrite may write less than asked, so the loop goes on from where it stopped. It takes an
// explicit offset and leaves the descriptor's own position alone.
bool pwriteAll(int fd, const char* p, size_t n, uint64_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, off_t(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
        at += uint64_t(w);
    }
    return true;
}

// Byte-for-byte copy through the kernel; false when it is not available here (then the caller
// copies through a buffer) or on an error (errno set, done says how far it came).
bool kernelCopyRange(int in, int out, uint64_t offset, uint64_t from, uint64_t to, uint64_t& done) {
    done = from;
    while (done < to) {
        // Passing both offsets leaves the positions of the descriptors unused, so several threads
        // can copy through the same pair at once.
        loff_t src = loff_t(done), dst = loff_t(offset + done);
        ssize_t n = ::copy_file_range(in, &src, out, &dst, size_t(std::min<uint64_t>(to - done, 1u << 30)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the part ended early
            return false;
        }
        done += uint64_t(n);
    }
    return true;
}

// Threads for copying a part of size bytes: where the file system copies (rather than shares
// blocks), the kernel's copy runs at the speed of one core, so a large part is copied in pieces on
// the node's cores that its ranks leave free (at least 64 MiB a piece, at most 8 pieces).
unsigned copyThreads(uint64_t size) {
    unsigned ranksHere = 1;
    for (const char* v : {"OMPI_COMM_WORLD_LOCAL_SIZE", "MPI_LOCALNRANKS", "SLURM_NTASKS_PER_NODE"})
        if (const char* e = std::getenv(v); e && std::atoi(e) > 0) {
            ranksHere = unsigned(std::atoi(e));
            break;
        }
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t bySize = size / (uint64_t(64) << 20);
    // With 64 cores, 16 ranks and a part of 300 MiB, both 64 / 16 and 300 / 64 give 4 threads. A
    // 100 MiB part gives 1, and more ranks than cores gives 0, which the clamp raises to 1.
    return unsigned(std::clamp<uint64_t>(std::min<uint64_t>(cores / ranksHere, bySize), 1, 8));
}

bool kernelCopy(int in, int out, uint64_t offset, uint64_t size, uint64_t& done) {
    const unsigned k = copyThreads(size);
    if (k <= 1) return kernelCopyRange(in, out, offset, 0, size, done);
    const uint64_t piece = ((size / k) + (uint64_t(1) << 20) - 1) & ~((uint64_t(1) << 20) - 1);
    // Each thread writes only its own element of reached and errors, and they are read after the
    // joins, so no lock is needed.
    std::vector<uint64_t> reached(k);
    std::vector<int> errors(k, 0);
    std::vector<std::thread> copiers;
    for (unsigned i = 0; i < k; ++i) {
        const uint64_t from = std::min(size, piece * i), to = std::min(size, piece * (i + 1));
        copiers.emplace_back([&, i, from, to] {
            // errno belongs to the thread, so its value has to be carried out by hand.
            if (!kernelCopyRange(in, out, offset, from, to, reached[i])) errors[i] = errno ? errno : EIO;
        });
    }
    for (auto& t : copiers) t.join();
    for (unsigned i = 0; i < k; ++i)
        if (errors[i]) {
            // writePartAt decides by errno whether to fall back to its buffer, so the error of the
            // first failed piece is put back for it.
            errno = errors[i];
            done = reached[i];
            return false;
        }
    done = size;
    return true;
}

}  // namespace

// Places a whole part at offset in outFd, which stays open and belongs to the caller. On failure
// err is set, and some of the bytes may already have been written.
bool writePartAt(const std::string& partPath, int outFd, uint64_t offset, const NameMap& map, std::string& err) {
    int in = ::open(partPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        err = "cannot read " + partPath + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0) {
        err = "cannot read " + partPath + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    const bool plain = map.identity();
    if (plain) {
        uint64_t done = 0;
        if (kernelCopy(in, outFd, offset, size, done)) {
            ::close(in);
            return true;
        }
        // These errors say that the kernel cannot copy between these two files. The buffered copy
        // below then starts again from the first byte and overwrites whatever got across.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            err = "write error at " + std::to_string(offset + done) + ": " + std::strerror(errno);
            ::close(in);
            return false;
        }
    }
    // Through a buffer: records are renumbered in place (their lengths stay), a record whose fixed
    // part is cut by the end of the buffer is carried over to the next read.
    std::vector<char> buf(size_t(4) << 20);
    uint64_t readPos = 0, writePos = offset;
    size_t carry = 0;   // bytes of an unframed record at the start of buf
    uint64_t skip = 0;  // member-list bytes still to pass unchanged
    bool ok = true;
    // An empty part never enters the loop and succeeds with nothing written. The carried bytes are
    // always fewer than one fixed record, so each read has room left in the buffer.
    while (ok && readPos < size) {
        ssize_t n = ::pread(in, buf.data() + carry, buf.size() - carry, off_t(readPos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = "cannot read " + partPath + ": " + (n == 0 ? std::string("ended early") : std::strerror(errno));
            ok = false;
            break;
        }
        readPos += uint64_t(n);
        const size_t have = carry + size_t(n);
        size_t pos = 0;
        for (;;) {
            // A member list can be longer than the buffer, so it is passed over by count instead
            // of being gathered. A 10 MiB list takes several rounds, each using up all the bytes
            // it has.
            if (skip > 0) {
                const size_t s = size_t(std::min<uint64_t>(skip, have - pos));
                pos += s;
                skip -= s;
                if (skip > 0) break;
            }
            if (have - pos < TYPE_BYTES) break;
            char* r = buf.data() + pos;
            const uint32_t type = load32(r);
            const size_t len = recordLength(type);
            // Here an unknown type is an error, whereas copyPart quietly ends the part at that
            // point.
            if (len == 0) {
                err = partPath + ": unknown record type " + std::to_string(type);
                ok = false;
                break;
            }
            if (have - pos < len) break;
            // A plain map gets this far when the kernel copy was refused; the records are then
            // only framed, not changed.
            if (!plain) renumber(r, type, map);
            if (type == REC_FULL && (load32(r + call::KIND) & KIND_COMM_BIT))
                skip = uint64_t(load32(r + call::SIZE)) * MEMBER_BYTES;
            pos += len;
        }
        if (!ok) break;
        if (readPos == size && pos < have && skip == 0) {
            err = partPath + ": a record is cut short";
            ok = false;
            break;
        }
        // Only the bytes up to pos go out. The start of an incomplete record is moved to the front
        // and renumbered once the rest has been read.
        if (!pwriteAll(outFd, buf.data(), pos, writePos)) {
            err = "write error at " + std::to_string(writePos) + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        writePos += pos;
        carry = have - pos;
        // memmove, because the two ranges may overlap.
        std::memmove(buf.data(), buf.data() + pos, carry);
    }
    ::close(in);
    return ok;
}

bool writeRankAt(const std::string& base, uint32_t rank, int outFd, uint64_t offset, const NameMap& map,
                 std::string& err) {
    const std::string main = base + ".vsk." + std::to_string(rank);
    const std::vector<uint32_t> ks = threadParts(base, rank);
    // A rank with a single part needs no joining and can use the faster kernel copy.
    if (ks.empty()) return writePartAt(main, outFd, offset, map, err);
    std::vector<std::string> paths{main};
    for (uint32_t k : ks) paths.push_back(threadPartPath(base, rank, k));
    std::vector<char> buf;
    buf.reserve(size_t(4) << 20);
    uint64_t at = offset;
    const auto drain = [&] {
        if (!pwriteAll(outFd, buf.data(), buf.size(), at)) {
            err = "write error at " + std::to_string(at) + ": " + std::strerror(errno);
            return false;
        }
        at += buf.size();
        buf.clear();
        return true;
    };
    const bool ok = joinThreads(paths, map, [&](const char* p, size_t n) {
        // The buffer is emptied before a record would make it grow. A record larger than the whole
        // buffer is still taken, as the insert then enlarges it.
        if (buf.size() + n > buf.capacity() && !drain()) return false;
        buf.insert(buf.end(), p, p + n);
        return true;
    });
    if (!ok || !drain()) return false;
    // joinThreads treats a cut record as the end of its part and reports success, so comparing
    // lengths is what reveals the loss here.
    if (at - offset != rankBytes(base, rank)) {
        err = main + ": a record is cut short";
        return false;
    }
    return true;
}

// A negative count merges the parts found on disk. Otherwise ranks 0 to ranks - 1 are offered, and
// mergeRanks drops those without a file.
int mergeParts(const std::string& base, int ranks, bool removeParts, std::string& err) {
    std::vector<RankPart> parts;
    if (ranks < 0) {
        for (int r : findParts(base)) parts.push_back({r, base});
    } else {
        for (int r = 0; r < ranks; ++r) parts.push_back({r, base});
    }
    return mergeRanks(base, parts, removeParts, err);
}

// Returns the number of ranks merged, 0 if there were no parts, or -1 with err set. Ranks appear
// in the output in the order given, and each may have its own base path.
int mergeRanks(const std::string& base, const std::vector<RankPart>& given, bool removeParts, std::string& err) {
    std::vector<int> parts;
    std::vector<std::string> bases;
    const auto part = [&](size_t i) { return bases[i] + ".vsk." + std::to_string(parts[i]); };
    // Nothing to merge: the files of an earlier merge stay as they are.
    std::error_code ec;
    for (const RankPart& p : given) {
        if (!std::filesystem::exists(p.base + ".vsk." + std::to_string(p.rank), ec)) continue;
        parts.push_back(p.rank);
        bases.push_back(p.base);
    }
    if (parts.empty()) return 0;

    NameTable files, sections;
    std::vector<NameMap> names(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) readNames(part(i) + ".fdb", files, sections, names[i]);

    const std::string outName = base + ".vsk", tmpName = pendingTrace(base);
    const std::string dbName = base + ".fdb", tmpDb = pendingDatabase(base);
    // The message is built before the body runs, so the removals cannot disturb the errno text in
    // it.
    const auto failed = [&](const std::string& what) {
        std::remove(tmpName.c_str());
        std::remove(tmpDb.c_str());
        err = what + "; the part files are kept";
        return -1;
    };
    File out(std::fopen(tmpName.c_str(), "wb"));
    if (!out) return failed("cannot write " + tmpName + ": " + std::strerror(errno));
    std::vector<char> outBuf(size_t(1) << 20);
    std::setvbuf(out.get(), outBuf.data(), _IOFBF, outBuf.size());
    std::vector<char> inBuf(size_t(1) << 20);
    int merged = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::vector<uint32_t> ks = threadParts(bases[i], uint32_t(parts[i]));
        if (!ks.empty()) {
            std::vector<std::string> paths{part(i)};
            // Thread parts are renumbered with the map of the rank's main part; no separate
            // database is read for them.
            for (uint32_t k : ks) paths.push_back(threadPartPath(bases[i], uint32_t(parts[i]), k));
            if (!joinThreads(paths, names[i], [&](const char* p, size_t n) {
                    return std::fwrite(p, 1, n, out.get()) == n;
                }))
                return failed("write error on " + tmpName + ": " + std::strerror(errno));
            ++merged;
            continue;
        }
        File in(std::fopen(part(i).c_str(), "rb"));
        if (!in) continue;  // a rank that never got to write
        std::setvbuf(in.get(), inBuf.data(), _IOFBF, inBuf.size());
        if (!copyPart(in.get(), out.get(), names[i]))
            return failed("write error on " + tmpName + ": " + std::strerror(errno));
        ++merged;
    }
    // The trace must be flushed and closed before it is renamed, so that a late write error still
    // counts as a failure.
    if (std::fflush(out.get()) != 0 || std::fclose(out.release()) != 0)
        return failed("write error on " + tmpName + ": " + std::strerror(errno));
    std::string dbErr;
    if (!writeDatabase(tmpDb, files, sections, dbErr)) return failed(dbErr);
    // Both files are complete under their pending names by now. rename replaces the output of an
    // earlier merge, which has stayed untouched until this point.
    if (std::rename(tmpName.c_str(), outName.c_str()) != 0 || std::rename(tmpDb.c_str(), dbName.c_str()) != 0)
        return failed("cannot rename the merged files into place: " + std::string(std::strerror(errno)));

    // The parts may go only after both renames, since until then they are what a failed merge can
    // be repeated from.
    if (removeParts) {
        for (size_t i = 0; i < parts.size(); ++i) {
            std::remove(part(i).c_str());
            std::remove((part(i) + ".fdb").c_str());
            removeThreadParts(bases[i], uint32_t(parts[i]));
        }
    }
    return merged;
}

}  // namespace vsktrace
