#include "TraceBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace vsk {

namespace {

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
    if (fd_ >= 0) ::close(fd_);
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
        fd_ = fd;
        size_ = static_cast<uint64_t>(st.st_size);
        // The passes read ranges in parallel: read-ahead meant for one sequential reader only
        // gets in their way.
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        return Status::ok;
    }
    Status s = Status::ok;
    try {
        if (!readAll(fd, copy_)) s = Status::cannotOpen;
    } catch (const std::bad_alloc&) {
        copy_ = {};
        s = Status::outOfMemory;
    }
    ::close(fd);
    size_ = copy_.size();
    return s;
}

const char* TraceBytes::view(uint64_t offset, size_t length, std::vector<char>& scratch) const {
    if (fd_ < 0) return copy_.data() + offset;
    if (scratch.size() < length) scratch.resize(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd_, scratch.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return nullptr;  // a read error, or the file shrank under us
        done += static_cast<size_t>(got);
    }
    return scratch.data();
}

}  // namespace vsk
