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
// Expects empty stores.
bool pairByQueues(std::vector<std::unique_ptr<TProcess>>& procs);

}  // namespace vsk
