// A loaded .vsk trace written as an OTF2 archive: each process's calls as events of its own
// location, the locations on all cores, then the global definitions that the events used.
// See Otf2Convert.h and docs/formats.md.
#include <cstdio>
#include <string>

#include "Otf2Convert.h"
#include <algorithm>
#include <unordered_set>

#include "Parallel.h"
#include "RangeFraming.h"
#include "TAppDb.h"
#include "TTrace.h"
#include "TraceBytes.h"

#ifdef VSK_HAVE_OTF2

#include <arpa/inet.h>
#include <otf2/OTF2_Pthread_Locks.h>
#include <otf2/otf2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>

#include "Otf2Names.h"
#include "Parallel.h"
#include "TFuncTable.h"
#include "TraceFormat.h"

namespace vsk {

namespace {

namespace names = otf2names;

// Fixed references.
constexpr OTF2_GroupRef kWorldLocations = 0, kSelfGroup = 1, kWorldGroup = 2;
// These two numbers are taken, which is why Exporter::comms starts numbering at 2. A further fixed
// communicator has to move that start as well, or it would share a reference with the first
// communicator that a process created.
constexpr OTF2_CommRef kWorldComm = 0, kSelfComm = 1;
constexpr OTF2_MetricRef kCounterMetric = 0;
// Attribute references used both on the events in writeProcess and in the attribute definitions in
// writeDefinitions. A new one needs its definition there with the same value type as the
// AddUint32, AddInt32 or similar call that fills it.
constexpr OTF2_AttributeRef A_LOCATION = 0, A_SIZE = 1, A_TAG = 2, A_PEER = 3, A_COMM = 4, A_UNFINISHED = 5,
                            A_SOURCE = 6;
constexpr OTF2_SystemTreeNodeRef kMachine = 0;

// Full event buffers are to be written out to the file. A trace can be far larger than one buffer,
// so the archive needs an answer here that keeps the data.
OTF2_FlushType preFlush(void*, OTF2_FileType, OTF2_LocationRef, void*, bool) { return OTF2_FLUSH; }
OTF2_TimeStamp postFlush(void*, OTF2_FileType, OTF2_LocationRef) { return 0; }
OTF2_FlushCallbacks flushCallbacks = {preFlush, postFlush};

// Hands the code back without printing. The callers carry the code up, and exportOrThrow turns it
// into the single message that the user sees.
OTF2_ErrorCode quietErrors(void*, const char*, uint64_t, const char*, OTF2_ErrorCode code, const char*, va_list) {
    return code;
}

// Which communicator definition a record refers to: one per (id, member list) that any
// process created, plus the world and the self communicator and ids that no process created.
struct CommKey {
    // The defaulted comparison goes by id, then known, then members, and it orders the map in
    // Numbering. The same id with members {0,1} in one process and {2,3} in another gives two
    // keys, and so two communicator definitions.
    uint32_t id;
    bool known;
    std::vector<uint32_t> members;
    auto operator<=>(const CommKey&) const = default;
};

// Thread-safe numbering of the things that the events refer to.
template <class Key>
class Numbering {
public:
    explicit Numbering(uint64_t first) : next_(first) {}
    // Returns the number of k, giving it the next free one at its first use. With first = 2, the
    // keys a, b, a get 2, 3, 2. The number depends on the order of first calls, so
    // numberReferences makes those calls on one thread before the workers start.
    uint64_t of(const Key& k) {
        std::lock_guard<std::mutex> hold(lock_);
        // try_emplace leaves an existing entry as it is, so the counter may move only when the key
        // is new; otherwise the numbers would have gaps.
        auto [it, fresh] = refs_.try_emplace(k, next_);
        if (fresh) ++next_;
        return it->second;
    }
    // Takes no lock and returns a reference to the live map, so call it when no worker can still
    // be in of(), as exportOrThrow does after parallelFor has returned.
    const std::map<Key, uint64_t>& all() const { return refs_; }

private:
    std::mutex lock_;
    std::map<Key, uint64_t> refs_;
    uint64_t next_;
};

// Region of a call: the catalogue's kinds by their MPI name (the waits share MPI_Wait), section
// markers by section number, other kinds by number.
struct RegionKey {
    // Needed because section numbers and kinds overlap: section 5 is {1, 5} and kind 5 is {0, 5},
    // two different regions.
    int type;  // 0: a kind, 1: a section
    uint32_t value;
    auto operator<=>(const RegionKey&) const = default;
};

// Expects the kind without KIND_UNFINISHED_BIT, as both callers pass it; with the bit left in, an
// unfinished call would get a region of its own. For a section marker the location word is the
// section number, so it becomes the value here and is not looked up as a file and line.
RegionKey regionOf(uint32_t kind, uint32_t location) {
    if (kind == K_SECTION) return {1, location};
    if (kind == K_WAIT_ISEND || kind == K_WAIT_IRECV) return {0, K_WAIT};
    return {0, kind};
}

bool catalogued(uint32_t kind) {
    // Built once, at the first call, and shared by later ones. A kind counts as catalogued when
    // the table has a name for it other than its fallback text.
    static const TFuncTable table;
    return table.nameOf(kind) != "Unknown";
}

// Takes the kind as regionOf leaves it, with both waits already folded into K_WAIT, so the
// separate wait kinds need no case here.
OTF2_RegionRole roleOf(uint32_t kind) {
    switch (kind) {
    case K_SEND:
    case K_RECV:
    case K_ISEND:
    case K_IRECV:
    case K_WAIT: return OTF2_REGION_ROLE_POINT2POINT;
    case K_BCAST:
    case K_SCATTER:
    case K_SCATTERV: return OTF2_REGION_ROLE_COLL_ONE2ALL;
    case K_REDUCE:
    case K_GATHER:
    case K_GATHERV: return OTF2_REGION_ROLE_COLL_ALL2ONE;
    default: return OTF2_REGION_ROLE_FUNCTION;
    }
}

// Call it for the rooted kinds that writeProcess lists, nothing else: K_REDUCE has no case of its
// own and comes out of the default, so a collective added there without a case here would be
// recorded as a reduce.
OTF2_CollectiveOp collectiveOf(uint32_t kind) {
    switch (kind) {
    case K_BCAST: return OTF2_COLLECTIVE_OP_BCAST;
    case K_SCATTER: return OTF2_COLLECTIVE_OP_SCATTER;
    case K_SCATTERV: return OTF2_COLLECTIVE_OP_SCATTERV;
    case K_GATHER: return OTF2_COLLECTIVE_OP_GATHER;
    case K_GATHERV: return OTF2_COLLECTIVE_OP_GATHERV;
    default: return OTF2_COLLECTIVE_OP_REDUCE;
    }
}

// State shared by the steps of one export. exportOrThrow sets origin, eventCounts and order, then
// numberReferences fills the three numberings, then writeProcess runs once for each location on
// the workers, and at last writeDefinitions reads the numberings and the event counts. The steps
// depend on that order, since the workers use the earlier results without further locking.
struct Exporter {
    const TTrace& trace;
    const TAppDb& db;
    const Otf2ExportOptions& options;
    int64_t origin = 0;  // local time of timestamp 0
    std::vector<uint32_t> worldIndex;  // by process: index in the world's location list
    std::unordered_map<uint32_t, uint32_t> indexOfRank;
    Numbering<CommKey> comms{2};
    Numbering<RegionKey> regions{0};
    Numbering<uint32_t> sources{0};  // locations of calls whose file has a name
    // Sized before the workers start. Each writeProcess call stores its own element, so the vector
    // needs no lock as long as nothing resizes it meanwhile.
    std::vector<uint64_t> eventCounts;  // by location
    // The process of each location: in rank order where that gives the nodes their indices in
    // the same order (the order traces are written in, which decides the order of a
    // collective's links), else in the model's order.
    std::vector<size_t> order;
    // Sum over all locations, added to by several workers at once, hence atomic.
    std::atomic<uint64_t> events{0};

