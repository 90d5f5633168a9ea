#pragma once
// Writes trace file records (.vsk) into a byte buffer: fixtures for tests, the generator, the tracer.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class TraceWriter {
public:
    // Process header (type 129, kind 32). node: IPv4 address in network byte order.
    TraceWriter& header(uint32_t rank, uint32_t node);
    // Short call record (type 129, 28 bytes): no message fields.
    TraceWriter& shortCall(uint32_t kind, int64_t start, int64_t end, uint32_t location = 0);
    // Full call record (type 130, 44 bytes). Kinds with bit 0x20 need members: use commCall.
    TraceWriter& call(uint32_t kind, int64_t start, int64_t end, int32_t peer = 0, int32_t tag = 0,
                      uint32_t size = 0, uint32_t comm = 91, uint32_t location = 0);
    // Communicator call (type 130 with member list). size field = members.size().
    TraceWriter& commCall(uint32_t kind, int64_t start, int64_t end, uint32_t commId,
                          const std::vector<uint32_t>& members, uint32_t location = 0);
    // Full record with an explicit size field and member list, for malformed fixtures.
    TraceWriter& rawFull(uint32_t kind, int64_t start, int64_t end, uint32_t size, int32_t tag, int32_t peer,
                         uint32_t comm, const std::vector<uint32_t>& members, uint32_t location = 0);
    TraceWriter& section(uint32_t number, int64_t at);  // section marker, kind 67
    TraceWriter& counter(uint32_t count, uint32_t location);
    TraceWriter& skip66();
    TraceWriter& skip68();
    TraceWriter& u32(uint32_t v);  // any 4 bytes, e.g. an unknown type code
    TraceWriter& cut(size_t bytes); // drops the last bytes written

    const std::string& bytes() const { return buf_; }
    size_t size() const { return buf_.size(); }
    void clear() { buf_.clear(); }
    bool save(const std::string& path) const;
    // Appends the buffer to a stream and empties it; false on a write error.
    bool flushTo(std::FILE* out);

    static uint32_t location(uint32_t file, uint32_t line) { return file << 16 | (line & 0xFFFF); }
    static uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);  // network byte order

private:
    void put32(uint32_t v);
    void put64(int64_t v);
    std::string buf_;
};
