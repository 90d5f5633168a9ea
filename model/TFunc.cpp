/*
 * Both record forms share callFlags; TFunc stores only eight bits.
 */
#include "TFunc.h"

void TFunc::classify(uint32_t k, int32_t ownRank, int32_t root) { flags = callFlags(k, ownRank, root) & 0xFF; }

void TCall::classify(uint32_t k, int32_t ownRank, int32_t root) { flags = callFlags(k, ownRank, root); }
