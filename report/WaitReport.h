#pragma once
// Text of the wait-state report (-w): a table per rank, the source locations and the rank pairs
// with the most wait time.
#include <cstdio>

#include "TAppDb.h"
#include "TimeWindow.h"
#include "WaitStates.h"

void printWaitStates(std::FILE* out, const TWaitStates& waits, const TAppDb& db, const TTimeWindow& window);
