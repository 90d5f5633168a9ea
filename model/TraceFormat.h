#pragma once
// The .vsk trace format in one place: record type codes and lengths, field offsets, call kind
// codes and their structure bits, and little-endian field access. Header-only and free of the
// model's types, so the tracer, the merger, the writer and the generator include it without
// linking the model.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vsk {

// Record type codes (the first 4 bytes of every record).
inline constexpr uint32_t REC_COUNTER = 64;  // 12 bytes: count, location
inline constexpr uint32_t REC_SKIP20 = 66;   // 20 bytes, ignored
inline constexpr uint32_t REC_SKIP4 = 68;    // the type code alone
inline constexpr uint32_t REC_SHORT = 129;   // 28 bytes: a call without message fields, or a process header
inline constexpr uint32_t REC_FULL = 130;    // 44 bytes, then a member list for communicator calls

inline constexpr size_t TYPE_BYTES = 4;  // the type code that starts every record
inline constexpr size_t COUNTER_BYTES = 12;
inline constexpr size_t SKIP20_BYTES = 20;
inline constexpr size_t SKIP4_BYTES = 4;
inline constexpr size_t SHORT_BYTES = 28;
inline constexpr size_t FULL_BYTES = 44;
inline constexpr size_t MEMBER_BYTES = 4;  // one world rank of a member list
inline constexpr size_t MAX_FIXED_BYTES = FULL_BYTES;

// Length of a record by its type code, member list excluded; 0 for an unknown code.
constexpr size_t recordLength(uint32_t type) {
    switch (type) {
    case REC_COUNTER: return COUNTER_BYTES;
    case REC_SKIP20: return SKIP20_BYTES;
    case REC_SKIP4: return SKIP4_BYTES;
    case REC_SHORT: return SHORT_BYTES;
    case REC_FULL: return FULL_BYTES;
    default: return 0;
    }
}

// Field offsets. Every record starts with its type code at offset 0.
namespace counter {
inline constexpr size_t COUNT = 4;
inline constexpr size_t LOCATION = 8;
}  // namespace counter
namespace call {                       // short and full call records
inline constexpr size_t LOCATION = 4;  // file number << 16 | line; section number for kind 67
inline constexpr size_t KIND = 8;
inline constexpr size_t START = 12;  // i64, local clock, microseconds
inline constexpr size_t END = 20;    // i64
// Full records only.
inline constexpr size_t SIZE = 28;     // data size; member count for communicator calls
inline constexpr size_t TAG = 32;      // i32
inline constexpr size_t PEER = 36;     // i32, peer or root within the communicator
inline constexpr size_t COMM = 40;     // communicator id; the one created or freed for comm calls
inline constexpr size_t MEMBERS = 44;  // member list of communicator calls
}  // namespace call
namespace header {  // short record of kind HEADER
inline constexpr size_t RANK = 4;
inline constexpr size_t KIND = 8;
inline constexpr size_t NODE = 20;  // IPv4 address, network byte order
}  // namespace header

// A source location: file number in the high 16 bits, line in the low 16; 0 for none.
constexpr uint32_t sourceLocation(uint32_t file, uint32_t line) { return file << 16 | (line & 0xFFFF); }
constexpr uint32_t locationFile(uint32_t location) { return location >> 16; }
constexpr uint32_t locationLine(uint32_t location) { return location & 0xFFFF; }

// Call kind codes.
inline constexpr uint32_t K_INIT = 1, K_FINALIZE = 2, K_SEND = 3, K_RECV = 4, K_BCAST = 5, K_REDUCE = 6, K_ISEND = 8,
                          K_IRECV = 9, K_SCATTER = 11, K_SCATTERV = 12, K_GATHER = 13, K_GATHERV = 14, K_WAIT = 16,
                          K_WAIT_ISEND = 24, K_WAIT_IRECV = 25, K_COMM_DUP = 32, K_COMM_SPLIT = 33, K_CART_CREATE = 34,
                          K_CART_SUB = 35, K_COMM_FREE = 36, K_SECTION = 67;
inline constexpr uint32_t K_HEADER = 32;  // in a short record: a process header, not MPI_Comm_dup

// Structure bits of the kind codes.
inline constexpr uint32_t KIND_WAIT_BIT = 0x10;
inline constexpr uint32_t KIND_COMM_BIT = 0x20;         // communicator call; full records carry members
inline constexpr uint32_t KIND_UNFINISHED_BIT = 0x800;  // the call had not completed when the process ended

