#pragma once
// What the wrappers outside Wrappers.cpp (the added collectives, Sendrecv, matched probes,
// persistent requests) use of the tracer's state. Implemented in Wrappers.cpp.
#include <mpi.h>

#include <cstdint>

#include "Recorder.h"

namespace vsktrace {

// True when a call made now is to be recorded (tracing, and not from inside another wrapper).
bool recording();
// Marks a wrapper as running for its lifetime, so that MPI calls made inside it are not recorded.
void enterWrapper();
void leaveWrapper();
struct InWrapper {
    InWrapper() { enterWrapper(); }
    ~InWrapper() { leaveWrapper(); }
    InWrapper(const InWrapper&) = delete;
    InWrapper& operator=(const InWrapper&) = delete;
};
Recorder& recorder();
// Id of a communicator created under the tracer (or the world), the own rank in it and whether it
// is an intercommunicator; false for MPI_COMM_SELF and communicators the tracer did not see created.
bool commInfo(MPI_Comm c, uint32_t& id, int& myRank, bool& inter);
// Message fields of a point-to-point call (on an unknown communicator: the world, world peer);
// viaWorld is then that communicator, for translating the source of a status later.
Msg pointToPoint(MPI_Comm c, int peer, int tag, uint32_t size, MPI_Comm& viaWorld);
// Source, tag and received bytes of a completed receive.
void fromReceived(Msg& m, const MPI_Status* st, MPI_Comm viaWorld);
// A started request: its completion is written as kind | KIND_WAIT_BIT with m. For a receive
// (K_IRECV) recordAt is its MPI_Irecv record, completed from the status.
void addRequest(MPI_Request h, uint32_t kind, const Msg& m, uint64_t recordAt, MPI_Comm viaWorld);
// Bytes of count elements of type t; 0 for MPI_DATATYPE_NULL.
uint32_t typeBytes(MPI_Datatype t, int count);

}  // namespace vsktrace
