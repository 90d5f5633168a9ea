#pragma once
// One message link from a sending call to the call that received it.
#include <cstdint>

struct TFunc;

struct TLink {
    uint32_t rank = 0;            // rank of the process that made the receiving call
    const TFunc* call = nullptr;  // the receiving call, owned by that process
};
