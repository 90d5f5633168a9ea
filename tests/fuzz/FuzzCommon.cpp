/*
 * Hands a fuzz target its input as a named file and mutes output while the target works. One
 * memory file stays open for the whole process and is rewritten for each input, so a name returned
 * earlier reads the newest bytes. Muting swaps descriptors 1 and 2 and puts them back on
 * destruction.
 */
#include "FuzzCommon.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

std::string scratchFile(const uint8_t* data, size_t size) {
    static int fd = -1;
    static std::string name;
    if (fd < 0) {
        fd = memfd_create("vsk-fuzz", 0);
        if (fd < 0) fuzzFail("memfd_create");
        name = "/proc/self/fd/" + std::to_string(fd);
    }
    // Truncating leaves the file offset where the last write ended; without the seek a new input
    // would start behind a run of zero bytes.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) fuzzFail("ftruncate");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) fuzzFail("write");
        done += static_cast<size_t>(n);
    }
    return name;
}

namespace {
bool verbose() {
    static const bool v = std::getenv("VSK_FUZZ_VERBOSE") != nullptr;
    return v;
}
int devNull() {
    static const int fd = open("/dev/null", O_WRONLY);
    return fd;
}
}  // namespace

QuietStreams::QuietStreams() {
    if (verbose() || devNull() < 0) return;
    std::fflush(stdout);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(devNull(), 1);
    dup2(devNull(), 2);
}

QuietStreams::~QuietStreams() {
    // Flush before restoring, or text buffered while muted would come out on the real stdout.
    std::fflush(stdout);
    if (savedOut_ >= 0) {
        dup2(savedOut_, 1);
        close(savedOut_);
    }
    if (savedErr_ >= 0) {
        dup2(savedErr_, 2);
        close(savedErr_);
    }
}

void fuzzFail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
