#pragma once
// Writes trace file records (.vsk) into a byte buffer: fixtures for tests, the generator, the tracer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "TraceFormat.h"

class TraceWriter {
public:
    // Process header (short record of kind K_HEADER). node: IPv4 address in network byte order.
    TraceWriter& header(uint32_t rank, uint32_t node);
    // Short call record: no message fields.
    TraceWriter& shortCall(uint32_t kind, int64_t start, int64_t end, uint32_t location = 0);
    // Full call record. Kinds with KIND_COMM_BIT need members: use commCall.
    TraceWriter& call(uint32_t kind, int64_t start, int64_t end, int32_t peer = 0, int32_t tag = 0, uint32_t size = 0,
                      uint32_t comm = vsk::COMM_WORLD_ID, uint32_t location = 0);
    // Communicator call (full record with member list). size field = members.size().
    TraceWriter& commCall(uint32_t kind, int64_t start, int64_t end, uint32_t commId,
                          const std::vector<uint32_t>& members, uint32_t location = 0);
    // Full record with an explicit size field and member list, for malformed fixtures.
    TraceWriter& rawFull(uint32_t kind, int64_t start, int64_t end, uint32_t size, int32_t tag, int32_t peer,
                         uint32_t comm, const std::vector<uint32_t>& members, uint32_t location = 0);
    TraceWriter& section(uint32_t number, int64_t at);  // section marker, kind K_SECTION
    TraceWriter& counter(uint32_t count, uint32_t location);
    TraceWriter& skip66();
    TraceWriter& skip68();
    TraceWriter& u32(uint32_t v);    // any 4 bytes, e.g. an unknown type code
    TraceWriter& cut(size_t bytes);  // drops the last bytes written

    const std::string& bytes() const { return buf_; }
    size_t size() const { return buf_.size(); }
    void clear() { buf_.clear(); }
    bool save(const std::string& path) const;
    // Appends the buffer to a stream and empties it; false on a write error.
    bool flushTo(std::FILE* out);

    static uint32_t location(uint32_t file, uint32_t line) { return vsk::sourceLocation(file, line); }
    static uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);  // network byte order

private:
    // Appends a zeroed record of n bytes; the pointer holds until the next append.
    char* append(size_t n);
    std::string buf_;
};
