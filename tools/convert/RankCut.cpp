/*
 * Copies a trace file record by record, keeping the processes whose rank the options name. A short
 * call record carries no message fields of its own and takes those of the last full record before
 * it, which the cut may have dropped. Copier therefore tracks the fields in force in the input and
 * in the output, and writes a short record in full where the two differ. cutRanks checks the input
 * first, then lets frameSpan feed the Copier.
 */
#include "RankCut.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Progress.h"
#include "RangeFraming.h"
#include "TraceBytes.h"
#include "TraceSummary.h"
#include "TraceWriter.h"

namespace {

using namespace vsk;

struct Fields {
    uint32_t size = 0, comm = 0;
    int32_t tag = 0, peer = 0;
    bool operator==(const Fields&) const = default;
};

Fields fieldsOf(const char* p) {
    return Fields{load32(p + call::SIZE), load32(p + call::COMM), loadI32(p + call::TAG), loadI32(p + call::PEER)};
}

class Copier {
public:
    Copier(const CutOptions& options, std::FILE* out, Progress& progress, CutResult& result)
        : options_(options), out_(out), progress_(progress), result_(result) {}

    void setBase(uint64_t offset, const char*) { progress_.set(offset); }

    bool header(const char* p) {
        kept_ = options_.keepsRank(load32(p + header::RANK));
        seen_ = true;
        if (kept_) {
            put(p, SHORT_BYTES);
            ++result_.processes;
        }
        return ok_;
    }

    bool call(const char* p, bool full, const char*, uint32_t memberCount) {
        if (full) {
            const Fields f = fieldsOf(p);
            // Noted for dropped calls too, because later short records in the input refer to them;
            // written_ follows only what reaches the output.
            file_ = f;
            if (kept_) {
                put(p, FULL_BYTES + size_t{memberCount} * MEMBER_BYTES);
                written_ = f;
                ++result_.calls;
            }
            return ok_;
        }
        if (!kept_) return ok_;
        ++result_.calls;
        const uint32_t kind = load32(p + call::KIND);
        // Say a kept full call has size 8 and a dropped one after it size 64. The next kept short
        // call then finds 64 in file_ and 8 in written_ and goes out in full with 64; the one
        // after it finds them equal and stays short.
        if (file_ == written_ || (kind & KIND_COMM_BIT)) {
            // A short communicator record cannot be written in full without making a communicator;
            // its message fields mean nothing to the model.
            put(p, SHORT_BYTES);
            return ok_;
        }
        // Bytes that neither the copy nor the stores below fill stay zero. The copy comes first,
        // as it also brings the short record's type, which REC_FULL must replace.
        char record[FULL_BYTES] = {};
        std::memcpy(record, p, SHORT_BYTES);
        store32(record, REC_FULL);
        store32(record + call::SIZE, file_.size);
        store32(record + call::TAG, static_cast<uint32_t>(file_.tag));
        store32(record + call::PEER, static_cast<uint32_t>(file_.peer));
        store32(record + call::COMM, file_.comm);
        put(record, FULL_BYTES);
        written_ = file_;
        return ok_;
    }

    bool counter(const char* p) {
        // Counters before the first header belong to no rank: a cut by ranks leaves them out.
        if (seen_ && kept_) {
            put(p, COUNTER_BYTES);
            ++result_.counters;
        }
        return ok_;
    }

    bool ok() const { return ok_; }

private:
    void put(const char* p, size_t n) {
        // Once false, ok_ stays false, so a later write that succeeds cannot hide a lost one.
        if (std::fwrite(p, 1, n, out_) != n) ok_ = false;
    }

    const CutOptions& options_;
    std::FILE* out_;
    Progress& progress_;
    CutResult& result_;
    bool kept_ = false, seen_ = false, ok_ = true;
    Fields file_, written_;  // after the last full record of the input, and of the output
};

}  // namespace

CutResult cutRanks(const std::string& in, const CutOptions& options, const std::string& path, Progress& progress) {
    CutResult result;
    {
        // The loader's checks and messages, without building call records.
        vsk::TraceSummary summary;
        // Both refusals come before fopen, which would empty an existing output file.
        if (summary.read(in, vsk::SummaryRequest{}) == 0) {
            result.error = "cannot read " + in;
            return result;
        }
        bool any = false;
        for (const vsk::ProcessSummary& p : summary.processes) any = any || options.keepsRank(p.rank);
        if (!any) {
            result.error = "no process of " + in + " has a rank that --ranks names";
            result.usage = true;
            return result;
        }
    }
    TraceBytes bytes;
    if (bytes.open(in) != TraceBytes::Status::ok) {
        result.error = "cannot read " + in;
        return result;
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        result.error = "cannot write " + path + ": " + std::strerror(errno);
        return result;
    }
    // The stream uses this memory until fclose, so the vector must outlive it.
    std::vector<char> buffer(size_t{8} << 20);
    std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
    progress.stage("writing " + path, bytes.size(), "bytes");
    Copier copier(options, out, progress, result);
    std::vector<char> scratch;
    bool failed = false;
    frameSpan(bytes, 0, bytes.size(), scratch, copier, failed);
    // fclose stands first so that it runs even after a failed put; it also flushes the buffer, so
    // a full disk may show only here.
    const bool written = std::fclose(out) == 0 && copier.ok();
    if (failed) {
        result.error = "cannot read " + in;
        return result;
    }
    if (!written) {
        result.error = "write error on " + path;
        return result;
    }
    result.ok = true;
    return result;
}
