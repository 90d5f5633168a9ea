/*
 * Translates ranks between the world and one communicator, answering the two predefined ids
 * without consulting members.
 */
#include "TComm.h"

#include <cstddef>

#include "TFunc.h"

int32_t TComm::toCommRank(uint32_t worldRank) const {
    if (id == COMM_WORLD) return static_cast<int32_t>(worldRank);
    if (id == COMM_SELF) return 0;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i] == worldRank) return static_cast<int32_t>(i);
    return -1;
}

int32_t TComm::toWorldRank(uint32_t commRank) const {
    if (id == COMM_WORLD) return static_cast<int32_t>(commRank);
    if (id == COMM_SELF) return 0;
    // Both bounds are tested because size and members are separate fields and may disagree.
    if (size == 0 || commRank >= size || commRank >= members.size()) return -1;
    return static_cast<int32_t>(members[commRank]);
}
