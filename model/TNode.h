#pragma once
// Clock values of one node and one counter record.
#include <cstdint>

struct TNode {
    int64_t initGlobal = 0;  // global time at which the node's MPI_Init started
    int64_t initLocal = 0;   // local time of that start; 0 = no MPI_Init found
};

struct TCounter {
    uint32_t rank = 0;
    uint32_t count = 0;
    uint32_t location = 0;
};
