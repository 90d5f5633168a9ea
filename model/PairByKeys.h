#pragma once
// Internal to the model: the link pairing driven by (receiver, sender, key) triples.
#include <memory>
#include <vector>

#include "TProcess.h"

namespace vsk {

// The pairing of TTrace::createLinks driven by the (receiver, sender, key) triples that can
// link: time grows with the records, the member lists and the links (times a log factor),
// whatever the sends reach. createLinks turns to it when sends or receives reach far more
// processes than answer them. Replaces no existing links.
void pairByKeys(std::vector<std::unique_ptr<TProcess>>& procs);

}  // namespace vsk