    Exporter(const TTrace& t, const TAppDb& d, const Otf2ExportOptions& o) : trace(t), db(d), options(o) {}

    // OTF2 timestamps are unsigned, so t must not be before origin or the result wraps to a huge
    // value. With origin 1000, a time of 1250 becomes 250.
    OTF2_TimeStamp ts(int64_t t) const { return static_cast<OTF2_TimeStamp>(t - origin); }

    // Numbers everything the events refer to before they are written, in sorted order, so that
    // the same trace always gives the same archive whatever thread writes which process.
    void numberReferences(unsigned threads) {
        // What one process refers to. Each process has its own Found, so the workers collect
        // without a lock.
        struct Found {
            std::set<RegionKey> regions;
            std::set<uint32_t> sources, unknownComms;
            std::set<CommKey> comms;
        };
        std::vector<Found> found(trace.processes.size());
        if (!parallelFor(found.size(), threads, [&](size_t i) {
                const TProcess& p = *trace.processes[i];
                Found& f = found[i];
                // Entries 0 and 1 are the world and the self communicator, which have fixed
                // references (see commRef), so collecting starts at 2.
                for (size_t c = 2; c < p.comms.size(); ++c)
                    f.comms.insert(CommKey{p.comms[c].id, true, p.comms[c].members});
                // No packed key can equal this start value, because the type in the upper half is
                // 0 or 1. The first call is therefore inserted in any case.
                uint64_t lastRegion = ~uint64_t{0};
                uint32_t lastSource = 0xFFFFFFFFu;
                for (uint32_t k = 0; k < p.calls.size(); ++k) {
                    const uint32_t kind = p.calls[k].kind & ~KIND_UNFINISHED_BIT;
                    const TCallDetail& d = p.detailOf(k);
                    const RegionKey rk = regionOf(kind, d.location);
                    // Type and value in one integer for a cheap comparison: section 5 gives 2^32 +
                    // 5 and kind 5 gives 5. Runs of the same region then skip the set lookup; a
                    // repeat that gets through does no harm, as the set drops it.
                    const uint64_t packed = uint64_t(rk.type) << 32 | rk.value;
                    if (packed != lastRegion) f.regions.insert(rk), lastRegion = packed;
                    // The same condition decides in writeProcess whether a call refers to a
                    // numbered source location. The two must stay alike, or a worker would number
                    // a location by itself and the result would depend on thread timing.
                    if (kind != K_SECTION && hasNamedFile(d.location) && d.location != lastSource)
                        f.sources.insert(d.location), lastSource = d.location;
                    // The lookup takes the call's position as well as the id, since what an id
                    // refers to can differ along the process. What remains here are ids that
                    // resolve to nothing at that position and are neither of the two fixed ones.
                    if (carriesComm(kind) && p.findCommIndex(d.comm, k) < 0 && d.comm != COMM_WORLD_ID &&
                        d.comm != COMM_SELF_ID)
                        f.unknownComms.insert(d.comm);
                }
            }))
            throw std::bad_alloc();
        // Merging into sorted sets removes duplicates between processes and makes the result
        // independent of which worker finished first.
        std::set<RegionKey> allRegions;
        std::set<uint32_t> allSources, allUnknown;
        std::set<CommKey> allComms;
        for (Found& f : found) {
            allRegions.merge(f.regions);
            allSources.merge(f.sources);
            allUnknown.merge(f.unknownComms);
            allComms.merge(f.comms);
        }
        // After these loops, of() finds an existing entry for what writeProcess asks for. Known
        // communicators come first and unknown ids after them: with three known ones, they get 2,
        // 3 and 4, and the first unknown id gets 5.
        for (const RegionKey& k : allRegions) regions.of(k);
        for (uint32_t l : allSources) sources.of(l);
        for (const CommKey& k : allComms) comms.of(k);
        for (uint32_t id : allUnknown) comms.of(CommKey{id, false, {}});
    }
    // File number 0 stands for no file, and a number the database does not have cannot be named
    // either. With a fileCount of 3, files 1 and 2 pass.
    bool hasNamedFile(uint32_t location) const {
        return db.fileCount() > locationFile(location) && locationFile(location) != 0;
    }
    // Has to cover the kinds for which writeProcess calls commOf. A kind missing here could meet
    // an unknown id that numberReferences did not number. MPI_Irecv and the wait for an MPI_Isend
    // are left out because their events hold just a request id.
    static bool carriesComm(uint32_t kind) {
        return kind == K_SEND || kind == K_RECV || kind == K_ISEND || kind == K_WAIT_IRECV || isRooted(kind);
    }

    // Turns an id, as seen at a call's position, into a communicator reference. Index 0 or 1 means
    // world or self, and so do their ids when the process has no entry in force. Another id
    // without an entry becomes an unknown key with no members. The rest are identified by id and
    // member list, so processes that hold the same communicator share one definition.
    OTF2_CommRef commRef(const TProcess& p, uint32_t id, uint32_t position) {
        const int64_t at = p.findCommIndex(id, position);
        if (at == 0 || (at < 0 && id == COMM_WORLD_ID)) return kWorldComm;
        if (at == 1 || (at < 0 && id == COMM_SELF_ID)) return kSelfComm;
        if (at < 0) return static_cast<OTF2_CommRef>(comms.of(CommKey{id, false, {}}));
        const TComm& c = p.comms[static_cast<size_t>(at)];
        return static_cast<OTF2_CommRef>(comms.of(CommKey{c.id, true, c.members}));
    }

