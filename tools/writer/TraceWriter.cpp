#include "TraceWriter.h"

#include <cstring>

void TraceWriter::put32(uint32_t v) {
    char b[4] = {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
    buf_.append(b, 4);
}

void TraceWriter::put64(int64_t v) {
    auto u = static_cast<uint64_t>(v);
    put32(static_cast<uint32_t>(u));
    put32(static_cast<uint32_t>(u >> 32));
}

TraceWriter& TraceWriter::header(uint32_t rank, uint32_t node) {
    put32(129);
    put32(rank);
    put32(32);
    put64(0);
    put32(node);
    put32(0);
    return *this;
}

TraceWriter& TraceWriter::shortCall(uint32_t kind, int64_t start, int64_t end, uint32_t location) {
    put32(129);
    put32(location);
    put32(kind);
    put64(start);
    put64(end);
    return *this;
}

TraceWriter& TraceWriter::rawFull(uint32_t kind, int64_t start, int64_t end, uint32_t size, int32_t tag,
                                  int32_t peer, uint32_t comm, const std::vector<uint32_t>& members,
                                  uint32_t location) {
    put32(130);
    put32(location);
    put32(kind);
    put64(start);
    put64(end);
    put32(size);
    put32(static_cast<uint32_t>(tag));
    put32(static_cast<uint32_t>(peer));
    put32(comm);
    for (uint32_t m : members) put32(m);
    return *this;
}

TraceWriter& TraceWriter::call(uint32_t kind, int64_t start, int64_t end, int32_t peer, int32_t tag, uint32_t size,
                               uint32_t comm, uint32_t location) {
    return rawFull(kind, start, end, size, tag, peer, comm, {}, location);
}

TraceWriter& TraceWriter::commCall(uint32_t kind, int64_t start, int64_t end, uint32_t commId,
                                   const std::vector<uint32_t>& members, uint32_t location) {
    return rawFull(kind, start, end, static_cast<uint32_t>(members.size()), 0, 0, commId, members, location);
}

TraceWriter& TraceWriter::section(uint32_t number, int64_t at) { return shortCall(67, at, at, number); }

TraceWriter& TraceWriter::counter(uint32_t count, uint32_t location) {
    put32(64);
    put32(count);
    put32(location);
    return *this;
}

TraceWriter& TraceWriter::skip66() {
    put32(66);
    put32(0);
    put64(0);
    put32(0);
    return *this;
}

TraceWriter& TraceWriter::skip68() {
    put32(68);
    return *this;
}

TraceWriter& TraceWriter::u32(uint32_t v) {
    put32(v);
    return *this;
}

TraceWriter& TraceWriter::cut(size_t bytes) {
    buf_.resize(bytes < buf_.size() ? buf_.size() - bytes : 0);
    return *this;
}

bool TraceWriter::save(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(buf_.data(), 1, buf_.size(), f) == buf_.size();
    return std::fclose(f) == 0 && ok;
}

bool TraceWriter::flushTo(std::FILE* out) {
    bool ok = std::fwrite(buf_.data(), 1, buf_.size(), out) == buf_.size();
    buf_.clear();
    return ok;
}

uint32_t TraceWriter::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // Network byte order: the first octet is the lowest-addressed byte of the little-endian word.
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
