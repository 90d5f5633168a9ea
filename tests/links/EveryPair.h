#pragma once
// The pairing of TTrace::createLinks done pair of processes by pair with the model's own peer
// sets and receive queues: time grows with the processes times the records, memory with the
// links only. An independent second pairing to check the others against. Replaces no links.
#include <memory>
#include <vector>

#include "TProcess.h"

void linkEveryPair(std::vector<std::unique_ptr<TProcess>>& processes);
