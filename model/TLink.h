#pragma once
// One message link from a sending call to the call that received it.
#include <cstdint>

struct TFunc;

struct TLink {
    uint32_t rank = 0;            // rank of the process that made the receiving call
    uint32_t send = 0;            // position of the sending call in its own process
    const TFunc* call = nullptr;  // the receiving call, owned by that process
};
