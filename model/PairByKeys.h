#pragma once
// Internal to the model: the link pairing driven by (receiver, sender, key) triples.
#include <cstddef>
#include <memory>
#include <vector>

#include "TProcess.h"

namespace vsk {

// The pairing of TTrace::createLinks driven by the (receiver, sender, key) triples that can
// link: time grows with the records, the member lists and the links (times a log factor),
// whatever the sends reach. createLinks turns to it when sends or receives reach far more
// processes than answer them. Replaces no existing links. Gives up and returns false, leaving
// the stores as they were, when the trace would get more than maxLinks links.
bool pairByKeys(std::vector<std::unique_ptr<TProcess>>& procs, size_t maxLinks = ~size_t{0});

}  // namespace vsk
