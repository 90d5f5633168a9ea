// The link store of a process, and filling it from the links a pairing found.
#include "LinkStore.h"

#include <algorithm>

void TProcess::addLink(TFunc& call, uint32_t linkRank, const TFunc* receive) {
    const size_t end = static_cast<size_t>(call.linkFirst) + call.linkCount;
    if (call.linkCount == 0) {
        call.linkFirst = static_cast<uint32_t>(links.size());
    } else if (end != links.size()) {
        // Another call's links follow this one's: move this call's block to the end first.
        const size_t from = call.linkFirst;
        links.reserve(links.size() + call.linkCount + 1);
        call.linkFirst = static_cast<uint32_t>(links.size());
        for (size_t i = 0; i < call.linkCount; ++i) links.push_back(links[from + i]);
    }
    links.push_back(TLink{linkRank, receive});
    ++call.linkCount;
}

std::span<const TLink> TProcess::linksOf(const TFunc& call) const {
    if (call.linkCount == 0 || static_cast<size_t>(call.linkFirst) + call.linkCount > links.size()) return {};
    return {links.data() + call.linkFirst, call.linkCount};
}

uint32_t TProcess::copyLinks(const TFunc& call, TLink* out) const {
    const std::span<const TLink> l = linksOf(call);
    std::copy(l.begin(), l.end(), out);
    return static_cast<uint32_t>(l.size());
}

namespace vsk {

void storeLinks(std::vector<std::unique_ptr<TProcess>>& procs, std::vector<FoundLink>& found) {
    std::sort(found.begin(), found.end(), [](const FoundLink& a, const FoundLink& b) {
        if (a.sender != b.sender) return a.sender < b.sender;
        return a.send != b.send ? a.send < b.send : a.receiver < b.receiver;
    });
    for (size_t i = 0; i < found.size();) {
        TProcess& Q = *procs[found[i].sender];
        size_t end = i;
        while (end < found.size() && found[end].sender == found[i].sender) ++end;
        Q.links.resize(end - i);
        for (size_t k = i; k < end; ++k) {
            TFunc& s = Q.calls[found[k].send];
            if (s.linkCount == 0) s.linkFirst = static_cast<uint32_t>(k - i);
            ++s.linkCount;
            TProcess& R = *procs[found[k].receiver];
            Q.links[k - i] = TLink{R.rank, &R.calls[found[k].receive]};
        }
        i = end;
    }
}

size_t linkLimit(const std::vector<std::unique_ptr<TProcess>>& procs) {
    size_t records = 0;
    for (const auto& p : procs) records += p->calls.size();
    return 8 * records + 4096;
}

void clearLinks(std::vector<std::unique_ptr<TProcess>>& procs) {
    for (auto& p : procs) {
        for (TFunc& f : p->calls) f.linkCount = f.linkFirst = 0;
        std::vector<TLink>().swap(p->links);
    }
}

}  // namespace vsk
