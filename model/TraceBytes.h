#pragma once
// The bytes of a trace file, handed out in pieces: read with pread from a regular file (so the
// parallel passes share no page tables and keep no more of the file in memory than the pieces
// they hold), or, for what cannot be read at an offset (pipes, FIFOs, special files), from a
// copy of the whole input taken as it arrives.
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

    // A directory cannot be opened.
    Status open(const std::string& name);
    uint64_t size() const { return size_; }

    // The bytes [offset, offset + length) (within size()): a pointer into the copy, or into
    // `scratch` after reading them there. Null when the system could not read them.
    const char* view(uint64_t offset, size_t length, std::vector<char>& scratch) const;

private:
    int fd_ = -1;
    std::vector<char> copy_;
    uint64_t size_ = 0;
};

}  // namespace vsk
