/*
 * Walks a trace file once and notes, for each counter record, its rank and how many calls of that
 * rank came before it. frameSpan drives a CounterSink: a header picks the rank, a call raises its
 * count, a counter reads it. Results are appended to the caller's vectors, which are not cleared
 * first.
 */
#include "CounterScan.h"

#include <unordered_map>

#include "Progress.h"
#include "RangeFraming.h"
#include "TraceBytes.h"

namespace {

using namespace vsk;

class CounterSink {
public:
    CounterSink(std::vector<PlacedCounter>& out, std::vector<uint32_t>& headerOrder, Progress* progress)
        : out_(out), headerOrder_(headerOrder), progress_(progress) {}

    void setBase(uint64_t offset, const char*) {
        if (progress_) progress_->set(offset);
    }

    bool header(const char* p) {
        rank_ = load32(p + header::RANK);
        // A rank whose header comes again goes on from its old count: 3 calls before and 2 after
        // give position 5. calls_ stays valid because unordered_map does not move its elements on
        // a rehash.
        auto [it, fresh] = callsOf_.try_emplace(rank_, 0u);
        if (fresh) headerOrder_.push_back(rank_);
        calls_ = &it->second;
        return true;
    }
    bool call(const char*, bool, const char*, uint32_t) {
        if (calls_) ++*calls_;
        return true;
    }
    bool counter(const char* p) {
        out_.push_back(PlacedCounter{calls_ ? rank_ : 0xFFFFFFFFu, calls_ ? *calls_ : 0, load32(p + counter::COUNT),
                                     load32(p + counter::LOCATION)});
        return true;
    }

private:
    std::vector<PlacedCounter>& out_;
    std::vector<uint32_t>& headerOrder_;
    Progress* progress_;
    std::unordered_map<uint32_t, uint32_t> callsOf_;
    uint32_t rank_ = 0;
    uint32_t* calls_ = nullptr;
};

}  // namespace

bool scanCounters(const std::string& name, std::vector<PlacedCounter>& out, std::vector<uint32_t>& headerOrder,
                  Progress* progress) {
    TraceBytes bytes;
    if (bytes.open(name) != TraceBytes::Status::ok) return false;
    CounterSink sink(out, headerOrder, progress);
    std::vector<char> scratch;
    bool failed = false;
    frameSpan(bytes, 0, bytes.size(), scratch, sink, failed);
    return !failed;
}
