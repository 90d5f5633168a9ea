#pragma once
// Text of the load-imbalance report (-l): for the whole run and each section, the time outside
// and inside MPI calls per rank, their spread across ranks, and the slowest and fastest ranks.
#include <cstdio>

#include "Imbalance.h"
#include "TAppDb.h"
#include "TimeWindow.h"

void printImbalance(std::FILE* out, const TImbalance& load, const TAppDb& db, const TTimeWindow& window);
