// The link store of a process, and filling it from the links a pairing found.
#include "LinkStore.h"

#include <algorithm>

// upper_bound places the new link after those the call already has, which keeps the store sorted
// by send and each call's links in the order made. The insertion can invalidate spans handed out
// by linksAt.
void TProcess::addLink(const TFunc& call, uint32_t linkRank, const TFunc* receive) {
    const uint32_t at = positionOf(call);
    auto it =
        std::upper_bound(links.begin(), links.end(), at, [](uint32_t pos, const TLink& l) { return pos < l.send; });
    links.insert(it, TLink{linkRank, at, receive});
}

std::span<const TLink> TProcess::linksAt(uint32_t position) const {
    auto first = std::lower_bound(links.begin(), links.end(), position,
                                  [](const TLink& l, uint32_t pos) { return l.send < pos; });
    auto last = first;
    while (last != links.end() && last->send == position) ++last;
    return {first, last};
}

std::span<const TLink> TProcess::linksOf(const TFunc& call) const {
    // A call outside this process's own array has no position here, so it yields an empty span.
    if (links.empty() || &call < calls.data() || &call >= calls.data() + calls.size()) return {};
    return linksAt(positionOf(call));
}

// The caller must provide room for every link of the call; nothing here limits the copy.
uint32_t TProcess::copyLinks(const TFunc& call, TLink* out) const {
    const std::span<const TLink> l = linksOf(call);
    std::copy(l.begin(), l.end(), out);
    return static_cast<uint32_t>(l.size());
}

namespace vsk {

void storeLinks(std::vector<std::unique_ptr<TProcess>>& procs, std::vector<FoundLink>& found) {
    // Sorting by sender first makes each sender's links one run, which the loop below writes in a
    // single pass.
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
            TProcess& R = *procs[found[k].receiver];
            // The link points into R.calls, so that vector must not reallocate while links exist.
            Q.links[k - i] = TLink{R.rank, found[k].send, &R.calls[found[k].receive]};
        }
        i = end;
    }
}

size_t linkLimit(const std::vector<std::unique_ptr<TProcess>>& procs) {
    size_t records = 0;
    for (const auto& p : procs) records += p->calls.size();
    // 1000 records allow 12096 links.
    return 8 * records + 4096;
}

void clearLinks(std::vector<std::unique_ptr<TProcess>>& procs) {
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    for (auto& p : procs) std::vector<TLink>().swap(p->links);
}

}  // namespace vsk
