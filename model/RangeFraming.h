#pragma once
// Internal to the model: framing the records of a stretch of a file read piece by piece, and
// cutting a file into ranges that start at process headers, as both readers do.
#include <cstdint>
#include <vector>

#include "TraceBytes.h"
#include "TraceFraming.h"

namespace vsk {

inline constexpr uint64_t FRAME_PIECE_BYTES = uint64_t{512} << 10;  // read at once: they stay in the core's cache

// Frames [from, to) of the input, read in pieces of about FRAME_PIECE_BYTES into `scratch`; a
// record may cross pieces. The result is that of frameRecords over [from, to) with `to` as the end
// of the data. A sink may have leaveBuffer() (called before a piece replaces the bytes it was
// handed) and setBase(offset, data) (where the next piece starts in the file).
template <class Sink>
FrameResult frameSpan(const TraceBytes& bytes, uint64_t from, uint64_t to, std::vector<char>& scratch, Sink& sink,
                      bool& readFailed) {
    uint64_t at = from;
    uint64_t want = FRAME_PIECE_BYTES;
    for (;;) {
        if (at >= to) return FrameResult{FrameEnd::fileEnd, at, 0};
        const uint64_t length = std::min(want, to - at);
        if constexpr (requires { sink.leaveBuffer(); }) sink.leaveBuffer();
        const char* p = bytes.view(at, static_cast<size_t>(length), scratch);
        if (!p) {
            readFailed = true;
            return FrameResult{FrameEnd::stopped, at, 0};
        }
        if constexpr (requires { sink.setBase(at, p); }) sink.setBase(at, p);
        FrameResult r = frameRecords(p, 0, length, length, sink);
        r.next += at;
        if (r.end == FrameEnd::badCode || r.end == FrameEnd::stopped) return r;
        const bool consumed = r.next == at + length;
        if (at + length == to) {
            if (consumed) return FrameResult{FrameEnd::fileEnd, r.next, 0};
            // The data ends inside a record: fewer than 4 bytes end it quietly.
            return FrameResult{to - r.next < 4 ? FrameEnd::fileEnd : FrameEnd::cut, r.next, 0};
        }
        // Out of data inside a record: go on from it, with more room when it did not fit at all.
        want = !consumed && r.next == at ? length * 2 : FRAME_PIECE_BYTES;
        at = r.next;
    }
}

// Starts of ranges: 0, then for k in 1 .. count - 1 the first offset (a multiple of 4) in the k-th
// of `count` equal parts of the file whose bytes read as a process header, where there is one.
// Searched `step` bytes at a time on up to `threads` threads. The caller checks that each range's
// framing ends where the next begins: only that shows the start is a real header.
std::vector<uint64_t> splitAtHeaders(const TraceBytes& bytes, size_t count, unsigned threads, uint64_t step);

}  // namespace vsk