    // Writes one process's events; false with `error` set on a library failure.
    OTF2_ErrorCode writeProcess(OTF2_Archive* archive, size_t i, OTF2_AttributeList* attrs) {
        // i is the location number in the archive and order[i] the process behind it. The writer,
        // eventCounts and the location definitions use i; the trace's own data is reached through
        // order. The return value is the first library error, or the result of closing the writer
        // when there was none.
        const TProcess& p = *trace.processes[order[i]];
        OTF2_EvtWriter* w = OTF2_Archive_GetEvtWriter(archive, i);
        if (!w) return OTF2_ERROR_MEM_ALLOC_FAILED;
        OTF2_ErrorCode e = OTF2_SUCCESS;
        uint64_t n = 0;
        // Wraps each event write: counts a success and keeps the error of a failure. The count
        // ends up as the location's number of events in its definition, so an event written
        // without this wrapper would make that number wrong.
        auto ok = [&](OTF2_ErrorCode r) {
            if (r == OTF2_SUCCESS) {
                ++n;
                return true;
            }
            e = r;
            return false;
        };
        const size_t count = p.calls.size();
        int64_t last = 0;
        // The latest end of the process's calls. It starts from the first call's end instead of 0
        // because times may be negative: ends of -50 and -20 have to give -20.
        for (size_t k = 0; k < count; ++k) last = k == 0 ? p.calls[k].end : std::max(last, p.calls[k].end);

        // Request ids: each MPI_Isend (MPI_Irecv) with the first later wait for one that has
        // its message fields, else the first later wait for one at all.
        constexpr uint32_t kNone = 0xFFFFFFFFu;
        // A request id is the position of the completing wait plus one. Example: MPI_Isend at 0 to
        // peer 1, MPI_Isend at 1 to peer 2, a wait at 2 for peer 2 with the same tag and
        // communicator. The wait and call 1 both get id 3 and become partners. A wait at 3 that
        // matches nothing takes the oldest still open, call 0, and both get id 4.
        std::vector<uint64_t> request(count, 0);
        std::vector<uint32_t> partner(count, kNone);
        std::deque<uint32_t> openSends, openRecvs;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t kind = p.calls[k].kind;
            if (kind == K_ISEND) openSends.push_back(k);
            if (kind == K_IRECV) openRecvs.push_back(k);
            if (kind != K_WAIT_ISEND && kind != K_WAIT_IRECV) continue;
            std::deque<uint32_t>& open = kind == K_WAIT_ISEND ? openSends : openRecvs;
            request[k] = uint64_t{k} + 1;
            // A wait with nothing open keeps its own id and stays without a partner, which later
            // makes sameMessage false and writes its fields as attributes.
            if (open.empty()) continue;
            const TCallDetail& dk = p.detailOf(k);
            // The queues hold calls in trace order and the search goes from the front, so of
            // several equal messages the oldest is completed first.
            auto match = std::find_if(open.begin(), open.end(), [&](uint32_t s) {
                const TCallDetail& ds = p.detailOf(s);
                return ds.peer == dk.peer && ds.tag == dk.tag && ds.comm == dk.comm;
            });
            // The queue is not empty here, so begin() is a valid entry. The size is not part of
            // the match.
            if (match == open.end()) match = open.begin();
            request[*match] = request[k];
            partner[*match] = k;
            partner[k] = *match;
            // Erased so that a second wait cannot claim the same request. This comes last because
            // it invalidates match.
            open.erase(match);
        }
        // Requests with no wait get their own position plus one. That cannot clash with an id
        // given above, since those come from the positions of waits.
        for (uint32_t s : openSends) request[s] = uint64_t{s} + 1;
        for (uint32_t s : openRecvs) request[s] = uint64_t{s} + 1;
        // The importer gives an MPI_Irecv the message of its completion and a wait for an
        // MPI_Isend the message of the MPI_Isend: the fields go as attributes where that differs.
        auto sameMessage = [&](uint32_t a, uint32_t b) {
            // No partner means that there is no other event to take the message from, so the
            // fields have to be written out.
            if (b == kNone) return false;
            const TCallDetail &x = p.detailOf(a), &y = p.detailOf(b);
            return x.size == y.size && x.tag == y.tag && x.peer == y.peer && x.comm == y.comm;
        };

        // Communicator references by the index of the communicator in force.
        std::vector<int64_t> refOfIndex(p.comms.size(), -1);
        // Keyed by id alone. That is enough when no entry is in force, because commRef then
        // decides by the id and not by the position.
        std::unordered_map<uint32_t, OTF2_CommRef> refOfUnknown;
        auto commOf = [&](uint32_t id, uint32_t position) -> OTF2_CommRef {
            const int64_t at = p.findCommIndex(id, position);
            if (at < 0) {
                auto it = refOfUnknown.find(id);
                if (it == refOfUnknown.end()) it = refOfUnknown.emplace(id, commRef(p, id, position)).first;
                return it->second;
            }
            int64_t& ref = refOfIndex[static_cast<size_t>(at)];
            if (ref < 0) ref = commRef(p, id, position);
            return static_cast<OTF2_CommRef>(ref);
        };

        // Communicators created and freed at each position.
        std::unordered_map<uint32_t, const TComm*> createdAt, freedAt;
        for (size_t c = 2; c < p.comms.size(); ++c) {
            createdAt.try_emplace(p.comms[c].createdAt, &p.comms[c]);
            // A freedAt of 0 means that the communicator was not freed.
            if (p.comms[c].freedAt) freedAt.try_emplace(p.comms[c].freedAt, &p.comms[c]);
        }

