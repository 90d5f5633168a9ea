// The collectives without a root, the non-blocking collectives, MPI_Sendrecv(_replace) and the
// matched probes. Each wrapper records its call and forwards it to the library's PMPI_ entry.
#include <mpi.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Tracing.h"

using namespace vsktrace;
using namespace vsk;

namespace {

// Asks through the PMPI_ entry, so the tracer's own query does not go through an MPI_ wrapper. If
// the call fails without aborting, the size stays 0 and the sums built on it are 0 too.
int commSize(MPI_Comm c) {
    int n = 0;
    PMPI_Comm_size(c, &n);
    return n;
}

// Adds in 64 bits because the total of many int counts can exceed an int. A null array counts as
// 0.
int64_t sum(const int* counts, int n) {
    int64_t s = 0;
    for (int i = 0; i < n && counts; ++i) s += counts[i];
    return s;
}

uint32_t bytesOf(MPI_Datatype t, int64_t count) { return typeBytes(t, int(count)); }

// The message fields of a collective on c: its root (-1 for none) and the bytes this rank gives
// (rootSize on the root). False where it is not recorded: on MPI_COMM_SELF, on a communicator the
// tracer did not see created and on an intercommunicator, as for the rooted collectives.
bool collectiveMsg(MPI_Comm c, int root, uint32_t rootSize, uint32_t otherSize, Msg& m) {
    int me = 0;
    bool inter = false;
    // Fills in the communicator id and this rank's position in it. The latter is compared with
    // root below, so both are ranks within c, not world ranks.
    if (!commInfo(c, m.comm, me, inter) || inter) return false;
    m.peer = root;
    m.tag = 0;
    // In a gather to root 2, rank 2 records rootSize and the other ranks otherSize. Rootless
    // callers pass the same value twice.
    m.size = root >= 0 && me == root ? rootSize : otherSize;
    return true;
}

// A blocking collective: one record over the call.
template <class F>
int blocking(uint32_t kind, F pmpi, MPI_Comm c, int root, uint32_t rootSize, uint32_t otherSize) {
    Recorder& rec = recorder();
    const uint32_t loc = rec.takeLocation();
    Msg m;
    // The call still has to reach the library when it is not recorded. pmpi runs exactly once on
    // either path, so the application sees the same result.
    if (!collectiveMsg(c, root, rootSize, otherSize, m)) return pmpi();
    const size_t off = rec.beginFull(kind, loc, rec.now(), m);
    const int rc = pmpi();
    // The record is closed whatever rc says, so a call that returns an error still has an end
    // time.
    rec.finish(off, rec.now());
    return rc;
}

// A non-blocking collective: the record of its start, and its request, whose completion the
// waits and tests write as "MPI_Wait for I..." with the same fields.
template <class F>
int started(uint32_t blockingKind, F pmpi, MPI_Comm c, int root, uint32_t rootSize, uint32_t otherSize,
            MPI_Request* req) {
    Recorder& rec = recorder();
    const uint32_t loc = rec.takeLocation();
    Msg m;
    if (!collectiveMsg(c, root, rootSize, otherSize, m)) return pmpi();
    // Callers pass the blocking kind; mapping it here keeps a collective and its non-blocking form
    // paired in one place.
    const uint32_t kind = nonBlockingFormOf(blockingKind);
    const size_t off = rec.beginFull(kind, loc, rec.now(), m);
    const int rc = pmpi();
    rec.finish(off, rec.now());
    // The handle exists only after the library call, hence the registration comes last. A failed
    // start or a null request has nothing to complete later and is not registered.
    if (rc == MPI_SUCCESS && *req != MPI_REQUEST_NULL) addRequest(*req, kind, m, 0, MPI_COMM_NULL);
    return rc;
}

int rankIn(MPI_Comm c) {
    int r = 0;
    PMPI_Comm_rank(c, &r);
    return r;
}

// Bytes a rank gives to MPI_Allgather(v) and MPI_Alltoall(v,w): its send buffer, or with
// MPI_IN_PLACE the part of the receive buffer that stands for it.
uint32_t alltoallwBytes(const void* sbuf, const int* scounts, const MPI_Datatype* stypes, const int* rcounts,
                        const MPI_Datatype* rtypes, int n) {
    // With MPI_IN_PLACE the standard ignores the send counts and types, so they may hold anything
    // and are not read. The receive arrays describe the same data.
    const bool inPlace = sbuf == MPI_IN_PLACE;
    const int* counts = inPlace ? rcounts : scounts;
    const MPI_Datatype* types = inPlace ? rtypes : stypes;
    uint64_t b = 0;
    // Each peer has its own datatype, so bytes are added per entry: counts 2 and 3 with types of 4
    // and 8 bytes give 8 + 24 = 32.
    for (int i = 0; i < n && counts && types; ++i) b += typeBytes(types[i], counts[i]);
    return uint32_t(b);
}

// Matched messages of MPI_Mprobe/MPI_Improbe, until MPI_Mrecv/MPI_Imrecv takes them.
struct Probed {
    Msg m;
    // The communicator that pointToPoint returned for the probe. It is kept because the receive
    // calls take no communicator argument, yet need it to resolve the received message.
    MPI_Comm viaWorld = MPI_COMM_NULL;
};
// Locked: threads may probe and receive at the same time under MPI_THREAD_MULTIPLE.
std::unordered_map<MPI_Message, Probed> probed;
// Guards probed; lookup, insertion and removal all hold it.
std::mutex probedLock;

// Looks up and removes the entry under one lock. Removal matters because the library may use the
// same handle value again for another message. A message without an entry, such as one probed
// while recording was off, gets peer and tag -1 and a null communicator.
Probed takeProbed(MPI_Message msg) {
    Probed p;
    p.m.peer = -1;
    p.m.tag = -1;
    const std::lock_guard<std::mutex> hold(probedLock);
    auto it = probed.find(msg);
    if (it != probed.end()) {
        p = it->second;
        probed.erase(it);
    }
    return p;
}

// MPI_Sendrecv(_replace): the send half as a record of no duration at the call's start, then the
// call's own record, the receive half, over the whole call.
template <class F>
int sendrecv(uint32_t sendKind, uint32_t callKind, F pmpi, int dest, int stag, uint32_t sbytes, int source, int rtag,
             uint32_t rbytes, MPI_Comm c, MPI_Status* status) {
    Recorder& rec = recorder();
    const uint32_t loc = rec.takeLocation();
    MPI_Status local;
    // The actual source and tag are read from the status afterwards, so one is needed even when
    // the application ignores it.
    MPI_Status* s = status == MPI_STATUS_IGNORE ? &local : status;
    MPI_Comm via;
    const Msg ms = pointToPoint(c, dest, stag, sbytes, via);
    // Overwrites via from the send half; the status handled below belongs to the receive, so this
    // is the value that is needed.
    Msg mr = pointToPoint(c, source, rtag, rbytes, via);
    const int64_t t0 = rec.now();
    // The send record is complete before the call's record is opened, and both use the same t0,
    // which lets a reader pair them.
    rec.writeFull(sendKind, loc, t0, t0, ms);
    const size_t off = rec.beginFull(callKind, loc, t0, mr);
    const int rc = pmpi(s);
    // On success the requested source, tag and buffer size are replaced by what arrived, which
    // resolves MPI_ANY_SOURCE and MPI_ANY_TAG. After an error the requested values stay.
    if (rc == MPI_SUCCESS) fromReceived(mr, s, via);
    rec.finish(off, rec.now(), mr);
    return rc;
}

// MPI_Mprobe, and MPI_Improbe when it finds a message: the probed message's source, tag, bytes.
void probedRecord(size_t off, int64_t end, int source, int tag, MPI_Comm c, const MPI_Status* s, MPI_Message msg) {
    MPI_Comm via;
    Probed p;
    p.m = pointToPoint(c, source, tag, 0, via);
    p.viaWorld = via;
    fromReceived(p.m, s, via);
    recorder().finish(off, end, p.m);
    // Neither handle stands for a stored message: a probe of MPI_PROC_NULL yields
    // MPI_MESSAGE_NO_PROC. The record is already finished at this point.
    if (msg == MPI_MESSAGE_NULL || msg == MPI_MESSAGE_NO_PROC) return;
    const std::lock_guard<std::mutex> hold(probedLock);
    // Stored before the wrapper returns, so a thread that gets the handle from the application
    // finds the entry.
    probed[msg] = p;
}

}  // namespace