// Communicator ids that exist in every process without a creating record.
inline constexpr uint32_t COMM_WORLD_ID = 91;
inline constexpr uint32_t COMM_SELF_ID = 92;

// Collectives without a root: every member gives and takes data (none for MPI_Barrier).
inline constexpr uint32_t K_BARRIER = 7, K_ALLREDUCE = 10, K_ALLGATHER = 15, K_ALLGATHERV = 64, K_ALLTOALL = 66,
                          K_ALLTOALLV = 68, K_REDUCE_SCATTER = 69, K_REDUCE_SCATTER_BLOCK = 70, K_SCAN = 71,
                          K_EXSCAN = 72, K_ALLTOALLW = 76;
// MPI_Sendrecv(_replace): the call's record is its receive half (source, receive tag, bytes
// received) and spans the call; a record of no duration at the call's start holds its send half.
inline constexpr uint32_t K_SENDRECV = 73, K_SENDRECV_REPLACE = 74, K_SENDRECV_SEND = 78, K_SENDRECV_REPLACE_SEND = 79;
// The non-blocking form of a call: its blocking kind with this bit. The completion of a
// non-blocking collective adds the wait bit (MPI_Iallreduce 138, "MPI_Wait for Iallreduce" 154),
// as MPI_Isend 8 and its wait 24.
inline constexpr uint32_t KIND_NONBLOCKING_BIT = 0x80;
// Matched probes: the probed message's source, tag and bytes (its MPI_Mrecv is an MPI_Recv).
inline constexpr uint32_t K_MPROBE = 75, K_IMPROBE = K_MPROBE | KIND_NONBLOCKING_BIT;

constexpr bool isOneToAll(uint32_t kind) { return kind == K_BCAST || kind == K_SCATTER || kind == K_SCATTERV; }
constexpr bool isAllToOne(uint32_t kind) { return kind == K_REDUCE || kind == K_GATHER || kind == K_GATHERV; }
constexpr bool isRootless(uint32_t kind) {
    switch (kind) {
    case K_BARRIER:
    case K_ALLREDUCE:
    case K_ALLGATHER:
    case K_ALLGATHERV:
    case K_ALLTOALL:
    case K_ALLTOALLV:
    case K_ALLTOALLW:
    case K_REDUCE_SCATTER:
    case K_REDUCE_SCATTER_BLOCK:
    case K_SCAN:
    case K_EXSCAN: return true;
    default: return false;
    }
}
constexpr bool isBlockingCollective(uint32_t kind) { return isOneToAll(kind) || isAllToOne(kind) || isRootless(kind); }
// The blocking collective whose non-blocking start (or the completion of that) kind is; 0 for
// any other kind.
constexpr uint32_t blockingFormOf(uint32_t kind) {
    if ((kind & ~uint32_t(0xFF)) || !(kind & KIND_NONBLOCKING_BIT)) return 0;
    const uint32_t base = kind & ~(KIND_NONBLOCKING_BIT | KIND_WAIT_BIT);
    return isBlockingCollective(base) ? base : 0;
}
constexpr uint32_t nonBlockingFormOf(uint32_t blockingKind) { return blockingKind | KIND_NONBLOCKING_BIT; }
constexpr bool isNonBlockingCollective(uint32_t kind) { return blockingFormOf(kind) && !(kind & KIND_WAIT_BIT); }
constexpr bool isNonBlockingCollectiveWait(uint32_t kind) { return blockingFormOf(kind) && (kind & KIND_WAIT_BIT); }
// Any call of a collective: blocking, a non-blocking start or its completion.
constexpr bool isCollective(uint32_t kind) { return isBlockingCollective(kind) || blockingFormOf(kind) != 0; }
// Calls whose classification depends on the process's rank against the root in the peer field:
// the rooted collectives in all their forms.
constexpr bool isRooted(uint32_t kind) {
    const uint32_t b = blockingFormOf(kind) ? blockingFormOf(kind) : kind;
    return isOneToAll(b) || isAllToOne(b);
}

// Little-endian field access (the format is little-endian; so are the hosts this builds for).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the trace format is read and written in host order");
inline uint32_t load32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline int32_t loadI32(const void* p) { return static_cast<int32_t>(load32(p)); }
inline int64_t load64(const void* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store64(void* p, int64_t v) { std::memcpy(p, &v, 8); }

}  // namespace vsk
