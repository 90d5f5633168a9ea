// The message rule: what one call adds to the messages of its process, by kind and flags, and
// how its peer and "every member" are read through the communicator in force.
#include <gtest/gtest.h>

#include "MessageRule.h"
#include "TFunc.h"

namespace {

struct RuleCase {
    const char* name;
    uint32_t kind;
    int32_t ownRank, root;  // for the flags, as the loader computes them
    vsk::MessageEffect effect;
};

// peerSent, peerReceived, membersSent, membersReceived
const RuleCase kCases[] = {
    {"Send", 3, 0, 1, {1, 0, 0, 0}},
    {"Recv", 4, 0, 1, {0, 1, 0, 0}},
    {"Isend", 8, 0, 1, {1, 0, 0, 0}},
    {"Irecv", 9, 0, 1, {0, 1, 0, 0}},
    {"WaitForIsendIsNotCounted", 24, 0, 1, {0, 0, 0, 0}},
    {"WaitForIrecvIsNotCounted", 25, 0, 1, {0, 0, 0, 0}},
    {"PlainWait", 16, 0, 1, {0, 0, 0, 0}},
    {"BcastRootSendsToAllAndReceivesFromItself", 5, 2, 2, {0, 1, 1, 0}},
    {"BcastMemberReceivesFromRoot", 5, 1, 2, {0, 1, 0, 0}},
    {"ScatterRoot", 11, 0, 0, {0, 1, 1, 0}},
    {"ScattervMember", 12, 3, 0, {0, 1, 0, 0}},
    {"ReduceRootReceivesFromAllAndSendsToItself", 6, 2, 2, {1, 0, 0, 1}},
    {"ReduceMemberSendsToRoot", 6, 1, 2, {1, 0, 0, 0}},
    {"GatherRoot", 13, 0, 0, {1, 0, 0, 1}},
    {"GathervMember", 14, 4, 0, {1, 0, 0, 0}},
    {"UnfinishedSendIsNotCounted", 0x803, 0, 1, {0, 0, 0, 0}},
    {"UnfinishedBcastIsNotCounted", 0x805, 0, 0, {0, 0, 0, 0}},
    {"InitIsNotAMessage", 1, 0, 0, {0, 0, 0, 0}},
    {"CommSplitIsNotAMessage", 33, 0, 0, {0, 0, 0, 0}},
    {"SectionMarkerIsNotAMessage", 67, 0, 0, {0, 0, 0, 0}},
};

class MessageRule : public testing::TestWithParam<RuleCase> {};

TEST_P(MessageRule, EffectOfOneCall) {
    const RuleCase& c = GetParam();
    const uint32_t flags = callFlags(c.kind, c.ownRank, c.root);
    const vsk::MessageEffect e = vsk::messageEffect(c.kind, flags);
    EXPECT_EQ(e.peerSent, c.effect.peerSent);
    EXPECT_EQ(e.peerReceived, c.effect.peerReceived);
    EXPECT_EQ(e.membersSent, c.effect.membersSent);
    EXPECT_EQ(e.membersReceived, c.effect.membersReceived);
    EXPECT_EQ(vsk::countsAsMessage(flags), e.any());
}

INSTANTIATE_TEST_SUITE_P(Calls, MessageRule, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(MessageRulePeers, PeerAndMembersThroughTheCommunicatorInForce) {
    TComm world;
    world.id = 91;
    TComm self;
    self.id = 92;
    TComm row;
    row.id = 1000;
    row.members = {4, 6, 9};
    row.size = 3;
    // No communicator in force, and the world: the peer is already a world rank.
    EXPECT_EQ(vsk::worldPeerOf(nullptr, 7), 7);
    EXPECT_EQ(vsk::worldPeerOf(&world, 7), 7);
    // Self: every peer is the process itself, rank 0 of that communicator.
    EXPECT_EQ(vsk::worldPeerOf(&self, 5), 0);
    // A created communicator maps its ranks through the member list; outside it: -1.
    EXPECT_EQ(vsk::worldPeerOf(&row, 2), 9);
    EXPECT_EQ(vsk::worldPeerOf(&row, 3), -1);
    EXPECT_EQ(vsk::worldPeerOf(&row, -1), -1);
    // "Every member" means every rank unless a created communicator is in force.
    EXPECT_TRUE(vsk::reachesEveryone(nullptr));
    EXPECT_TRUE(vsk::reachesEveryone(&world));
    EXPECT_TRUE(vsk::reachesEveryone(&self));
    EXPECT_FALSE(vsk::reachesEveryone(&row));
}

}  // namespace