        // Local copies of references that numberReferences has already given out; they keep the
        // lock of the shared numbering out of the loop over the calls.
        std::unordered_map<uint64_t, OTF2_RegionRef> regionCache;
        std::unordered_map<uint32_t, OTF2_SourceCodeLocationRef> sourceCache;
        // Each call becomes an Enter, the MPI event its kind calls for, if any, and a Leave. The
        // loop ends at the first failed write, whose code is in e.
        for (uint32_t k = 0; k < count && e == OTF2_SUCCESS; ++k) {
            const TFunc& f = p.calls[k];
            const TCallDetail& d = p.detailOf(k);
            const uint32_t kind = f.kind & ~KIND_UNFINISHED_BIT;
            const bool unfinished = f.kind & KIND_UNFINISHED_BIT;
            const RegionKey rk = regionOf(kind, d.location);
            const uint64_t packed = uint64_t(rk.type) << 32 | rk.value;
            auto rc = regionCache.find(packed);
            if (rc == regionCache.end())
                rc = regionCache.emplace(packed, static_cast<OTF2_RegionRef>(regions.of(rk))).first;
            const OTF2_RegionRef region = rc->second;

            // What the importer takes from the events; the fields go as attributes where that
            // is not all of them.
            const TComm* created = nullptr;
            // Creation counts only if an entry was created at this very position with the id that
            // the call recorded. Otherwise the call is treated as having created nothing, and no
            // CommCreate event is written.
            if ((kind & KIND_COMM_BIT) && kind != K_COMM_FREE) {
                auto it = createdAt.find(k);
                if (it != createdAt.end() && it->second->id == d.comm) created = it->second;
            }
            const TComm* freed = nullptr;
            if (kind == K_COMM_FREE) {
                auto it = freedAt.find(k);
                if (it != freedAt.end() && it->second->id == d.comm) freed = it->second;
            }
            // Whether size, tag, peer and communicator id go with the Enter event as attributes.
            // The cases must follow the events written further down: what such an event already
            // holds is left out here, which keeps the archive small.
            bool fields;
            switch (kind) {
            // The MPI event of these four kinds holds peer, communicator, tag and size itself.
            case K_SEND:
            case K_RECV:
            case K_ISEND:
            case K_WAIT_IRECV: fields = false; break;
            // A collective's end event has the root, the communicator and the sizes but no place
            // for a tag, so a tag other than 0 is what calls for attributes.
            case K_BCAST:
            case K_REDUCE:
            case K_SCATTER:
            case K_SCATTERV:
            case K_GATHER:
            case K_GATHERV: fields = d.tag != 0; break;
            // These events hold a request id and nothing about the message. The reader has to take
            // it from the partner call, which works when both recorded the same message.
            case K_IRECV:
            case K_WAIT_ISEND: fields = !sameMessage(k, partner[k]); break;
            default:
                if (created)
                    fields = d.tag != 0 || d.peer != 0;
                else if (freed)
                    fields = d.tag != 0 || d.peer != 0 || d.size != 0;
                else if (kind & KIND_COMM_BIT)
                    fields = false;  // a call that created nothing: its fields are those the loader carries over
                else
                    fields = d.size != 0 || d.tag != 0 || d.peer != 0 || d.comm != 0;
            }
            // One list serves all calls that a worker writes. Without clearing it, attributes of
            // an earlier event could turn up on this one.
            OTF2_AttributeList_RemoveAllAttributes(attrs);
            // The source location: file and line where the file has a name (the archive's
            // property maps each of these back to its location word), the word itself otherwise.
            if (kind != K_SECTION && hasNamedFile(d.location)) {
                auto sc = sourceCache.find(d.location);
                if (sc == sourceCache.end())
                    sc = sourceCache.emplace(d.location, static_cast<OTF2_SourceCodeLocationRef>(sources.of(d.location)))
                             .first;
                OTF2_AttributeList_AddSourceCodeLocationRef(attrs, A_SOURCE, sc->second);
            } else {
                OTF2_AttributeList_AddUint32(attrs, A_LOCATION, d.location);
            }
            // The four fields go together or not at all, including those that are 0, so a reader
            // that finds one of them can expect the others.
            if (fields) {
                OTF2_AttributeList_AddUint32(attrs, A_SIZE, d.size);
                OTF2_AttributeList_AddInt32(attrs, A_TAG, d.tag);
                OTF2_AttributeList_AddInt32(attrs, A_PEER, d.peer);
                OTF2_AttributeList_AddUint32(attrs, A_COMM, d.comm);
            }
            // Outside the switch, so this break ends the loop over the calls.
            if (!ok(OTF2_EvtWriter_Enter(w, attrs, ts(f.start), region))) break;
            // An unfinished call has no usable end, so it is closed at the process's last time or
            // at its own start if that is later. With a last time of 900, a start of 400 gives 900
            // and a start of 950 gives 950. The recorded end is kept in the A_UNFINISHED attribute
            // on the Leave.
            const OTF2_TimeStamp end = ts(unfinished ? std::max(last, f.start) : f.end);
            const OTF2_TimeStamp start = ts(f.start);
            switch (kind) {
            // Message events sit at the edge of the call that fits them: a send at the start, when
            // the message goes out, and a receive at the end, when it has arrived. Events that
            // complete a request also take the end.
            case K_SEND:
                ok(OTF2_EvtWriter_MpiSend(w, nullptr, start, static_cast<uint32_t>(d.peer), commOf(d.comm, k),
                                          static_cast<uint32_t>(d.tag), d.size));
                break;
            case K_RECV:
                ok(OTF2_EvtWriter_MpiRecv(w, nullptr, end, static_cast<uint32_t>(d.peer), commOf(d.comm, k),
                                          static_cast<uint32_t>(d.tag), d.size));
                break;
            case K_ISEND:
                ok(OTF2_EvtWriter_MpiIsend(w, nullptr, start, static_cast<uint32_t>(d.peer), commOf(d.comm, k),
                                           static_cast<uint32_t>(d.tag), d.size, request[k]));
                break;
            case K_IRECV: ok(OTF2_EvtWriter_MpiIrecvRequest(w, nullptr, start, request[k])); break;
            case K_WAIT_ISEND: ok(OTF2_EvtWriter_MpiIsendComplete(w, nullptr, end, request[k])); break;
            // The message of a non-blocking receive is recorded at its completion, so the wait
            // writes the full MpiIrecv event, while the MPI_Irecv itself wrote a request with the
            // same id.
            case K_WAIT_IRECV:
                ok(OTF2_EvtWriter_MpiIrecv(w, nullptr, end, static_cast<uint32_t>(d.peer), commOf(d.comm, k),
                                           static_cast<uint32_t>(d.tag), d.size, request[k]));
                break;
            case K_BCAST:
            case K_REDUCE:
            case K_SCATTER:
            case K_SCATTERV:
            case K_GATHER:
            case K_GATHERV: {
                // This break leaves the switch only; the check of e after the switch then ends the
                // loop.
                if (!ok(OTF2_EvtWriter_MpiCollectiveBegin(w, nullptr, start))) break;
                const bool sends = f.flags & TF_SEND, receives = f.flags & TF_RECV;
                // The size goes to the side or sides that the flags name. For 800 bytes, TF_SEND
                // alone gives 800 sent and 0 received, TF_RECV alone the reverse. With both flags,
                // or neither, both sides get 800, so the size is not lost when the role is
                // unknown.
                const uint64_t sent = sends || !receives ? d.size : 0, received = receives || !sends ? d.size : 0;
                ok(OTF2_EvtWriter_MpiCollectiveEnd(w, nullptr, end, collectiveOf(kind), commOf(d.comm, k),
                                                   static_cast<uint32_t>(d.peer), sent, received));
                break;
            }
            default:
                // Uses the same key, with known set and the member list, as numberReferences did,
                // so that this finds the reference of the definition and does not make a second
                // one.
                if (created)
                    ok(OTF2_EvtWriter_CommCreate(w, nullptr, end,
                                                 static_cast<OTF2_CommRef>(
                                                     comms.of(CommKey{created->id, true, created->members}))));
                else if (freed)
                    ok(OTF2_EvtWriter_CommDestroy(
                        w, nullptr, end,
                        static_cast<OTF2_CommRef>(comms.of(CommKey{freed->id, true, freed->members}))));
                break;
            }
            if (e != OTF2_SUCCESS) break;
            OTF2_AttributeList_RemoveAllAttributes(attrs);
            // The unfinished bit is masked out of the region, so this attribute is what marks the
            // call as unfinished in the archive.
            if (unfinished) OTF2_AttributeList_AddInt64(attrs, A_UNFINISHED, f.end);
            ok(OTF2_EvtWriter_Leave(w, unfinished ? attrs : nullptr, end, region));
            // Progress goes out in blocks of 4096 calls so that the workers do not contend for the
            // counter at each call. For 10000 calls this adds 4096 twice, and the remainder after
            // the loop adds 10000 & 0xFFF = 1808.
            if (options.recordsDone && (k & 0xFFF) == 0xFFF) options.recordsDone->fetch_add(0x1000);
        }
        if (options.recordsDone) options.recordsDone->fetch_add(count & 0xFFF);

