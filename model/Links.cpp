// Message links: pairing every send with the receive that took it.
//
// The pairing is first-come per ordered pair of processes (receiver P, sender Q): the sends of Q
// that reach P, in Q's order, each take the earliest receive of P still free that accepts Q and
// has the same communicator and tag (point-to-point) or kind (collective). The pairing by
// receive queues (PairByQueues) does this in work and memory that grow with the records plus
// the links. Sends or receives that reach far more processes than ever answer them (crafted
// files) would make its bookkeeping outgrow the trace; then the pairing starts over by keys
// (PairByKeys), from the (receiver, sender, key) triples that can link at all, which costs the
// records, member lists and links times a log factor. Sends and receives that each reach every
// process would still make links by the square of the processes; beyond a limit proportional to
// the records the pairing stops, reports "link creation error" and leaves the trace unlinked.
#include <cstdio>
#include <exception>

#include "LinkStore.h"
#include "PairByKeys.h"
#include "PairByQueues.h"
#include "Parallel.h"
#include "TTrace.h"

int TTrace::createLinks() {
    vsk::clearLinks(processes);
    try {
        if (!vsk::pairByQueues(processes)) {
            vsk::clearLinks(processes);
            // Past the limit the links would outgrow the file: the trace loads without them.
            if (!vsk::pairByKeys(processes, vsk::linkLimit(processes))) {
                std::fprintf(stderr, "link creation error\n");
                vsk::clearLinks(processes);
            }
        }
    } catch (const std::exception&) {  // out of memory
        std::fprintf(stderr, "link creation error\n");
        vsk::clearLinks(processes);
    }
    vsk::releaseFreeMemory();  // the pairing's queues
    return 1;
}