extern "C" {

// Shows the pattern of the wrappers here: forward directly when not recording, otherwise hold an
// InWrapper and pass the library call as a lambda to a helper. The InWrapper has to be a named
// object, because a temporary would be gone before the call. A barrier has no root and no bytes.
int MPI_Barrier(MPI_Comm c) {
    if (!recording()) return PMPI_Barrier(c);
    InWrapper in;
    return blocking(
        K_BARRIER, [&] { return PMPI_Barrier(c); }, c, -1, 0, 0);
}

int MPI_Allreduce(const void* sbuf, void* rbuf, int count, MPI_Datatype t, MPI_Op op, MPI_Comm c) {
    if (!recording()) return PMPI_Allreduce(sbuf, rbuf, count, t, op, c);
    InWrapper in;
    // All ranks contribute count elements, also with MPI_IN_PLACE, so one size serves for both
    // size arguments.
    const uint32_t n = typeBytes(t, count);
    return blocking(
        K_ALLREDUCE, [&] { return PMPI_Allreduce(sbuf, rbuf, count, t, op, c); }, c, -1, n, n);
}

int MPI_Allgather(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, int rcount, MPI_Datatype rt, MPI_Comm c) {
    if (!recording()) return PMPI_Allgather(sbuf, scount, st, rbuf, rcount, rt, c);
    InWrapper in;
    // rcount is the amount received from one rank, not the total, so in place it equals this
    // rank's own contribution.
    const uint32_t n = sbuf == MPI_IN_PLACE ? typeBytes(rt, rcount) : typeBytes(st, scount);
    return blocking(
        K_ALLGATHER, [&] { return PMPI_Allgather(sbuf, scount, st, rbuf, rcount, rt, c); }, c, -1, n, n);
}

int MPI_Allgatherv(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, const int rcounts[], const int displs[],
                   MPI_Datatype rt, MPI_Comm c) {
    if (!recording()) return PMPI_Allgatherv(sbuf, scount, st, rbuf, rcounts, displs, rt, c);
    InWrapper in;
    // In place, the contribution is this rank's own entry: with rcounts 4, 2, 6 rank 2 gives 6
    // elements.
    const uint32_t n = sbuf == MPI_IN_PLACE ? typeBytes(rt, rcounts[rankIn(c)]) : typeBytes(st, scount);
    return blocking(
        K_ALLGATHERV, [&] { return PMPI_Allgatherv(sbuf, scount, st, rbuf, rcounts, displs, rt, c); }, c, -1, n, n);
}

int MPI_Alltoall(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, int rcount, MPI_Datatype rt, MPI_Comm c) {
    if (!recording()) return PMPI_Alltoall(sbuf, scount, st, rbuf, rcount, rt, c);
    InWrapper in;
    // Held in 64 bits so that the products below are not computed in int. scount is per
    // destination: 100 elements of 4 bytes among 8 ranks are 3200 bytes, the block for the rank
    // itself included.
    const int64_t members = commSize(c);
    const uint32_t n = sbuf == MPI_IN_PLACE ? bytesOf(rt, int64_t(rcount) * members)
                                            : bytesOf(st, int64_t(scount) * members);
    return blocking(
        K_ALLTOALL, [&] { return PMPI_Alltoall(sbuf, scount, st, rbuf, rcount, rt, c); }, c, -1, n, n);
}

int MPI_Alltoallv(const void* sbuf, const int scounts[], const int sdispls[], MPI_Datatype st, void* rbuf,
                  const int rcounts[], const int rdispls[], MPI_Datatype rt, MPI_Comm c) {
    if (!recording()) return PMPI_Alltoallv(sbuf, scounts, sdispls, st, rbuf, rcounts, rdispls, rt, c);
    InWrapper in;
    const int members = commSize(c);
    // One datatype applies to all peers, so the counts can be added first: 1, 2 and 3 elements of
    // 8 bytes give 48.
    const uint32_t n = sbuf == MPI_IN_PLACE ? bytesOf(rt, sum(rcounts, members)) : bytesOf(st, sum(scounts, members));
    return blocking(
        K_ALLTOALLV, [&] { return PMPI_Alltoallv(sbuf, scounts, sdispls, st, rbuf, rcounts, rdispls, rt, c); }, c, -1,
        n, n);
}

int MPI_Alltoallw(const void* sbuf, const int scounts[], const int sdispls[], const MPI_Datatype stypes[], void* rbuf,
                  const int rcounts[], const int rdispls[], const MPI_Datatype rtypes[], MPI_Comm c) {
    if (!recording()) return PMPI_Alltoallw(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes, c);
    InWrapper in;
    const uint32_t n = alltoallwBytes(sbuf, scounts, stypes, rcounts, rtypes, commSize(c));
    return blocking(
        K_ALLTOALLW, [&] { return PMPI_Alltoallw(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes, c); },
        c, -1, n, n);
}

int MPI_Reduce_scatter(const void* sbuf, void* rbuf, const int rcounts[], MPI_Datatype t, MPI_Op op, MPI_Comm c) {
    if (!recording()) return PMPI_Reduce_scatter(sbuf, rbuf, rcounts, t, op, c);
    InWrapper in;
    // A rank contributes the whole vector and receives a part of it, so the counts of all ranks
    // are added: rcounts 3 and 5 of MPI_DOUBLE mean 64 bytes from each rank.
    const uint32_t n = bytesOf(t, sum(rcounts, commSize(c)));
    return blocking(
        K_REDUCE_SCATTER, [&] { return PMPI_Reduce_scatter(sbuf, rbuf, rcounts, t, op, c); }, c, -1, n, n);
}

int MPI_Reduce_scatter_block(const void* sbuf, void* rbuf, int rcount, MPI_Datatype t, MPI_Op op, MPI_Comm c) {
    if (!recording()) return PMPI_Reduce_scatter_block(sbuf, rbuf, rcount, t, op, c);
    InWrapper in;
    // Same rule as MPI_Reduce_scatter with equal parts: the contribution is rcount elements for
    // each member.
    const uint32_t n = bytesOf(t, int64_t(rcount) * commSize(c));
    return blocking(
        K_REDUCE_SCATTER_BLOCK, [&] { return PMPI_Reduce_scatter_block(sbuf, rbuf, rcount, t, op, c); }, c, -1, n, n);
}

int MPI_Scan(const void* sbuf, void* rbuf, int count, MPI_Datatype t, MPI_Op op, MPI_Comm c) {
    if (!recording()) return PMPI_Scan(sbuf, rbuf, count, t, op, c);
    InWrapper in;
    const uint32_t n = typeBytes(t, count);
    return blocking(
        K_SCAN, [&] { return PMPI_Scan(sbuf, rbuf, count, t, op, c); }, c, -1, n, n);
}

int MPI_Exscan(const void* sbuf, void* rbuf, int count, MPI_Datatype t, MPI_Op op, MPI_Comm c) {
    if (!recording()) return PMPI_Exscan(sbuf, rbuf, count, t, op, c);
    InWrapper in;
    // Rank 0 gives its elements too, although its own receive buffer is left undefined by this
    // operation.
    const uint32_t n = typeBytes(t, count);
    return blocking(
        K_EXSCAN, [&] { return PMPI_Exscan(sbuf, rbuf, count, t, op, c); }, c, -1, n, n);
}

// Non-blocking collectives.

int MPI_Ibarrier(MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Ibarrier(c, req);
    InWrapper in;
    // The size is 0 as in MPI_Barrier, but the request is registered so that its completion can be
    // recorded.
    return started(
        K_BARRIER, [&] { return PMPI_Ibarrier(c, req); }, c, -1, 0, 0, req);
}

int MPI_Ibcast(void* buf, int count, MPI_Datatype t, int root, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Ibcast(buf, count, t, root, c, req);
    InWrapper in;
    // The root gives and the others receive the same amount, so both sizes are n.
    const uint32_t n = typeBytes(t, count);
    return started(
        K_BCAST, [&] { return PMPI_Ibcast(buf, count, t, root, c, req); }, c, root, n, n, req);
}

int MPI_Ireduce(const void* sbuf, void* rbuf, int count, MPI_Datatype t, MPI_Op op, int root, MPI_Comm c,
                MPI_Request* req) {
    if (!recording()) return PMPI_Ireduce(sbuf, rbuf, count, t, op, root, c, req);
    InWrapper in;
    const uint32_t n = typeBytes(t, count);
    return started(
        K_REDUCE, [&] { return PMPI_Ireduce(sbuf, rbuf, count, t, op, root, c, req); }, c, root, n, n, req);
}

int MPI_Iscatter(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, int rcount, MPI_Datatype rt, int root,
                 MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Iscatter(sbuf, scount, st, rbuf, rcount, rt, root, c, req);
    InWrapper in;
    // scount is the amount per receiver, so the root records the size of one piece, not of the
    // whole buffer. The other ranks record what they receive.
    return started(
        K_SCATTER, [&] { return PMPI_Iscatter(sbuf, scount, st, rbuf, rcount, rt, root, c, req); }, c, root,
        typeBytes(st, scount), typeBytes(rt, rcount), req);
}

int MPI_Iscatterv(const void* sbuf, const int scounts[], const int displs[], MPI_Datatype st, void* rbuf, int rcount,
                  MPI_Datatype rt, int root, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Iscatterv(sbuf, scounts, displs, st, rbuf, rcount, rt, root, c, req);
    InWrapper in;
    uint32_t id = 0;
    int me = -1;
    bool inter = false;
    uint32_t rootSize = 0;
    // The send counts are significant at the root alone; elsewhere the pointer may be invalid, so
    // the array is read only after this rank is known to be the root. The root's size is the
    // total: counts 10, 20 and 30 give 60 elements.
    if (commInfo(c, id, me, inter) && !inter && me == root) rootSize = bytesOf(st, sum(scounts, commSize(c)));
    return started(
        K_SCATTERV, [&] { return PMPI_Iscatterv(sbuf, scounts, displs, st, rbuf, rcount, rt, root, c, req); }, c, root,
        rootSize, typeBytes(rt, rcount), req);
}

int MPI_Igather(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, int rcount, MPI_Datatype rt, int root,
                MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Igather(sbuf, scount, st, rbuf, rcount, rt, root, c, req);
    InWrapper in;
    // The mirror image of MPI_Iscatter: the root records what it gets from one rank, the others
    // what they send.
    return started(
        K_GATHER, [&] { return PMPI_Igather(sbuf, scount, st, rbuf, rcount, rt, root, c, req); }, c, root,
        typeBytes(rt, rcount), typeBytes(st, scount), req);
}

int MPI_Igatherv(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, const int rcounts[], const int displs[],
                 MPI_Datatype rt, int root, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Igatherv(sbuf, scount, st, rbuf, rcounts, displs, rt, root, c, req);
    InWrapper in;
    uint32_t id = 0;
    int me = -1;
    bool inter = false;
    uint32_t rootSize = 0;
    // As in MPI_Iscatterv, the per-rank array is touched at the root alone. Where the communicator
    // is not recorded the size stays 0 and started() forwards the call without a record.
    if (commInfo(c, id, me, inter) && !inter && me == root) rootSize = bytesOf(rt, sum(rcounts, commSize(c)));
    return started(
        K_GATHERV, [&] { return PMPI_Igatherv(sbuf, scount, st, rbuf, rcounts, displs, rt, root, c, req); }, c, root,
        rootSize, typeBytes(st, scount), req);
}

int MPI_Iallreduce(const void* sbuf, void* rbuf, int count, MPI_Datatype t, MPI_Op op, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Iallreduce(sbuf, rbuf, count, t, op, c, req);
    InWrapper in;
    const uint32_t n = typeBytes(t, count);
    // The lambda captures by reference, which is fine because started() runs it before returning
    // and keeps no copy.
    return started(
        K_ALLREDUCE, [&] { return PMPI_Iallreduce(sbuf, rbuf, count, t, op, c, req); }, c, -1, n, n, req);
}

int MPI_Iallgather(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, int rcount, MPI_Datatype rt, MPI_Comm c,
                   MPI_Request* req) {
    if (!recording()) return PMPI_Iallgather(sbuf, scount, st, rbuf, rcount, rt, c, req);
    InWrapper in;
    // Same choice as in MPI_Allgather: in place, the send arguments are ignored and the receive
    // side gives the size of one contribution.
    const uint32_t n = sbuf == MPI_IN_PLACE ? typeBytes(rt, rcount) : typeBytes(st, scount);
    return started(
        K_ALLGATHER, [&] { return PMPI_Iallgather(sbuf, scount, st, rbuf, rcount, rt, c, req); }, c, -1, n, n, req);
}

int MPI_Iallgatherv(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, const int rcounts[], const int displs[],
                    MPI_Datatype rt, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Iallgatherv(sbuf, scount, st, rbuf, rcounts, displs, rt, c, req);
    InWrapper in;
    const uint32_t n = sbuf == MPI_IN_PLACE ? typeBytes(rt, rcounts[rankIn(c)]) : typeBytes(st, scount);
    return started(
        K_ALLGATHERV, [&] { return PMPI_Iallgatherv(sbuf, scount, st, rbuf, rcounts, displs, rt, c, req); }, c, -1, n,
        n, req);
}

int MPI_Ialltoall(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, int rcount, MPI_Datatype rt, MPI_Comm c,
                  MPI_Request* req) {
    if (!recording()) return PMPI_Ialltoall(sbuf, scount, st, rbuf, rcount, rt, c, req);
    InWrapper in;
    const int64_t members = commSize(c);
    // Widened before multiplying, as in MPI_Alltoall, since the total over the members can exceed
    // an int.
    const uint32_t n = sbuf == MPI_IN_PLACE ? bytesOf(rt, int64_t(rcount) * members)
                                            : bytesOf(st, int64_t(scount) * members);
    return started(
        K_ALLTOALL, [&] { return PMPI_Ialltoall(sbuf, scount, st, rbuf, rcount, rt, c, req); }, c, -1, n, n, req);
}

int MPI_Ialltoallv(const void* sbuf, const int scounts[], const int sdispls[], MPI_Datatype st, void* rbuf,
                   const int rcounts[], const int rdispls[], MPI_Datatype rt, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Ialltoallv(sbuf, scounts, sdispls, st, rbuf, rcounts, rdispls, rt, c, req);
    InWrapper in;
    const int members = commSize(c);
    const uint32_t n = sbuf == MPI_IN_PLACE ? bytesOf(rt, sum(rcounts, members)) : bytesOf(st, sum(scounts, members));
    return started(
        K_ALLTOALLV, [&] { return PMPI_Ialltoallv(sbuf, scounts, sdispls, st, rbuf, rcounts, rdispls, rt, c, req); }, c,
        -1, n, n, req);
}

int MPI_Ialltoallw(const void* sbuf, const int scounts[], const int sdispls[], const MPI_Datatype stypes[], void* rbuf,
                   const int rcounts[], const int rdispls[], const MPI_Datatype rtypes[], MPI_Comm c,
                   MPI_Request* req) {
    if (!recording()) return PMPI_Ialltoallw(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes, c, req);
    InWrapper in;
    // Sizes are worked out before the call starts, while the arrays are certain to be the caller's
    // own input.
    const uint32_t n = alltoallwBytes(sbuf, scounts, stypes, rcounts, rtypes, commSize(c));
    return started(
        K_ALLTOALLW,
        [&] { return PMPI_Ialltoallw(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes, c, req); }, c, -1,
        n, n, req);
}

int MPI_Ireduce_scatter(const void* sbuf, void* rbuf, const int rcounts[], MPI_Datatype t, MPI_Op op, MPI_Comm c,
                        MPI_Request* req) {
    if (!recording()) return PMPI_Ireduce_scatter(sbuf, rbuf, rcounts, t, op, c, req);
    InWrapper in;
    // Counts the full input vector of this rank, not the part it will receive.
    const uint32_t n = bytesOf(t, sum(rcounts, commSize(c)));
    return started(
        K_REDUCE_SCATTER, [&] { return PMPI_Ireduce_scatter(sbuf, rbuf, rcounts, t, op, c, req); }, c, -1, n, n, req);
}

int MPI_Ireduce_scatter_block(const void* sbuf, void* rbuf, int rcount, MPI_Datatype t, MPI_Op op, MPI_Comm c,
                              MPI_Request* req) {
    if (!recording()) return PMPI_Ireduce_scatter_block(sbuf, rbuf, rcount, t, op, c, req);
    InWrapper in;
    const uint32_t n = bytesOf(t, int64_t(rcount) * commSize(c));
    return started(
        K_REDUCE_SCATTER_BLOCK, [&] { return PMPI_Ireduce_scatter_block(sbuf, rbuf, rcount, t, op, c, req); }, c, -1, n,
        n, req);
}

int MPI_Iscan(const void* sbuf, void* rbuf, int count, MPI_Datatype t, MPI_Op op, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Iscan(sbuf, rbuf, count, t, op, c, req);
    InWrapper in;
    const uint32_t n = typeBytes(t, count);
    return started(
        K_SCAN, [&] { return PMPI_Iscan(sbuf, rbuf, count, t, op, c, req); }, c, -1, n, n, req);
}

int MPI_Iexscan(const void* sbuf, void* rbuf, int count, MPI_Datatype t, MPI_Op op, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Iexscan(sbuf, rbuf, count, t, op, c, req);
    InWrapper in;
    const uint32_t n = typeBytes(t, count);
    return started(
        K_EXSCAN, [&] { return PMPI_Iexscan(sbuf, rbuf, count, t, op, c, req); }, c, -1, n, n, req);
}

// MPI_Sendrecv and MPI_Sendrecv_replace.

int MPI_Sendrecv(const void* sbuf, int scount, MPI_Datatype st, int dest, int stag, void* rbuf, int rcount,
                 MPI_Datatype rt, int source, int rtag, MPI_Comm c, MPI_Status* status) {
    if (!recording()) return PMPI_Sendrecv(sbuf, scount, st, dest, stag, rbuf, rcount, rt, source, rtag, c, status);
    InWrapper in;
    // The lambda takes the status as a parameter because sendrecv() may substitute its own for
    // MPI_STATUS_IGNORE. The receive size passed here is the buffer's capacity until the status
    // tells the real amount.
    return sendrecv(
        K_SENDRECV_SEND, K_SENDRECV,
        [&](MPI_Status* s) {
            return PMPI_Sendrecv(sbuf, scount, st, dest, stag, rbuf, rcount, rt, source, rtag, c, s);
        },
        dest, stag, typeBytes(st, scount), source, rtag, typeBytes(rt, rcount), c, status);
}

int MPI_Sendrecv_replace(void* buf, int count, MPI_Datatype t, int dest, int stag, int source, int rtag, MPI_Comm c,
                         MPI_Status* status) {
    if (!recording()) return PMPI_Sendrecv_replace(buf, count, t, dest, stag, source, rtag, c, status);
    InWrapper in;
    // One buffer serves both directions, so the send size and the receive capacity are equal.
    const uint32_t n = typeBytes(t, count);
    return sendrecv(
        K_SENDRECV_REPLACE_SEND, K_SENDRECV_REPLACE,
        [&](MPI_Status* s) { return PMPI_Sendrecv_replace(buf, count, t, dest, stag, source, rtag, c, s); }, dest, stag,
        n, source, rtag, n, c, status);
}

// Matched probes and receives: the receive of a probed message is an MPI_Recv or MPI_Irecv.

int MPI_Mprobe(int source, int tag, MPI_Comm c, MPI_Message* msg, MPI_Status* status) {
    if (!recording()) return PMPI_Mprobe(source, tag, c, msg, status);
    InWrapper in;
    Recorder& rec = recorder();
    const uint32_t loc = rec.takeLocation();
    MPI_Status local;
    MPI_Status* s = status == MPI_STATUS_IGNORE ? &local : status;
    MPI_Comm via;
    // Opened before the call with the requested source and tag, possibly wildcards, and size 0, so
    // that the record covers the time spent blocked.
    const size_t off = rec.beginFull(K_MPROBE, loc, rec.now(), pointToPoint(c, source, tag, 0, via));
    const int rc = PMPI_Mprobe(source, tag, c, msg, s);
    if (rc != MPI_SUCCESS) {
        // Nothing was matched, so the record keeps the requested fields.
        rec.finish(off, rec.now());
        return rc;
    }
    // The end time is read before probedRecord does its bookkeeping, which therefore does not
    // lengthen the probe.
    probedRecord(off, rec.now(), source, tag, c, s, *msg);
    return rc;
}

int MPI_Improbe(int source, int tag, MPI_Comm c, int* flag, MPI_Message* msg, MPI_Status* status) {
    if (!recording()) return PMPI_Improbe(source, tag, c, flag, msg, status);
    InWrapper in;
    Recorder& rec = recorder();
    const uint32_t loc = rec.takeLocation();
    MPI_Status local;
    MPI_Status* s = status == MPI_STATUS_IGNORE ? &local : status;
    MPI_Comm via;
    const size_t off = rec.beginFull(K_IMPROBE, loc, rec.now(), pointToPoint(c, source, tag, 0, via));
    const int rc = PMPI_Improbe(source, tag, c, flag, msg, s);
    // The flag is looked at only after a success, since a failed call need not have set it. The
    // record had to be opened first because the start time is needed if a message is found.
    if (rc != MPI_SUCCESS || !*flag) {
        // A probe that finds nothing leaves no record, as a test that completes nothing.
        rec.discard(off);
        return rc;
    }
    probedRecord(off, rec.now(), source, tag, c, s, *msg);
    return rc;
}

int MPI_Mrecv(void* buf, int count, MPI_Datatype t, MPI_Message* msg, MPI_Status* status) {
    // A null message has no probe to look up and goes straight to the library.
    if (!recording() || *msg == MPI_MESSAGE_NULL) return PMPI_Mrecv(buf, count, t, msg, status);
    InWrapper in;
    Recorder& rec = recorder();
    const uint32_t loc = rec.takeLocation();
    MPI_Status local;
    MPI_Status* s = status == MPI_STATUS_IGNORE ? &local : status;
    // Has to precede the library call, which sets *msg to MPI_MESSAGE_NULL. The peer, tag and
    // communicator come from the probe because this call has no such arguments.
    Probed p = takeProbed(*msg);
    // The buffer's capacity for now; after a successful receive the status supplies the real
    // values.
    p.m.size = typeBytes(t, count);
    const size_t off = rec.beginFull(K_RECV, loc, rec.now(), p.m);
    const int rc = PMPI_Mrecv(buf, count, t, msg, s);
    if (rc == MPI_SUCCESS) fromReceived(p.m, s, p.viaWorld);
    rec.finish(off, rec.now(), p.m);
    return rc;
}

int MPI_Imrecv(void* buf, int count, MPI_Datatype t, MPI_Message* msg, MPI_Request* req) {
    if (!recording() || *msg == MPI_MESSAGE_NULL) return PMPI_Imrecv(buf, count, t, msg, req);
    InWrapper in;
    Recorder& rec = recorder();
    const uint32_t loc = rec.takeLocation();
    Probed p = takeProbed(*msg);
    p.m.size = typeBytes(t, count);
    const size_t off = rec.beginFull(K_IRECV, loc, rec.now(), p.m);
    // The record's position goes to addRequest together with the request, linking the later
    // completion to this start.
    const uint64_t at = rec.absolute(off);
    const int rc = PMPI_Imrecv(buf, count, t, msg, req);
    // Ends with the posting, not with the arrival of the data.
    rec.finish(off, rec.now());
    // p.m still holds the capacity here, as no status exists yet. The communicator is handed on as
    // well, since the status only arrives when the request completes.
    if (rc == MPI_SUCCESS && *req != MPI_REQUEST_NULL) addRequest(*req, K_IRECV, p.m, at, p.viaWorld);
    return rc;
}

}  // extern "C"
