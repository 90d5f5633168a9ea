#include "ConsoleCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace {

// Writes all of data to fd, retrying after signals; gives up on other errors.
void writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

ConsoleCapture::ConsoleCapture() {
    // What the streams' buffers hold from before goes out before the pipes stand in.
    std::fflush(stdout);
    std::fflush(stderr);
    start(out_, 1);
    start(err_, 2);
}

ConsoleCapture::~ConsoleCapture() { finish(); }

void ConsoleCapture::start(Stream& s, int fd) {
    if (::fcntl(fd, F_GETFD) < 0) return;  // a stream that is closed stays closed
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || ::dup2(ends[1], fd) < 0) {
        if (saved >= 0) ::close(saved);
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    ::close(ends[1]);  // fd is now the pipe's only write end
    s.fd = fd;
    s.saved = saved;
    s.readEnd = ends[0];
    try {
        s.reader = std::thread([this, &s] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(s.readEnd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // the write end is closed: the stream is back
                writeAll(s.saved, buf, static_cast<size_t>(n));
                keep(buf, n);
            }
        });
    } catch (const std::system_error&) {
        stop(s);  // no thread to drain the pipe: the stream goes straight back
    }
}

void ConsoleCapture::stop(Stream& s) {
    if (s.fd < 0) return;
    if (s.fd == 1) std::fflush(stdout);
    if (s.fd == 2) std::fflush(stderr);
    ::dup2(s.saved, s.fd);  // closes the pipe's write end: the reader drains it and ends
    if (s.reader.joinable()) s.reader.join();
    ::close(s.readEnd);
    ::close(s.saved);
    s = Stream{};
}

void ConsoleCapture::keep(const char* data, qsizetype n) {
    std::lock_guard<std::mutex> hold(lock_);
    const qsizetype room = kKeep - text_.size();
    if (room > 0) text_.append(data, std::min(n, room));
}

QByteArray ConsoleCapture::finish() {
    if (!finished_) {
        finished_ = true;
        stop(out_);
        stop(err_);
    }
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
}
