#pragma once
// A communicator as one process knows it: its members and where it is in force.
#include <cstdint>
#include <vector>

struct TComm {
    uint32_t id = 0;
    uint32_t size = 0;              // number of members (0 for world and self)
    std::vector<uint32_t> members;  // world rank of each member; index = communicator rank
    uint32_t createdAt = 0;         // position of the creating call
    uint32_t freedAt = 0;           // position of MPI_Comm_free; 0 while not freed

    // World rank -> communicator rank; -1 when not a member.
    int32_t toCommRank(uint32_t worldRank) const;
    // Communicator rank -> world rank; -1 when out of range.
    int32_t toWorldRank(uint32_t commRank) const;
};
