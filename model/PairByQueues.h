#pragma once
// Internal to the model: the main link pairing, by the receive queues of each receiving process.
#include <memory>
#include <vector>

#include "TProcess.h"

namespace vsk {

// Pairs every send with its receive (the pairing of TTrace::createLinks) and fills the link
// stores. Work and memory grow with the records plus the links. Returns false, leaving the
// stores half filled for clearLinks, when sends or receives reach far more processes than ever
// answer them: then the bookkeeping would outgrow the trace, and the pairing by keys takes over.
// Expects empty stores. The receiving processes are served on several threads; the links are
// the same, in the same order, for any number of them.
bool pairByQueues(std::vector<std::unique_ptr<TProcess>>& procs);

// Threads pairByQueues uses: 0 (the default) picks one per core as far as the trace has work
// for them; any other number is used as given (no more than there are processes).
void setLinkThreads(unsigned threads);

}  // namespace vsk
