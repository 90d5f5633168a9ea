#pragma once
// Framing of trace records over bytes in memory: each record's length follows from its type code
// (and, for communicator calls, from its member count). The sink gets every complete record.
#include <cstdint>

#include "TraceFormat.h"

namespace vsk {

enum class FrameEnd { limit, fileEnd, cut, badCode, stopped };

struct FrameResult {
    FrameEnd end = FrameEnd::limit;
    uint64_t next = 0;  // offset after the last record handed over (where framing would go on)
    uint32_t code = 0;  // the unknown type code, for badCode
};

// Frames the records that start in [from, limit) of data[0, size); a record that starts before
// limit is handed over whole even when it reaches past it. Fewer than 4 bytes at the end of the
// data end it normally; a record that the data cuts short ends it as `cut` at that record.
// Sink: bool header(const char* p); bool call(const char* p, bool full, const char* members,
// uint32_t memberCount); bool counter(const char* p). A sink returns false to stop.
template <class Sink>
FrameResult frameRecords(const char* data, uint64_t from, uint64_t limit, uint64_t size, Sink& sink) {
    FrameResult r;
    uint64_t at = from;
    while (at < limit) {
        const uint64_t left = size - at;
        if (left < 4) {
            r.end = FrameEnd::fileEnd;
            break;
        }
        const char* p = data + at;
        const uint32_t type = load32(p);
        const uint64_t length = recordLength(type);
        if (length == 0) {
            r.end = FrameEnd::badCode;
            r.code = type;
            break;
        }
        if (left < length) {
            r.end = FrameEnd::cut;
            break;
        }
        bool go = true;
        uint64_t used = length;
        if (type == REC_SHORT) {
            go = load32(p + call::KIND) == K_HEADER ? sink.header(p) : sink.call(p, false, nullptr, 0);
        } else if (type == REC_FULL) {
            if (load32(p + call::KIND) & KIND_COMM_BIT) {
                const uint64_t members = load32(p + call::SIZE);
                if (members * MEMBER_BYTES > left - length) {
                    r.end = FrameEnd::cut;
                    break;
                }
                used += members * MEMBER_BYTES;
                go = sink.call(p, true, p + call::MEMBERS, static_cast<uint32_t>(members));
            } else {
                go = sink.call(p, true, nullptr, 0);
            }
        } else if (type == REC_COUNTER) {
            go = sink.counter(p);
        }
        if (!go) {
            r.end = FrameEnd::stopped;
            break;
        }
        at += used;
    }
    if (r.end == FrameEnd::limit && at >= size) r.end = FrameEnd::fileEnd;
    r.next = at;
    return r;
}

}  // namespace vsk
