// Persistent point-to-point requests. Each MPI_Start of one is the message an MPI_Isend or
// MPI_Irecv with the same arguments would be, and is written as one, with its wait.
#include <mpi.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Tracing.h"

using namespace vsktrace;
using namespace vsk;

namespace {

struct Persistent {
    uint32_t kind = 0;  // K_ISEND or K_IRECV
    Msg m;
    MPI_Comm viaWorld = MPI_COMM_NULL;
};
// By handle. An entry outlives MPI_Request_free; a later persistent request under the same handle
// value replaces it, and only MPI_Start looks entries up. Locked for MPI_THREAD_MULTIPLE.
std::unordered_map<MPI_Request, Persistent> persistent;
std::mutex persistentLock;

template <class F>
int created(uint32_t kind, F pmpi, int peer, int tag, MPI_Comm c, uint32_t size, MPI_Request* req) {
    const int rc = pmpi();
    if (rc != MPI_SUCCESS || *req == MPI_REQUEST_NULL) return rc;
    Persistent p;
    p.kind = kind;
    p.m = pointToPoint(c, peer, tag, size, p.viaWorld);
    const std::lock_guard<std::mutex> hold(persistentLock);
    persistent[*req] = p;
    return rc;
}

// The record of one started request and its entry for the completion; false when the request is
// not a persistent point-to-point one the tracer saw created.
bool startRecord(MPI_Request h, uint32_t loc, int64_t t0, int64_t t1) {
    Persistent p;
    {
        const std::lock_guard<std::mutex> hold(persistentLock);
        auto it = persistent.find(h);
        if (it == persistent.end()) return false;
        p = it->second;
    }
    Recorder& rec = recorder();
    const uint64_t at = rec.writeFull(p.kind, loc, t0, t1, p.m);
    addRequest(h, p.kind, p.m, p.kind == K_IRECV ? at : 0, p.viaWorld);
    return true;
}

}  // namespace

extern "C" {

int MPI_Send_init(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Send_init(buf, count, t, dest, tag, c, req);
    InWrapper in;
    return created(
        K_ISEND, [&] { return PMPI_Send_init(buf, count, t, dest, tag, c, req); }, dest, tag, c, typeBytes(t, count),
        req);
}
int MPI_Bsend_init(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Bsend_init(buf, count, t, dest, tag, c, req);
    InWrapper in;
    return created(
        K_ISEND, [&] { return PMPI_Bsend_init(buf, count, t, dest, tag, c, req); }, dest, tag, c, typeBytes(t, count),
        req);
}
int MPI_Ssend_init(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Ssend_init(buf, count, t, dest, tag, c, req);
    InWrapper in;
    return created(
        K_ISEND, [&] { return PMPI_Ssend_init(buf, count, t, dest, tag, c, req); }, dest, tag, c, typeBytes(t, count),
        req);
}
int MPI_Rsend_init(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Rsend_init(buf, count, t, dest, tag, c, req);
    InWrapper in;
    return created(
        K_ISEND, [&] { return PMPI_Rsend_init(buf, count, t, dest, tag, c, req); }, dest, tag, c, typeBytes(t, count),
        req);
}
int MPI_Recv_init(void* buf, int count, MPI_Datatype t, int source, int tag, MPI_Comm c, MPI_Request* req) {
    if (!recording()) return PMPI_Recv_init(buf, count, t, source, tag, c, req);
    InWrapper in;
    return created(
        K_IRECV, [&] { return PMPI_Recv_init(buf, count, t, source, tag, c, req); }, source, tag, c,
        typeBytes(t, count), req);
}

int MPI_Start(MPI_Request* req) {
    if (!recording() || *req == MPI_REQUEST_NULL) return PMPI_Start(req);
    InWrapper in;
    Recorder& rec = recorder();
    const uint32_t loc = rec.takeLocation();
    const MPI_Request h = *req;
    const int64_t t0 = rec.now();
    const int rc = PMPI_Start(req);
    if (rc == MPI_SUCCESS) startRecord(h, loc, t0, rec.now());
    return rc;
}

// One record per started request; the first spans the call, the others sit at its end.
int MPI_Startall(int n, MPI_Request reqs[]) {
    if (!recording() || n <= 0) return PMPI_Startall(n, reqs);
    InWrapper in;
    Recorder& rec = recorder();
    const uint32_t loc = rec.takeLocation();
    const int64_t t0 = rec.now();
    const int rc = PMPI_Startall(n, reqs);
    if (rc != MPI_SUCCESS) return rc;
    const int64_t t1 = rec.now();
    bool first = true;
    for (int i = 0; i < n; ++i)
        if (reqs[i] != MPI_REQUEST_NULL && startRecord(reqs[i], loc, first ? t0 : t1, t1)) first = false;
    return rc;
}

}  // extern "C"
