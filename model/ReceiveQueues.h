#pragma once
// Internal to the link pairing: the free receives of one receiving process, queued by sender and
// key, served first come first served.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TFunc.h"

namespace vsk {

// Queues of free receives of one receiving process, keyed by sender, communicator and
// tag (point-to-point) or kind (collectives). Open addressing, reused from process to process.
class ReceiveQueues {
public:
    struct Key {
        uint32_t sender, comm;
        int32_t value;    // tag, or kind when byKind
        uint32_t byKind;  // 1: a collective, paired by kind
        bool operator==(const Key&) const = default;
    };
    static constexpr uint32_t none = 0xFFFFFFFFu;

    void clear();
    // Appends a receive at pos, accepting the given sender; collectives also queue by kind.
    void add(uint32_t sender, const TFunc& r, const TCallDetail& d, uint32_t pos);
    // Number of receives queued since clear().
    size_t size() const { return position_.size(); }
    // Takes the earliest free receive under the key; its position, or `none`.
    uint32_t take(const Key& k);

private:
    struct Slot {
        Key key{};
        uint32_t head = none, tail = none;  // tail stays set while the slot is in use
    };
    struct QueueNode {
        uint32_t receive, next;  // index into position_, next node of the same queue
    };

    static uint64_t hash(const Key& k);
    // Slot holding the key, or the free slot where it would go.
    size_t find(const Key& k) const;
    void append(const Key& k, uint32_t receive);
    void grow();

    std::vector<Slot> slots_;
    std::vector<uint32_t> usedSlots_;
    std::vector<QueueNode> nodes_;
    std::vector<uint32_t> position_;  // per queued receive: its position in the process
    std::vector<uint8_t> taken_;      // per queued receive: taken under one of its keys
};

// The lookups run once per inbound send: inline.
inline uint64_t ReceiveQueues::hash(const Key& k) {
    uint64_t h = (static_cast<uint64_t>(k.sender) << 32 | k.comm) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(static_cast<uint32_t>(k.value)) << 1 | k.byKind) * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 29);
}

inline size_t ReceiveQueues::find(const Key& k) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash(k) & mask;
    while (slots_[i].tail != none && !(slots_[i].key == k)) i = (i + 1) & mask;
    return i;
}

inline uint32_t ReceiveQueues::take(const Key& k) {
    if (slots_.empty()) return none;
    Slot& s = slots_[find(k)];
    while (s.head != none && taken_[nodes_[s.head].receive]) s.head = nodes_[s.head].next;
    if (s.head == none) return none;
    const uint32_t c = nodes_[s.head].receive;
    s.head = nodes_[s.head].next;
    taken_[c] = 1;
    return position_[c];
}

}  // namespace vsk
