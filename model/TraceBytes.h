#pragma once
// The bytes of a trace file, handed out in pieces: read with pread from a regular file into a
// buffer (so the parallel passes share no page tables and keep no more of the file in memory than
// the pieces they hold), or mapped a window at a time (one reader in file order: no copy through
// the kernel, and only the window counts towards the process's memory), or, for what cannot be
// read at an offset (pipes, FIFOs, special files), from a copy of the whole input taken as it
// arrives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vsk {

class TraceBytes {
public:
    // A window of the file mapped for reading, moved along by view(): it holds the last bytes
    // handed out until the next view or its end.
    class Window {
    public:
        Window() = default;
        ~Window() { release(); }
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;

    private:
        friend class TraceBytes;
        void release();
        char* base_ = nullptr;  // the mapping, from a page boundary
        uint64_t from_ = 0;     // its offset in the file
        size_t length_ = 0;
        std::vector<char> fallback_;  // where the bytes are read when the system maps none
    };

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
    // The same through a mapped window, moved (and mapped at least WINDOW_BYTES at once) when the
    // bytes lie outside it.
    const char* view(uint64_t offset, size_t length, Window& window) const;
    static constexpr size_t WINDOW_BYTES = size_t{4} << 20;

private:
    int fd_ = -1;
    std::vector<char> copy_;
    uint64_t size_ = 0;
};

}  // namespace vsk