        // Counters, at the process's last time.
        const OTF2_TimeStamp counterTime = ts(count ? last : origin);
        // The counter list is sorted by rank.
        const auto mine = std::equal_range(trace.counterList.begin(), trace.counterList.end(), TCounter{p.rank, 0, 0},
                                           [](const TCounter& a, const TCounter& b) { return a.rank < b.rank; });
        for (auto it = mine.first; it != mine.second; ++it) {
            const TCounter& c = *it;
            if (e != OTF2_SUCCESS) break;
            OTF2_AttributeList_RemoveAllAttributes(attrs);
            OTF2_AttributeList_AddUint32(attrs, A_LOCATION, c.location);
            // Has to agree with the value type of the metric member in writeDefinitions, where the
            // class has exactly one member, as the count of 1 in the call says.
            const OTF2_Type type = OTF2_TYPE_UINT64;
            OTF2_MetricValue v;
            v.unsigned_int = c.count;
            ok(OTF2_EvtWriter_Metric(w, attrs, counterTime, kCounterMetric, 1, &type, &v));
        }
        if (options.recordsDone) options.recordsDone->fetch_add(static_cast<uint64_t>(mine.second - mine.first));
        eventCounts[i] = n;
        events += n;
        // The writer is closed after a failure too, but an earlier error is the one that is
        // returned.
        const OTF2_ErrorCode closed = OTF2_Archive_CloseEvtWriter(archive, w);
        return e != OTF2_SUCCESS ? e : closed;
    }
};

// Definitions go out in the order of their references.
template <class Key>
std::vector<std::pair<Key, uint64_t>> byRef(const std::map<Key, uint64_t>& refs) {
    // The map is sorted by key, which is the order of the references only within one run of
    // numbering: unknown communicators, for one, were numbered after all known ones. Hence the
    // sort by number.
    std::vector<std::pair<Key, uint64_t>> out(refs.begin(), refs.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

// The address is copied byte by byte as it lies in memory, so node must already be in network byte
// order. No conversion is done here.
std::string dotted(uint32_t node) {
    in_addr a{};
    std::memcpy(&a, &node, 4);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Gives each distinct text one string reference and writes its definition at the first use. As
// of() runs while the arguments of a definition call are evaluated, the string is in the archive
// before the definition that refers to it.
struct Strings {
    OTF2_GlobalDefWriter* w;
    std::map<std::string, OTF2_StringRef> refs;
    // of() has to return a reference, so a failed write is noted here; writeDefinitions looks at
    // it once, at the end.
    OTF2_ErrorCode error = OTF2_SUCCESS;
    OTF2_StringRef of(const std::string& s) {
        // The size is taken before the insertion, so references run 0, 1, 2 without gaps.
        auto [it, fresh] = refs.try_emplace(s, static_cast<OTF2_StringRef>(refs.size()));
        if (fresh) {
            const OTF2_ErrorCode e = OTF2_GlobalDefWriter_WriteString(w, it->second, s.c_str());
            if (e != OTF2_SUCCESS) error = e;
        }
        return it->second;
    }
};

// Writes the global definitions. It has to run after all workers are done, because it needs the
// final event count of each location and goes through the numberings without a lock.
OTF2_ErrorCode writeDefinitions(OTF2_Archive* archive, Exporter& x, int64_t traceEnd) {
    OTF2_GlobalDefWriter* w = OTF2_Archive_GetGlobalDefWriter(archive);
    if (!w) return OTF2_ERROR_MEM_ALLOC_FAILED;
    Strings s{w, {}};
    OTF2_ErrorCode e = OTF2_SUCCESS;
    // Keeps the first error and lets the following writes go on, which spares a test after each
    // definition; the function returns that error at the end.
    auto check = [&](OTF2_ErrorCode r) {
        if (r != OTF2_SUCCESS && e == OTF2_SUCCESS) e = r;
    };
    const TTrace& t = x.trace;
    // One million ticks a second: timestamps are microseconds. They count from origin, so the
    // trace's length is its last time minus origin.
    check(OTF2_GlobalDefWriter_WriteClockProperties(w, 1000000, 0, static_cast<uint64_t>(traceEnd - x.origin),
                                                    OTF2_UNDEFINED_TIMESTAMP));
    s.of("");
    check(OTF2_GlobalDefWriter_WriteAttribute(w, A_LOCATION, s.of(names::ATTR_LOCATION),
                                              s.of("source location of the call (file << 16 | line)"),
                                              OTF2_TYPE_UINT32));
    check(OTF2_GlobalDefWriter_WriteAttribute(w, A_SIZE, s.of(names::ATTR_SIZE), s.of("data size"), OTF2_TYPE_UINT32));
    check(OTF2_GlobalDefWriter_WriteAttribute(w, A_TAG, s.of(names::ATTR_TAG), s.of("message tag"), OTF2_TYPE_INT32));
    check(OTF2_GlobalDefWriter_WriteAttribute(w, A_PEER, s.of(names::ATTR_PEER), s.of("peer or root"), OTF2_TYPE_INT32));
    check(OTF2_GlobalDefWriter_WriteAttribute(w, A_COMM, s.of(names::ATTR_COMM), s.of("communicator id"),
                                              OTF2_TYPE_UINT32));
    check(OTF2_GlobalDefWriter_WriteAttribute(w, A_UNFINISHED, s.of(names::ATTR_UNFINISHED),
                                              s.of("the call never completed; its recorded end time"),
                                              OTF2_TYPE_INT64));
    check(OTF2_GlobalDefWriter_WriteAttribute(w, A_SOURCE, s.of(names::ATTR_SOURCE), s.of("file and line of the call"),
                                              OTF2_TYPE_SOURCE_CODE_LOCATION));

    // System tree: the machine, one node per node address in node order.
    check(OTF2_GlobalDefWriter_WriteSystemTreeNode(w, kMachine, s.of("machine"), s.of("machine"),
                                                   OTF2_UNDEFINED_SYSTEM_TREE_NODE));
    std::map<uint32_t, OTF2_SystemTreeNodeRef> nodeOf;  // nodeIndex -> ref
    std::vector<std::pair<uint32_t, uint32_t>> nodes;   // (nodeIndex, address)
    for (const auto& p : t.processes)
        if (!nodeOf.count(p->nodeIndex)) {
            // A placeholder that marks the node as seen. The real references can be given only
            // after sorting, when the order of the node indices is known.
            nodeOf[p->nodeIndex] = 0;
            nodes.emplace_back(p->nodeIndex, p->node);
        }
    std::sort(nodes.begin(), nodes.end());
    for (size_t k = 0; k < nodes.size(); ++k) {
        // Reference 0 is the machine, so the nodes start at 1: node indices 0 and 3 become
        // references 1 and 2.
        const auto ref = static_cast<OTF2_SystemTreeNodeRef>(k + 1);
        nodeOf[nodes[k].first] = ref;
        check(OTF2_GlobalDefWriter_WriteSystemTreeNode(w, ref, s.of(dotted(nodes[k].second)), s.of("node"), kMachine));
    }
    // Location group i and location i share their number and both belong to process order[i], the
    // same mapping that writeProcess used for its event writer.
    for (size_t i = 0; i < t.processes.size(); ++i) {
        const TProcess& p = *t.processes[x.order[i]];
        const std::string name = "MPI Rank " + std::to_string(p.rank);
        check(OTF2_GlobalDefWriter_WriteLocationGroup(w, i, s.of(name), OTF2_LOCATION_GROUP_TYPE_PROCESS,
                                                      nodeOf[p.nodeIndex], OTF2_UNDEFINED_LOCATION_GROUP));
        OTF2_AttributeValue v;
        v.uint32 = p.rank;
        // Holds the rank as a number, since the location number need not equal it and the group's
        // name is text for display.
        check(OTF2_GlobalDefWriter_WriteLocationGroupProperty(w, i, s.of(names::PROP_RANK), OTF2_TYPE_UINT32, v));
        check(OTF2_GlobalDefWriter_WriteLocation(w, i, s.of("Master thread"), OTF2_LOCATION_TYPE_CPU_THREAD,
                                                 x.eventCounts[i], i));
    }

    // Regions.
    const TFuncTable table;
    for (const auto& [key, ref] : byRef(x.regions.all())) {
        std::string name;
        OTF2_Paradigm paradigm = OTF2_PARADIGM_MPI;
        // For a section the value is a section number and not a kind, so this role means nothing
        // there; the branch below replaces it.
        OTF2_RegionRole role = roleOf(key.value);
        if (key.type == 1) {
            // A section number that the database does not have still gets a readable and distinct
            // name, such as "section 12".
            name = x.db.sectionCount() > key.value ? x.db.sectionName(key.value) : "section " + std::to_string(key.value);
            paradigm = OTF2_PARADIGM_USER;
            role = OTF2_REGION_ROLE_CODE;
        } else if (catalogued(key.value)) {
            name = table.nameOf(key.value);
        } else {
            // Kinds without a catalogue name get one made from their number, so two such kinds do
            // not fall together under the table's common fallback.
            name = names::kindRegionName(key.value);
            paradigm = OTF2_PARADIGM_USER;
            role = OTF2_REGION_ROLE_ARTIFICIAL;
        }
        const OTF2_StringRef n = s.of(name);
        check(OTF2_GlobalDefWriter_WriteRegion(w, static_cast<OTF2_RegionRef>(ref), n, n, s.of(""), role, paradigm,
                                               OTF2_REGION_FLAG_NONE, OTF2_UNDEFINED_STRING, 0, 0));
    }
    // Only locations that passed hasNamedFile were numbered, so the file number is within the
    // database here.
    for (const auto& [loc, ref] : byRef(x.sources.all()))
        check(OTF2_GlobalDefWriter_WriteSourceCodeLocation(w, static_cast<OTF2_SourceCodeLocationRef>(ref),
                                                           s.of(x.db.fileName(locationFile(loc))), locationLine(loc)));

    // Counters.
    const OTF2_MetricMemberRef member = 0;
    check(OTF2_GlobalDefWriter_WriteMetricMember(w, member, s.of("count"), s.of("counter value at a source location"),
                                                 OTF2_METRIC_TYPE_OTHER, OTF2_METRIC_ABSOLUTE_POINT, OTF2_TYPE_UINT64,
                                                 OTF2_BASE_DECIMAL, 0, s.of("")));
    check(OTF2_GlobalDefWriter_WriteMetricClass(w, kCounterMetric, 1, &member, OTF2_METRIC_ASYNCHRONOUS,
                                                OTF2_RECORDER_KIND_CPU));

    // Groups and communicators: the world's locations in rank order; members as indices in it.
    std::vector<std::pair<uint32_t, uint64_t>> byRank;
    // Pairs of rank and location number. Sorting puts the lowest location first within a rank, and
    // that is the one kept if a rank occurs twice.
    for (size_t i = 0; i < t.processes.size(); ++i) byRank.emplace_back(t.processes[x.order[i]]->rank, i);
    std::sort(byRank.begin(), byRank.end());
    std::vector<uint64_t> worldLocations, worldMembers;
    // From rank to index in worldLocations. If locations 0, 1, 2 hold ranks 2, 0, 1, then
    // worldLocations is {1, 2, 0} and rank 2 has index 2. Member lists of communicators are
    // written as such indices, not as ranks or locations.
    std::unordered_map<uint32_t, uint64_t> indexOf;
    for (const auto& [rank, loc] : byRank)
        if (indexOf.try_emplace(rank, worldLocations.size()).second) worldLocations.push_back(loc);
    for (size_t k = 0; k < worldLocations.size(); ++k) worldMembers.push_back(k);
    check(OTF2_GlobalDefWriter_WriteGroup(w, kWorldLocations, s.of("MPI_COMM_WORLD locations"),
                                          OTF2_GROUP_TYPE_COMM_LOCATIONS, OTF2_PARADIGM_MPI, OTF2_GROUP_FLAG_NONE,
                                          static_cast<uint32_t>(worldLocations.size()), worldLocations.data()));
    check(OTF2_GlobalDefWriter_WriteGroup(w, kSelfGroup, s.of("MPI_COMM_SELF"), OTF2_GROUP_TYPE_COMM_SELF,
                                          OTF2_PARADIGM_MPI, OTF2_GROUP_FLAG_NONE, 0, nullptr));
    check(OTF2_GlobalDefWriter_WriteGroup(w, kWorldGroup, s.of("MPI_COMM_WORLD"), OTF2_GROUP_TYPE_COMM_GROUP,
                                          OTF2_PARADIGM_MPI, OTF2_GROUP_FLAG_NONE,
                                          static_cast<uint32_t>(worldMembers.size()), worldMembers.data()));
    const auto commList = byRef(x.comms.all());
    for (const auto& [key, ref] : commList) {
        std::vector<uint64_t> members;
        // Example with ranks 2 and 3 only in the trace, which have indices 0 and 1: the members
        // {0, 3} become {2 + 0, 1} = {2, 1}. An index of 2 or more thus shows a member without a
        // location, and its rank can be had back by subtracting 2.
        for (uint32_t r : key.members) {
            auto it = indexOf.find(r);
            // A member without a process of its own (a trace of some ranks only) keeps its rank
            // past the end of the world's list.
            members.push_back(it != indexOf.end() ? it->second : worldLocations.size() + r);
        }
        // Three groups are fixed but only two communicators, so the group of a communicator is its
        // reference plus one: communicator 2 uses group 3. The loop that writes the communicators
        // computes the same.
        const auto group = static_cast<OTF2_GroupRef>(ref + 1);
        check(OTF2_GlobalDefWriter_WriteGroup(w, group, s.of(""), OTF2_GROUP_TYPE_COMM_GROUP, OTF2_PARADIGM_MPI,
                                              OTF2_GROUP_FLAG_NONE, static_cast<uint32_t>(members.size()),
                                              members.data()));
    }
    check(OTF2_GlobalDefWriter_WriteComm(w, kWorldComm, s.of("MPI_COMM_WORLD"), kWorldGroup, OTF2_UNDEFINED_COMM,
                                         OTF2_COMM_FLAG_NONE));
    check(OTF2_GlobalDefWriter_WriteComm(w, kSelfComm, s.of("MPI_COMM_SELF"), kSelfGroup, OTF2_UNDEFINED_COMM,
                                         OTF2_COMM_FLAG_NONE));
    for (const auto& [key, ref] : commList) {
        const auto group = static_cast<OTF2_GroupRef>(ref + 1);
        // The name holds the id. Communicators with the same id but other members share the name
        // and are told apart by reference and group.
        check(OTF2_GlobalDefWriter_WriteComm(w, static_cast<OTF2_CommRef>(ref),
                                             s.of(std::string(names::COMM_PREFIX) + std::to_string(key.id)), group,
                                             kWorldComm, OTF2_COMM_FLAG_NONE));
    }
    if (s.error != OTF2_SUCCESS) check(s.error);
    check(OTF2_Archive_CloseGlobalDefWriter(archive, w));
    return e;
}

// Splits the anchor into the directory and the archive name that OTF2_Archive_Open wants.
// "out/traces.otf2" gives "out" and "traces", "traces.otf2" gives "." and "traces", and
// "/traces.otf2" gives "/" and "traces". A bare ".otf2", with or without a directory, leaves no
// name and is refused.
bool splitAnchor(const std::string& anchor, std::string& path, std::string& name) {
    if (!anchor.ends_with(".otf2")) return false;
    const size_t slash = anchor.rfind('/');
    path = slash == std::string::npos ? "." : (slash == 0 ? "/" : anchor.substr(0, slash));
    name = anchor.substr(slash == std::string::npos ? 0 : slash + 1);
    // Drops the five characters of ".otf2", which the test at the top has shown to be there.
    name.resize(name.size() - 5);
    return !name.empty();
}

// The export proper. It returns 1 or 0 after a message, but lets std::bad_alloc through to
// exportOtf2. Order matters: the time range and the location order first, then the references, the
// events, the local definitions and last the global definitions, which depend on what the events
// used.
int exportOrThrow(const TTrace& trace, const TAppDb& db, const std::string* database, const std::string& anchor,
                  const Otf2ExportOptions& options, Otf2ExportStats* stats) {
    OTF2_Error_RegisterCallback(quietErrors, nullptr);
    std::string path, name;
    if (!splitAnchor(anchor, path, name)) {
        std::fprintf(stderr, "OTF2 export: %s is not the name of an anchor file (NAME.otf2)\n", anchor.c_str());
        return 0;
    }
    struct stat st {};
    // Both the anchor file and the archive directory are looked for, as either may be there
    // without the other.
    if (::stat(anchor.c_str(), &st) == 0 || ::stat((path + "/" + name).c_str(), &st) == 0) {
        std::fprintf(stderr, "OTF2 export: %s already exists\n", anchor.c_str());
        return 0;
    }

    Exporter x(trace, db, options);
    bool any = false;
    int64_t first = 0, lastTime = 0;
    uint64_t records = 0;
    for (const auto& p : trace.processes) {
        records += p->calls.size();
        int64_t end = 0;
        for (const TFunc& f : p->calls) {
            // Start and end are both looked at and put in order, because an end may lie before its
            // start. This way first is the smallest time in the trace and ts() gets nothing below
            // it. A trace without calls leaves both limits at 0.
            const int64_t lo = std::min(f.start, f.end), hi = std::max(f.start, f.end);
            first = any ? std::min(first, lo) : lo;
            lastTime = any ? std::max(lastTime, hi) : hi;
            end = std::max(end, hi);
            any = true;
        }
    }
    records += trace.counterList.size();
    x.origin = first;
    if (options.totalRecords) options.totalRecords->store(records);
    x.eventCounts.assign(trace.processes.size(), 0);
    for (size_t i = 0; i < trace.processes.size(); ++i) x.order.push_back(i);
    std::unordered_map<uint32_t, size_t> firstHeader;
    // Gives each rank its place among the distinct ranks: 3, 0, 3, 1 gives 3 place 0, 0 place 1
    // and 1 place 2.
    for (uint32_t r : options.headerOrder) firstHeader.try_emplace(r, firstHeader.size());
    // The header order is used only if it names the rank of every process; a partial one could not
    // place the others. An empty list counts as incomplete.
    bool complete = !firstHeader.empty();
    for (const auto& p : trace.processes) complete = complete && firstHeader.count(p->rank);
    if (complete) {
        std::sort(x.order.begin(), x.order.end(), [&](size_t a, size_t b) {
            return firstHeader[trace.processes[a]->rank] < firstHeader[trace.processes[b]->rank];
        });
    }
    std::vector<size_t> byRank = x.order;
    std::stable_sort(byRank.begin(), byRank.end(),
                     [&](size_t a, size_t b) { return trace.processes[a]->rank < trace.processes[b]->rank; });
    // Checks whether going through the processes by rank meets the nodes as 0, 1, 2 and so on.
    // Ranks 0 to 3 on nodes 0, 0, 1, 1 do, so rank order is taken. Ranks 0 and 1 on nodes 1 and 0
    // do not, and the loaded order stays, since rank order would number the nodes differently.
    uint32_t nextNode = 0;
    bool sameNodes = true;
    std::vector<bool> seen(trace.nodeCount(), false);
    for (size_t i : byRank) {
        const uint32_t n = trace.processes[i]->nodeIndex;
        if (n >= seen.size() || seen[n]) continue;
        seen[n] = true;
        sameNodes = sameNodes && n == nextNode++;
    }
    // A complete header order goes before this rule and is left alone.
    if (!complete && sameNodes) x.order = byRank;

    OTF2_Archive* archive = OTF2_Archive_Open(path.c_str(), name.c_str(), OTF2_FILEMODE_WRITE, 1024 * 1024,
                                              4 * 1024 * 1024, OTF2_SUBSTRATE_POSIX, OTF2_COMPRESSION_NONE);
    if (!archive) {
        std::fprintf(stderr, "OTF2 export: cannot create the archive %s\n", anchor.c_str());
        return 0;
    }
    // From here on a step runs only while e is success, so e keeps the first failure and the
    // archive is still closed at the end.
    OTF2_ErrorCode e = OTF2_Archive_SetFlushCallbacks(archive, &flushCallbacks, nullptr);
    // One process writes the whole archive, so the library's collective operations have nobody
    // else to talk to.
    if (e == OTF2_SUCCESS) e = OTF2_Archive_SetSerialCollectiveCallbacks(archive);
    // The workers get and close event writers of the same archive at the same time, so the library
    // needs locks for its shared state.
    if (e == OTF2_SUCCESS) e = OTF2_Pthread_Archive_SetLockingCallbacks(archive, nullptr);
    if (e == OTF2_SUCCESS) e = OTF2_Archive_SetCreator(archive, "trace-convert");
    // The events hold times relative to first. This property keeps the absolute start, without
    // which the original times could not be restored.
    if (e == OTF2_SUCCESS) e = OTF2_Archive_SetProperty(archive, names::PROP_TIME_START, std::to_string(first).c_str(), true);
    if (e == OTF2_SUCCESS)
        e = database ? OTF2_Archive_SetProperty(archive, names::PROP_FDB, database->c_str(), true)
                     : OTF2_Archive_SetProperty(archive, names::PROP_NO_FDB, "1", true);
    if (e == OTF2_SUCCESS) e = OTF2_Archive_OpenEvtFiles(archive);
    const size_t n = trace.processes.size();
    std::vector<OTF2_ErrorCode> errors(n, OTF2_SUCCESS);
    if (e == OTF2_SUCCESS) {
        const unsigned threads = options.threads ? options.threads : availableCores();
        // Must be finished before the workers start, as they rely on finding their references
        // already numbered.
        x.numberReferences(threads);
        // Taken from the same n and thread count as the parallelFor below, so that each worker
        // number it passes has an entry in lists.
        const size_t workers = workersFor(n, threads);
        // One attribute list for each worker, reused from process to process, so no two threads
        // fill the same list. An entry that could not be allocated becomes an error of the
        // processes that its worker takes.
        std::vector<OTF2_AttributeList*> lists(workers, nullptr);
        for (auto& l : lists) l = OTF2_AttributeList_New();
        const bool ok = parallelFor(n, threads, [&](size_t i, size_t worker) {
            errors[i] = lists[worker] ? x.writeProcess(archive, i, lists[worker]) : OTF2_ERROR_MEM_ALLOC_FAILED;
        });
        for (auto& l : lists)
            if (l) OTF2_AttributeList_Delete(l);
        if (!ok) e = OTF2_ERROR_MEM_ALLOC_FAILED;
        // Goes through the errors by location, so the one reported does not depend on which worker
        // failed first.
        for (OTF2_ErrorCode r : errors)
            if (e == OTF2_SUCCESS && r != OTF2_SUCCESS) e = r;
        const OTF2_ErrorCode closed = OTF2_Archive_CloseEvtFiles(archive);
        if (e == OTF2_SUCCESS) e = closed;
    }
    // Every location gets its (empty) local definitions, as readers expect.
    if (e == OTF2_SUCCESS) e = OTF2_Archive_OpenDefFiles(archive);
    for (size_t i = 0; e == OTF2_SUCCESS && i < n; ++i) {
        OTF2_DefWriter* d = OTF2_Archive_GetDefWriter(archive, i);
        e = d ? OTF2_Archive_CloseDefWriter(archive, d) : OTF2_ERROR_MEM_ALLOC_FAILED;
    }
    if (e == OTF2_SUCCESS) e = OTF2_Archive_CloseDefFiles(archive);
    if (e == OTF2_SUCCESS) e = writeDefinitions(archive, x, lastTime);
    if (e == OTF2_SUCCESS) {
        std::string words;
        for (const auto& [loc, ref] : byRef(x.sources.all())) {
            if (!words.empty()) words += ' ';
            words += std::to_string(loc);
        }
        e = OTF2_Archive_SetProperty(archive, names::PROP_SOURCES, words.empty() ? "-" : words.c_str(), true);
    }
    // Closed on failure as well, to release it; an earlier error stays the one reported.
    const OTF2_ErrorCode closed = OTF2_Archive_Close(archive);
    if (e == OTF2_SUCCESS) e = closed;
    if (e != OTF2_SUCCESS) {
        std::fprintf(stderr, "OTF2 export: cannot write %s: %s\n", anchor.c_str(), OTF2_Error_GetDescription(e));
        return 0;
    }
    // writeProcess picks counters by the rank of a process, so those whose rank has no process are
    // in no location. They are counted here for the notice and the statistics.
    uint64_t orphans = 0;
    for (const TCounter& c : trace.counterList)
        if (!trace.processByRank(c.rank)) ++orphans;
    if (orphans)
        std::fprintf(stderr, "OTF2 export: %llu counters before the first process header not represented\n",
                     static_cast<unsigned long long>(orphans));
    if (stats) {
        stats->records = records;
        stats->events = x.events;
        stats->notRepresented = orphans;
    }
    return 1;
}

}  // namespace

int exportOtf2(const TTrace& trace, const TAppDb& names, const std::string* database, const std::string& anchor,
               const Otf2ExportOptions& options, Otf2ExportStats* stats) {
    // Running out of memory is turned into the message and the return value 0 here, including the
    // std::bad_alloc that numberReferences throws when its workers fail.
    try {
        return exportOrThrow(trace, names, database, anchor, options, stats);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Error: memory allocation error\n");
        return 0;
    }
}

}  // namespace vsk

#else

namespace vsk {

// Same signature as the real function, so callers build and link without the OTF2 library and get
// a message and 0 at run time.
int exportOtf2(const TTrace&, const TAppDb&, const std::string*, const std::string& anchor, const Otf2ExportOptions&,
               Otf2ExportStats*) {
    std::fprintf(stderr, "OTF2 export: %s: this build writes no OTF2 archives\n", anchor.c_str());
    return 0;
}

}  // namespace vsk

#endif

namespace vsk {

namespace {

// The ranks of a trace file in the order of their first process header, framed in ranges on all
// cores as the loader does (one range when the cut does not hold). Empty when it cannot be read.
class FirstHeaders {
public:
    // Each rank once, in the order met within one range of the file. headerOrder joins the lists
    // of the ranges.
    std::vector<uint32_t> ranks;
    bool header(const char* p) {
        const uint32_t r = vsk::load32(p + vsk::header::RANK);
        if (seen_.insert(r).second) ranks.push_back(r);
        return true;
    }
    // Calls and counters say nothing about the order of headers, so they are passed over. The two
    // functions are there because frameSpan is given this class to receive the records.
    bool call(const char*, bool, const char*, uint32_t) { return true; }
    bool counter(const char*) { return true; }

private:
    std::unordered_set<uint32_t> seen_;
};

// threads must be at least 1: the upper limit of the clamp is four times that and may not fall
// below its lower limit of 1. An empty result is no failure for the caller; exportOrThrow then
// picks the order of locations by its other rules.
std::vector<uint32_t> headerOrder(const std::string& name, unsigned threads) {
    vsk::TraceBytes bytes;
    if (bytes.open(name) != vsk::TraceBytes::Status::ok) return {};
    const uint64_t step = uint64_t{1} << 20;
    // About one range for each MiB, but at most four for each thread. With 4 threads a 10 MiB file
    // is cut into 10 ranges and a 100 MiB file into 16.
    const size_t count = static_cast<size_t>(std::clamp<uint64_t>(bytes.size() / step, 1, uint64_t{threads} * 4));
    auto frame = [&](const std::vector<uint64_t>& starts, std::vector<FirstHeaders>& found) {
        // Starts with fresh collectors, so that nothing from a failed first attempt is left when
        // the whole file is framed again.
        found.assign(starts.size(), {});
        std::vector<vsk::FrameResult> ends(starts.size());
        bool failed = false;
        vsk::parallelFor(starts.size(), threads, [&](size_t k) {
            std::vector<char> scratch;
            bool readFailed = false;
            ends[k] = vsk::frameSpan(bytes, starts[k], k + 1 < starts.size() ? starts[k + 1] : bytes.size(), scratch,
                                     found[k], readFailed);
            if (readFailed) failed = true;
        });
        // The cut holds if each range stops exactly where the next one begins. If not, a start was
        // not a true record boundary and the ranks found from there on cannot be used. The end of
        // the last range is not checked, so the headers before a damaged tail still count.
        for (size_t k = 0; k + 1 < starts.size(); ++k)
            if (ends[k].end != vsk::FrameEnd::fileEnd || ends[k].next != starts[k + 1]) return false;
        return !failed;
    };
    std::vector<FirstHeaders> found;
    // The second attempt frames the file from its start as a single range. No cut can be wrong
    // then, so it fails only when reading does.
    if (!frame(vsk::splitAtHeaders(bytes, count, threads, step), found) && !frame({0}, found)) return {};
    std::vector<uint32_t> order;
    std::unordered_set<uint32_t> seen;
    // The ranges are in file order and so are the ranks within each, so keeping the first
    // occurrence gives the order over the whole file, although the ranges were read in parallel.
    for (const FirstHeaders& f : found)
        for (uint32_t r : f.ranks)
            if (seen.insert(r).second) order.push_back(r);
    return order;
}

}  // namespace

int convertVskToOtf2(const std::string& vskName, const std::string& fdbName, const std::string& anchor,
                     const Otf2ExportOptions& options, Otf2ExportStats* stats) {
    try {
        TTrace trace;
        // The loader has already printed its message, so none is added here.
        if (trace.readTrace(vskName, false) != 1) return 0;
        Otf2ExportOptions withOrder = options;
        // Replaces a header order that the caller may have set; the one found in the file is used.
        withOrder.headerOrder = headerOrder(vskName, options.threads ? options.threads : availableCores());
        std::string database;
        bool haveDatabase = false;
        // A database that cannot be opened, or that fails while being read, does not stop the
        // conversion. The export then gets null in place of the text, and the archive is marked as
        // having none.
        if (std::FILE* f = std::fopen(fdbName.c_str(), "rb")) {
            char buffer[65536];
            // Read as raw bytes in binary mode, because the archive has to hold the text
            // unchanged.
            for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) database.append(buffer, got);
            haveDatabase = !std::ferror(f);
            std::fclose(f);
        }
        TAppDb names;
        // The same file once more, now parsed, to name regions and source files. It is skipped
        // when the text could not be read, so that names and stored text go together.
        if (haveDatabase) names.read(fdbName);
        return exportOtf2(trace, names, haveDatabase ? &database : nullptr, anchor, withOrder, stats);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Error: memory allocation error\n");
        return 0;
    }
}

}  // namespace vsk
