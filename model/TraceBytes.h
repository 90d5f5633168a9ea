#pragma once
// The bytes of a trace file for one framing pass: a read-only mapping of a regular file, or, for
// what cannot be mapped (pipes, FIFOs, special files), the whole input read into memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vsk {

class TraceBytes {
public:
    enum class Status { ok, cannotOpen, outOfMemory };

    TraceBytes() = default;
    ~TraceBytes();
    TraceBytes(const TraceBytes&) = delete;
    TraceBytes& operator=(const TraceBytes&) = delete;

    // Opens and maps (or reads) the file. A directory cannot be opened.
    Status open(const std::string& name);

    const char* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool mapped() const { return map_ != nullptr; }

    // Tells the system that [from, to) has been consumed: mapped pages are dropped from this
    // process (they stay in the page cache), so the resident memory of a pass stays small.
    void release(uint64_t from, uint64_t to) const;
    // Tells the system that [from, to) is read next.
    void willNeed(uint64_t from, uint64_t to) const;

private:
    void* map_ = nullptr;
    std::vector<char> copy_;
    const char* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace vsk
