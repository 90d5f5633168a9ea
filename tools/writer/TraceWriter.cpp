/*
 * Builds trace records in memory, one behind the other in buf_, and writes them to a file or an
 * open stream. The record methods reserve zeroed space through append and store their fields at
 * fixed offsets in it, so call order is record order. They return the writer itself to allow
 * chaining. Saving to a path keeps the buffer, while flushing to a stream empties it.
 */
#include "TraceWriter.h"

using namespace vsk;

// The pointer holds only until buf_ next changes, as growth may move the bytes. Fields a caller
// doesn't store stay zero.
char* TraceWriter::append(size_t n) {
    const size_t at = buf_.size();
    buf_.append(n, '\0');
    return buf_.data() + at;
}

// Shares the type word and length of a short call; only K_HEADER in the kind field tells them
// apart.
TraceWriter& TraceWriter::header(uint32_t rank, uint32_t node) {
    char* p = append(SHORT_BYTES);
    store32(p, REC_SHORT);
    store32(p + header::RANK, rank);
    store32(p + header::KIND, K_HEADER);
    store32(p + header::NODE, node);
    return *this;
}

TraceWriter& TraceWriter::shortCall(uint32_t kind, int64_t start, int64_t end, uint32_t location) {
    char* p = append(SHORT_BYTES);
    store32(p, REC_SHORT);
    store32(p + call::LOCATION, location);
    store32(p + call::KIND, kind);
    store64(p + call::START, start);
    store64(p + call::END, end);
    return *this;
}

// The size field comes from the argument, not from members.size(), so the two can differ here. A
// negative tag or peer keeps its bit pattern: -1 is stored as 0xFFFFFFFF.
TraceWriter& TraceWriter::rawFull(uint32_t kind, int64_t start, int64_t end, uint32_t size, int32_t tag, int32_t peer,
                                  uint32_t comm, const std::vector<uint32_t>& members, uint32_t location) {
    char* p = append(FULL_BYTES + MEMBER_BYTES * members.size());
    store32(p, REC_FULL);
    store32(p + call::LOCATION, location);
    store32(p + call::KIND, kind);
    store64(p + call::START, start);
    store64(p + call::END, end);
    store32(p + call::SIZE, size);
    store32(p + call::TAG, static_cast<uint32_t>(tag));
    store32(p + call::PEER, static_cast<uint32_t>(peer));
    store32(p + call::COMM, comm);
    for (size_t i = 0; i < members.size(); ++i) store32(p + call::MEMBERS + MEMBER_BYTES * i, members[i]);
    return *this;
}

TraceWriter& TraceWriter::call(uint32_t kind, int64_t start, int64_t end, int32_t peer, int32_t tag, uint32_t size,
                               uint32_t comm, uint32_t location) {
    return rawFull(kind, start, end, size, tag, peer, comm, {}, location);
}

// The size field carries the member count.
TraceWriter& TraceWriter::commCall(uint32_t kind, int64_t start, int64_t end, uint32_t commId,
                                   const std::vector<uint32_t>& members, uint32_t location) {
    return rawFull(kind, start, end, static_cast<uint32_t>(members.size()), 0, 0, commId, members, location);
}

// The section number travels in the location field, and start equals end.
TraceWriter& TraceWriter::section(uint32_t number, int64_t at) { return shortCall(K_SECTION, at, at, number); }

TraceWriter& TraceWriter::counter(uint32_t count, uint32_t location) {
    char* p = append(COUNTER_BYTES);
    store32(p, REC_COUNTER);
    store32(p + counter::COUNT, count);
    store32(p + counter::LOCATION, location);
    return *this;
}

TraceWriter& TraceWriter::skip66() {
    store32(append(SKIP20_BYTES), REC_SKIP20);
    return *this;
}

TraceWriter& TraceWriter::skip68() {
    store32(append(SKIP4_BYTES), REC_SKIP4);
    return *this;
}

// Adds a bare word with no record type before it.
TraceWriter& TraceWriter::u32(uint32_t v) {
    store32(append(sizeof v), v);
    return *this;
}

// Drops bytes from the end, stopping at empty: of 10 bytes, cut(4) leaves 6 and cut(12) leaves
// none.
TraceWriter& TraceWriter::cut(size_t bytes) {
    buf_.resize(bytes < buf_.size() ? buf_.size() - bytes : 0);
    return *this;
}

// fclose comes first in the condition so that it runs even after a short write; it can also report
// a late write error.
bool TraceWriter::save(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(buf_.data(), 1, buf_.size(), f) == buf_.size();
    return std::fclose(f) == 0 && ok;
}

// Empties the buffer even if the write fails, and leaves the stream open.
bool TraceWriter::flushTo(std::FILE* out) {
    bool ok = std::fwrite(buf_.data(), 1, buf_.size(), out) == buf_.size();
    buf_.clear();
    return ok;
}

uint32_t TraceWriter::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // Network byte order: the first octet is the lowest-addressed byte of the little-endian word.
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
