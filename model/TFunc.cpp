#include "TFunc.h"

uint32_t callFlags(uint32_t k, int32_t ownRank, int32_t root) {
    const bool isRoot = ownRank == root;
    uint32_t f = 0;
    switch (k) {
    case 1: case 2: f = TF_INITFIN; break;
    case 3: case 8: case 24: f = TF_SEND; break;
    case 4: case 9: case 25: f = TF_RECV; break;
    case 5: case 11: case 12: f = TF_COLL | (isRoot ? TF_SEND : TF_RECV); break;
    case 6: case 13: case 14: f = TF_COLL | (isRoot ? TF_RECV : TF_SEND); break;
    default: break;
    }
    if (k & 0x10) f |= TF_WAIT;
    return f;
}

void TFunc::classify(uint32_t k, int32_t ownRank, int32_t root) { flags = callFlags(k, ownRank, root) & 0xFF; }

void TCall::classify(uint32_t k, int32_t ownRank, int32_t root) { flags = callFlags(k, ownRank, root); }
