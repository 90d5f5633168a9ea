#include "TraceBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace vsk {

namespace {

uint64_t pageSize() {
    static const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

// Reads what a descriptor delivers, growing the buffer as the data arrives: a claimed size is
// never trusted, so memory follows the input.
bool readAll(int fd, std::vector<char>& out) {
    size_t used = 0;
    out.resize(size_t{1} << 16);
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t got = ::read(fd, out.data() + used, out.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    out.resize(used);
    out.shrink_to_fit();
    return true;
}

}  // namespace

TraceBytes::~TraceBytes() {
    if (map_) munmap(map_, static_cast<size_t>(size_));
}

TraceBytes::Status TraceBytes::open(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::cannotOpen;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Status::cannotOpen;
    }
    if (S_ISREG(st.st_mode) && st.st_size >= 0) {
        size_ = static_cast<uint64_t>(st.st_size);
        if (size_ == 0) {
            ::close(fd);
            return Status::ok;
        }
        void* m = mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            ::close(fd);
            map_ = m;
            data_ = static_cast<const char*>(m);
            return Status::ok;
        }
        size_ = 0;
    }
    Status s = Status::ok;
    try {
        if (!readAll(fd, copy_)) s = Status::cannotOpen;
    } catch (const std::bad_alloc&) {
        copy_ = {};
        s = Status::outOfMemory;
    }
    ::close(fd);
    if (s != Status::ok) return s;
    data_ = copy_.data();
    size_ = copy_.size();
    return Status::ok;
}

void TraceBytes::release(uint64_t from, uint64_t to) const {
    if (!map_) return;
    const uint64_t page = pageSize();
    from = (from + page - 1) / page * page;
    to = to / page * page;
    if (to > from) madvise(static_cast<char*>(map_) + from, static_cast<size_t>(to - from), MADV_DONTNEED);
}

void TraceBytes::willNeed(uint64_t from, uint64_t to) const {
    if (!map_) return;
    const uint64_t page = pageSize();
    from = from / page * page;
    if (to > size_) to = size_;
    if (to > from) madvise(static_cast<char*>(map_) + from, static_cast<size_t>(to - from), MADV_WILLNEED);
}

}  // namespace vsk
