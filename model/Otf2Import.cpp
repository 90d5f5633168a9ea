// OTF2 archives read as .vsk records: the global definitions first, then each process's
// location with its own local reader, the locations on all cores, each turned into the records
// of its rank. See Otf2Import.h and docs/formats.md.
#include "Otf2Import.h"

#include <cstdio>

#ifdef VSK_HAVE_OTF2

#include <arpa/inet.h>
#include <otf2/OTF2_Pthread_Locks.h>
#include <otf2/otf2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "Otf2Names.h"
#include "Parallel.h"
#include "TraceFormat.h"

namespace vsk {

namespace {

namespace names = otf2names;

constexpr uint64_t kMicro = 1000000;
constexpr off_t kEmptyLocalDefinitions = 20;  // bytes of a local definition file with nothing in it
// Marks a region that has no .vsk record. Such regions still go on the stack of open calls, so
// that each Leave finds its own Enter.
constexpr uint32_t kNoKind = 0xFFFFFFFFu;

// What an MPI region of the catalogue becomes.
struct CallName {
    const char* name;
    uint32_t kind;
};
// Matched by the whole region name in resolve(). The four wait calls share K_WAIT here; complete()
// later turns their records into K_WAIT_ISEND or K_WAIT_IRECV once it is known what was completed.
constexpr CallName kCalls[] = {
    {"MPI_Init", K_INIT},          {"MPI_Init_thread", K_INIT},     {"MPI_Finalize", K_FINALIZE},
    {"MPI_Send", K_SEND},          {"MPI_Recv", K_RECV},            {"MPI_Isend", K_ISEND},
    {"MPI_Irecv", K_IRECV},        {"MPI_Wait", K_WAIT},            {"MPI_Waitall", K_WAIT},
    {"MPI_Waitany", K_WAIT},       {"MPI_Waitsome", K_WAIT},        {"MPI_Reduce", K_REDUCE},
    {"MPI_Bcast", K_BCAST},        {"MPI_Scatter", K_SCATTER},      {"MPI_Scatterv", K_SCATTERV},
    {"MPI_Gather", K_GATHER},      {"MPI_Gatherv", K_GATHERV},      {"MPI_Comm_dup", K_COMM_DUP},
    {"MPI_Comm_split", K_COMM_SPLIT}, {"MPI_Cart_create", K_CART_CREATE}, {"MPI_Cart_sub", K_CART_SUB},
    {"MPI_Comm_free", K_COMM_FREE},
};

// A region definition reduced to what a call record needs. For K_SECTION the location is the
// section's number and not a file and line, which is why metric() skips sections when it looks for
// a location.
struct Region {
    uint32_t kind = kNoKind;  // kNoKind: not represented
    uint32_t location = 0;    // from the region's file and line
    std::string name;
};

// The meaning of the members depends on the type: location references in the MPI world's list
// (COMM_LOCATIONS), indexes into that list in a communicator's group (COMM_GROUP). resolve()
// translates the second through the first.
struct Group {
    OTF2_GroupType type = OTF2_GROUP_TYPE_UNKNOWN;
    OTF2_Paradigm paradigm = OTF2_PARADIGM_UNKNOWN;
    std::vector<uint64_t> members;
};

// The first three fields come from onComm; id and members stay empty until resolve() has the
// groups and the world's ranks.
struct Comm {
    OTF2_StringRef name = OTF2_UNDEFINED_STRING;
    OTF2_GroupRef group = OTF2_UNDEFINED_GROUP;
    OTF2_CommRef parent = OTF2_UNDEFINED_COMM;
    // Resolved after the definitions.
    uint32_t id = 0;
    std::vector<uint32_t> members;  // world ranks
};

// One operating system process or another holder of locations. hasRank tells a rank of 0 given by
// the archive from a rank that was not given at all.
struct LocationGroup {
    OTF2_StringRef name = OTF2_UNDEFINED_STRING;
    OTF2_LocationGroupType type = OTF2_LOCATION_GROUP_TYPE_UNKNOWN;
    OTF2_SystemTreeNodeRef node = OTF2_UNDEFINED_SYSTEM_TREE_NODE;
    bool hasRank = false;
    uint32_t rank = 0;
};

struct Location {
    OTF2_LocationRef ref = 0;
    OTF2_LocationType type = OTF2_LOCATION_TYPE_UNKNOWN;
    OTF2_LocationGroupRef group = OTF2_UNDEFINED_LOCATION_GROUP;
    uint64_t events = 0;
};

struct SystemTreeNode {
    OTF2_StringRef name = OTF2_UNDEFINED_STRING;
    std::vector<OTF2_StringRef> textProperties;
};

struct Attribute {
    std::string name;
    OTF2_Type type = OTF2_TYPE_NONE;
};

// The global definitions, and what they resolve to.
struct Definitions {
    std::unordered_map<OTF2_StringRef, std::string> strings;
    std::unordered_map<OTF2_AttributeRef, Attribute> attributes;
    std::unordered_map<OTF2_SystemTreeNodeRef, SystemTreeNode> nodes;
    std::unordered_map<OTF2_LocationGroupRef, LocationGroup> groupsOfLocations;
    std::vector<OTF2_LocationGroupRef> groupOrder;
    std::vector<Location> locations;
    // Kept raw because resolve() numbers files and sections over the whole list, in the order of
    // definition, after the strings and properties are known.
    struct RawRegion {
        OTF2_RegionRef ref;
        OTF2_StringRef name, file;
        OTF2_RegionRole role;
        OTF2_Paradigm paradigm;
        uint32_t line;
    };
    std::vector<RawRegion> rawRegions;
    std::unordered_map<OTF2_RegionRef, Region> regions;
    // Points into the regions map, so that map must not lose entries after resolve(), and a copy
    // of Definitions would still point at the original's regions.
    std::vector<const Region*> regionByRef;  // for references below the number of regions (the usual case)
    // Null for an unknown reference. With three regions 0, 1 and 7 the vector has three slots: 0
    // and 1 come from it, 2 gives its null slot, and 7 is looked up in the map.
    const Region* region(OTF2_RegionRef ref) const {
        if (ref < regionByRef.size()) return regionByRef[ref];
        auto it = regions.find(ref);
        return it == regions.end() ? nullptr : &it->second;
    }
    std::unordered_map<OTF2_GroupRef, Group> groups;
    // An ordered map on purpose: noCommEvent() walks it by rising reference to guess which
    // communicator a call created.
    std::map<OTF2_CommRef, Comm> comms;
    struct RawSource {
        OTF2_SourceCodeLocationRef ref;
        OTF2_StringRef file;
        uint32_t line;
    };
    std::vector<RawSource> rawSources;
    std::unordered_map<OTF2_SourceCodeLocationRef, uint32_t> sources;  // -> .vsk location
    std::vector<uint32_t> ownSources;  // our archives: the location word of each reference
    std::unordered_map<OTF2_MetricRef, OTF2_MetricRef> metricInstances;  // instance -> class
    // Ticks per second and the tick that corresponds to timeStart; micros() turns event times into
    // microseconds with the three values.
    uint64_t resolution = kMicro, offset = 0;
    int64_t timeStart = 0;
    std::string database;  // from the property, or built from the names
    bool ownDatabase = false;
    bool noDatabase = false;  // written from a trace without a database

    // Attribute refs of our own attributes, and of a source code location attribute.
    OTF2_AttributeRef aLocation = OTF2_UNDEFINED_ATTRIBUTE, aSize = OTF2_UNDEFINED_ATTRIBUTE,
                      aTag = OTF2_UNDEFINED_ATTRIBUTE, aPeer = OTF2_UNDEFINED_ATTRIBUTE,
                      aComm = OTF2_UNDEFINED_ATTRIBUTE, aUnfinished = OTF2_UNDEFINED_ATTRIBUTE,
                      aSource = OTF2_UNDEFINED_ATTRIBUTE;

    // Per process, in order: its location, rank and node address.
    struct Process {
        OTF2_LocationRef location;
        uint32_t rank;
        uint32_t node;
        uint64_t events = 0;  // as the location's definition counts them
    };
    std::vector<Process> processes;
    // Also tells the locations that became a process from the rest, whose events are only counted
    // as not represented.
    std::unordered_map<OTF2_LocationRef, uint32_t> processOf;  // location -> index in processes
    std::vector<uint32_t> worldRanks;                          // index in the MPI world -> rank

    // An unknown reference gives an empty string instead of an error. The result refers into the
    // map or to a static, so it needs no copy while the definitions live.
    const std::string& str(OTF2_StringRef ref) const {
        static const std::string empty;
        auto it = strings.find(ref);
        return it == strings.end() ? empty : it->second;
    }
};

// ---------------------------------------------------------------- errors

// The library reports its errors through this callback; the importer says what went wrong
// itself, in one line.
OTF2_ErrorCode quietErrors(void*, const char*, uint64_t, const char*, OTF2_ErrorCode code, const char*, va_list) {
    return code;
}

// The callback is registered for the whole library and not per reader, so once is enough however
// many archives are opened, from whichever threads.
std::once_flag errorsSilenced;

void silenceLibrary() {
    std::call_once(errorsSilenced, [] { OTF2_Error_RegisterCallback(quietErrors, nullptr); });
}

// For errors that come with a library code; its description ends the line, since quietErrors()
// keeps the library from printing its own.
void fail(const std::string& anchor, const char* what, OTF2_ErrorCode code) {
    std::fprintf(stderr, "OTF2 import: %s %s: %s\n", what, anchor.c_str(), OTF2_Error_GetDescription(code));
}

// ---------------------------------------------------------------- definitions

#define DEFS(u) (*static_cast<Definitions*>(u))

// A resolution of 0 is replaced, because micros() divides by it.
OTF2_CallbackCode onClock(void* u, uint64_t resolution, uint64_t offset, uint64_t, uint64_t) {
    DEFS(u).resolution = resolution ? resolution : kMicro;
    DEFS(u).offset = offset;
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode onString(void* u, OTF2_StringRef self, const char* s) {
    DEFS(u).strings[self] = s ? s : "";
    return OTF2_CALLBACK_SUCCESS;
}
// The name is looked up at once, so its string must have been read before the attribute; otherwise
// the attribute is stored with an empty name and resolve() does not recognise it by name.
OTF2_CallbackCode onAttribute(void* u, OTF2_AttributeRef self, OTF2_StringRef name, OTF2_StringRef, OTF2_Type type) {
    DEFS(u).attributes[self] = Attribute{DEFS(u).str(name), type};
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode onNode(void* u, OTF2_SystemTreeNodeRef self, OTF2_StringRef name, OTF2_StringRef,
                         OTF2_SystemTreeNodeRef) {
    DEFS(u).nodes[self].name = name;
    return OTF2_CALLBACK_SUCCESS;
}
// Property names are ignored: any text property may hold the node's address, and resolve() tries
// them in turn until one parses as IPv4.
OTF2_CallbackCode onNodeProperty(void* u, OTF2_SystemTreeNodeRef node, OTF2_StringRef, OTF2_Type type,
                                 OTF2_AttributeValue value) {
    if (type == OTF2_TYPE_STRING) DEFS(u).nodes[node].textProperties.push_back(value.stringRef);
    return OTF2_CALLBACK_SUCCESS;
}
// groupOrder fixes the order of the processes and with it the order of the pieces in the result,
// which the hash map could not give. A group defined again updates its fields but keeps its first
// place.
OTF2_CallbackCode onLocationGroup(void* u, OTF2_LocationGroupRef self, OTF2_StringRef name,
                                  OTF2_LocationGroupType type, OTF2_SystemTreeNodeRef parent, OTF2_LocationGroupRef) {
    auto [it, fresh] = DEFS(u).groupsOfLocations.try_emplace(self);
    if (fresh) DEFS(u).groupOrder.push_back(self);
    it->second.name = name;
    it->second.type = type;
    it->second.node = parent;
    return OTF2_CALLBACK_SUCCESS;
}
// Only the importer's own rank property is taken, as a 32 or 64 bit unsigned value; it outranks
// the position in the MPI world when resolve() picks the rank.
OTF2_CallbackCode onLocationGroupProperty(void* u, OTF2_LocationGroupRef group, OTF2_StringRef name, OTF2_Type type,
                                          OTF2_AttributeValue value) {
    if (DEFS(u).str(name) == names::PROP_RANK && (type == OTF2_TYPE_UINT32 || type == OTF2_TYPE_UINT64)) {
        LocationGroup& g = DEFS(u).groupsOfLocations[group];
        g.hasRank = true;
        g.rank = type == OTF2_TYPE_UINT32 ? value.uint32 : static_cast<uint32_t>(value.uint64);
    }
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode onLocation(void* u, OTF2_LocationRef self, OTF2_StringRef, OTF2_LocationType type, uint64_t events,
                             OTF2_LocationGroupRef group) {
    DEFS(u).locations.push_back(Location{self, type, group, events});
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode onRegion(void* u, OTF2_RegionRef self, OTF2_StringRef name, OTF2_StringRef, OTF2_StringRef,
                           OTF2_RegionRole role, OTF2_Paradigm paradigm, OTF2_RegionFlag, OTF2_StringRef file,
                           uint32_t line, uint32_t) {
    DEFS(u).rawRegions.push_back(Definitions::RawRegion{self, name, file, role, paradigm, line});
    return OTF2_CALLBACK_SUCCESS;
}
// The members array belongs to the library and is only lent for the call, so it is copied.
OTF2_CallbackCode onGroup(void* u, OTF2_GroupRef self, OTF2_StringRef, OTF2_GroupType type, OTF2_Paradigm paradigm,
                          OTF2_GroupFlag, uint32_t count, const uint64_t* members) {
    Group& g = DEFS(u).groups[self];
    g.type = type;
    g.paradigm = paradigm;
    g.members.assign(members, members + count);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode onComm(void* u, OTF2_CommRef self, OTF2_StringRef name, OTF2_GroupRef group, OTF2_CommRef parent,
                         OTF2_CommFlag) {
    Comm& c = DEFS(u).comms[self];
    c.name = name;
    c.group = group;
    c.parent = parent;
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode onSource(void* u, OTF2_SourceCodeLocationRef self, OTF2_StringRef file, uint32_t line) {
    DEFS(u).rawSources.push_back(Definitions::RawSource{self, file, line});
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode onMetricInstance(void* u, OTF2_MetricRef self, OTF2_MetricRef metricClass, OTF2_LocationRef,
                                   OTF2_MetricScope, uint64_t) {
    DEFS(u).metricInstances[self] = metricClass;
    return OTF2_CALLBACK_SUCCESS;
}

#undef DEFS

// Accepts plain decimal digits only, no sign or blank, and leaves out untouched on failure. Ten
// digits at most keep the sum far inside 64 bits, so the range can be checked at the end:
// 4294967295 passes, 4294967296 has ten digits too and is refused there.
bool parseUnsigned(std::string_view s, uint32_t& out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool parseIpv4(const std::string& s, uint32_t& out) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    std::memcpy(&out, &a, 4);  // network byte order, as the trace keeps it
    return true;
}

// Database names are read up to the first blank.
std::string dbName(std::string s) {
    // "my file.c" becomes "my_file.c". An empty name becomes "_", so that its numbered line still
    // has something after the colon.
    for (char& c : s)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
    return s.empty() ? std::string("_") : s;
}

// Everything that follows from the definitions once all are read.
void resolve(Definitions& d) {
    // Our own attributes are recognised by name, and only an attribute with none of those names
    // can become aSource, the first one met. Attributes that the archive lacks stay undefined, and
    // enter() then never matches them.
    for (const auto& [ref, a] : d.attributes) {
        if (a.name == names::ATTR_LOCATION) d.aLocation = ref;
        else if (a.name == names::ATTR_SIZE) d.aSize = ref;
        else if (a.name == names::ATTR_TAG) d.aTag = ref;
        else if (a.name == names::ATTR_PEER) d.aPeer = ref;
        else if (a.name == names::ATTR_COMM) d.aComm = ref;
        else if (a.name == names::ATTR_UNFINISHED) d.aUnfinished = ref;
        else if (a.type == OTF2_TYPE_SOURCE_CODE_LOCATION && d.aSource == OTF2_UNDEFINED_ATTRIBUTE) d.aSource = ref;
    }

    // File numbers in order of first mention, from 1; sections by user region, from 1.
    std::unordered_map<std::string, uint32_t> fileNumbers;
    std::vector<std::string> files;
    // Returns 0 for "no file", which is why numbers start at 1. The same name under two string
    // references gets one number, since the lookup goes by text. Regions are numbered before the
    // source locations, so their files come first.
    auto fileNumber = [&](OTF2_StringRef ref) -> uint32_t {
        if (ref == OTF2_UNDEFINED_STRING) return 0;
        const std::string& name = d.str(ref);
        auto [it, fresh] = fileNumbers.try_emplace(name, static_cast<uint32_t>(files.size() + 1));
        if (fresh) files.push_back(name);
        return it->second;
    };
    std::vector<std::string> sections;
    for (const auto& r : d.rawRegions) {
        Region out;
        out.name = d.str(r.name);
        for (const CallName& c : kCalls)
            if (out.name == c.name) out.kind = c.kind;
        // A region named with the prefix and a number stands for the call kind of that number, so
        // kinds without an entry in kCalls can come through as well. A tail that is no number
        // leaves the region unrepresented for now.
        if (out.kind == kNoKind && out.name.starts_with(names::KIND_REGION_PREFIX)) {
            uint32_t k = 0;
            if (parseUnsigned(std::string_view(out.name).substr(names::KIND_REGION_PREFIX.size()), k)) out.kind = k;
        }
        // User code regions become sections, numbered by definition: the second one gets location
        // 2 and the line "2:name" in the database. Two regions of equal name keep separate
        // numbers.
        if (out.kind == kNoKind && r.paradigm == OTF2_PARADIGM_USER && r.role == OTF2_REGION_ROLE_CODE) {
            out.kind = K_SECTION;
            sections.push_back(out.name);
            out.location = static_cast<uint32_t>(sections.size());
        } else if (out.kind != kNoKind) {
            const uint32_t f = fileNumber(r.file);
            out.location = f ? sourceLocation(f, r.line) : 0;
        }
        d.regions[r.ref] = std::move(out);
    }
    // Filled only after the last insertion, as the vector's size is the final count of regions.
    // Slots without a region of that reference stay null.
    d.regionByRef.assign(d.regions.size(), nullptr);
    for (const auto& [ref, r] : d.regions)
        if (ref < d.regionByRef.size()) d.regionByRef[ref] = &r;
    for (const auto& s : d.rawSources) d.sources[s.ref] = sourceLocation(fileNumber(s.file), s.line);
    // With the database property the text is taken over as it is, and the location words of the
    // archive already fit it. Otherwise the text lists what was just numbered, for example
    // "[files]", "1:main.c", "[sections]", "1:solve", each on a line.
    if (!d.ownDatabase) {
        std::string db = "[files]\n";
        for (size_t i = 0; i < files.size(); ++i) db += std::to_string(i + 1) + ":" + dbName(files[i]) + "\n";
        db += "[sections]\n";
        for (size_t i = 0; i < sections.size(); ++i) db += std::to_string(i + 1) + ":" + dbName(sections[i]) + "\n";
        d.database = std::move(db);
    }

    // The MPI world: the locations of the MPI paradigm's location list, in rank order.
    const Group* world = nullptr;
    for (const auto& [ref, g] : d.groups)
        if (g.type == OTF2_GROUP_TYPE_COMM_LOCATIONS && g.paradigm == OTF2_PARADIGM_MPI) world = &g;
    std::unordered_map<OTF2_LocationRef, uint32_t> worldIndex;
    if (world)
        for (size_t i = 0; i < world->members.size(); ++i)
            worldIndex.try_emplace(world->members[i], static_cast<uint32_t>(i));

    // One process per location group of type process: its location in the world, or else its
    // first thread.
    std::unordered_map<OTF2_LocationGroupRef, OTF2_LocationRef> chosen;
    std::unordered_map<OTF2_LocationRef, uint64_t> eventsOf;
    for (const Location& l : d.locations) eventsOf[l.ref] = l.events;
    // World members go first and overwrite; the next loop only fills groups that have no choice
    // yet. In one loop, a helper thread defined before the MPI location could be taken for the
    // process.
    for (const Location& l : d.locations) {
        if (worldIndex.count(l.ref)) chosen[l.group] = l.ref;
    }
    for (const Location& l : d.locations)
        if (l.type == OTF2_LOCATION_TYPE_CPU_THREAD && !worldIndex.count(l.ref)) chosen.try_emplace(l.group, l.ref);
    std::unordered_map<OTF2_SystemTreeNodeRef, uint32_t> stableNodes;
    uint32_t ordinal = 0;
    for (OTF2_LocationGroupRef gref : d.groupOrder) {
        const LocationGroup& g = d.groupsOfLocations[gref];
        // Groups of another type, and process groups without a usable location, are skipped before
        // ordinal is raised, so the fallback ranks have no gaps.
        if (g.type != OTF2_LOCATION_GROUP_TYPE_PROCESS) continue;
        auto c = chosen.find(gref);
        if (c == chosen.end()) continue;
        Definitions::Process p{c->second, ordinal, 0, eventsOf[c->second]};
        auto w = worldIndex.find(c->second);
        // The rank comes from the archive's own property, else from the position in the MPI world,
        // else from the order of the process groups, which is already in p.
        if (g.hasRank)
            p.rank = g.rank;
        else if (w != worldIndex.end())
            p.rank = w->second;
        ++ordinal;
        // The node: an IPv4 address in the name or a text property of the system tree node,
        // otherwise 10.0.x.y by the node's order of first use.
        uint32_t address = 0;
        auto n = d.nodes.find(g.node);
        bool found = false;
        if (n != d.nodes.end()) {
            found = parseIpv4(d.str(n->second.name), address);
            for (OTF2_StringRef s : n->second.textProperties)
                if (!found) found = parseIpv4(d.str(s), address);
        }
        if (!found) {
            auto [it, fresh] = stableNodes.try_emplace(g.node, static_cast<uint32_t>(stableNodes.size() + 1));
            const uint32_t k = it->second;
            const unsigned char bytes[4] = {10, static_cast<unsigned char>(k >> 16), static_cast<unsigned char>(k >> 8),
                                            static_cast<unsigned char>(k)};
            std::memcpy(&address, bytes, 4);
        }
        p.node = address;
        d.processOf.try_emplace(p.location, static_cast<uint32_t>(d.processes.size()));
        d.processes.push_back(p);
    }
    std::unordered_map<OTF2_LocationRef, uint32_t> rankOfLocation;
    for (const auto& p : d.processes) rankOfLocation.try_emplace(p.location, p.rank);
    // Translates a position in the world's list to the rank chosen above, which differs when ranks
    // came from properties. A world member that has no process keeps its position as its rank.
    if (world) {
        d.worldRanks.resize(world->members.size());
        for (size_t i = 0; i < world->members.size(); ++i) {
            auto r = rankOfLocation.find(world->members[i]);
            d.worldRanks[i] = r == rankOfLocation.end() ? static_cast<uint32_t>(i) : r->second;
        }
    }

    // Communicators: the world and self ones by name or shape, ours by the id in their name,
    // every other one 1000 + its reference.
    for (auto& [ref, c] : d.comms) {
        const std::string& name = d.str(c.name);
        const auto g = d.groups.find(c.group);
        const bool self = name == "MPI_COMM_SELF" || (g != d.groups.end() && g->second.type == OTF2_GROUP_TYPE_COMM_SELF);
        if (g != d.groups.end() && g->second.type == OTF2_GROUP_TYPE_COMM_GROUP)
            for (uint64_t m : g->second.members) {
                // Past the end of the world's list: our archives write a member without a
                // process of its own (a trace of some ranks only) as its rank after the list.
                const uint64_t past = m - d.worldRanks.size();
                // With four world members, member 2 becomes worldRanks[2]. Member 6 lies past the
                // list: in our own archives it means rank 6 - 4 = 2, in others it stays 6.
                c.members.push_back(m < d.worldRanks.size() ? d.worldRanks[m]
                                                            : static_cast<uint32_t>(d.ownDatabase ? past : m));
            }
        // A communicator without a parent that holds the world's ranks in the same order is taken
        // for the world, whatever its name. The order matters: the same ranks permuted make a
        // communicator of its own.
        bool whole = c.parent == OTF2_UNDEFINED_COMM && !d.worldRanks.empty() && c.members.size() == d.worldRanks.size();
        for (size_t i = 0; whole && i < c.members.size(); ++i) whole = c.members[i] == d.worldRanks[i];
        // An id in the name wins over the rest, so communicators of our archives keep their
        // numbers. The fallback must stay the same formula as in commId(): reference 3 gives 1003
        // in both places.
        uint32_t id = 0;
        if (name.starts_with(names::COMM_PREFIX) &&
            parseUnsigned(std::string_view(name).substr(names::COMM_PREFIX.size()), id))
            c.id = id;
        else if (name == "MPI_COMM_WORLD" || whole)
            c.id = COMM_WORLD_ID;
        else if (self)
            c.id = COMM_SELF_ID;
        else
            c.id = static_cast<uint32_t>(1000 + ref);
    }
}

// Reads the archive's properties first, then the global definitions, and resolves them last.
// resolve() depends on ownDatabase from the properties and on strings, groups and locations being
// complete. Returns 0 after printing a line when the definitions cannot be read.
int readDefinitions(OTF2_Reader* reader, const std::string& anchor, Definitions& d) {
    char* value = nullptr;
    if (OTF2_Reader_GetProperty(reader, names::PROP_TIME_START, &value) == OTF2_SUCCESS && value) {
        d.timeStart = std::strtoll(value, nullptr, 10);
        // The library hands out the property's value as allocated memory that the caller frees;
        // the same holds for the properties below.
        std::free(value);
    }
    value = nullptr;
    if (OTF2_Reader_GetProperty(reader, names::PROP_FDB, &value) == OTF2_SUCCESS && value) {
        d.database = value;
        d.ownDatabase = true;
        std::free(value);
    }
    value = nullptr;
    if (OTF2_Reader_GetProperty(reader, names::PROP_SOURCES, &value) == OTF2_SUCCESS && value) {
        // A list of decimal words in text form, indexed by source location reference: "7 9" makes
        // reference 1 stand for location word 9. Reading ends at the first thing that is no
        // number, keeping the words before it.
        for (char* p = value; *p;) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(p, &end, 10);
            if (end == p) break;
            d.ownSources.push_back(static_cast<uint32_t>(v));
            p = end;
        }
        std::free(value);
    }
    value = nullptr;
    if (OTF2_Reader_GetProperty(reader, names::PROP_NO_FDB, &value) == OTF2_SUCCESS && value) {
        // Only the presence of the property counts. ownDatabase is set as well so that resolve()
        // does not build a database from names for a trace that had none.
        d.noDatabase = d.ownDatabase = true;
        std::free(value);
    }
    OTF2_GlobalDefReader* defs = OTF2_Reader_GetGlobalDefReader(reader);
    if (!defs) {
        std::fprintf(stderr, "OTF2 import: cannot read the definitions of %s\n", anchor.c_str());
        return 0;
    }
    OTF2_GlobalDefReaderCallbacks* cb = OTF2_GlobalDefReaderCallbacks_New();
    if (!cb) throw std::bad_alloc();
    OTF2_GlobalDefReaderCallbacks_SetClockPropertiesCallback(cb, onClock);
    OTF2_GlobalDefReaderCallbacks_SetStringCallback(cb, onString);
    OTF2_GlobalDefReaderCallbacks_SetAttributeCallback(cb, onAttribute);
    OTF2_GlobalDefReaderCallbacks_SetSystemTreeNodeCallback(cb, onNode);
    OTF2_GlobalDefReaderCallbacks_SetSystemTreeNodePropertyCallback(cb, onNodeProperty);
    OTF2_GlobalDefReaderCallbacks_SetLocationGroupCallback(cb, onLocationGroup);
    OTF2_GlobalDefReaderCallbacks_SetLocationGroupPropertyCallback(cb, onLocationGroupProperty);
    OTF2_GlobalDefReaderCallbacks_SetLocationCallback(cb, onLocation);
    OTF2_GlobalDefReaderCallbacks_SetRegionCallback(cb, onRegion);
    OTF2_GlobalDefReaderCallbacks_SetGroupCallback(cb, onGroup);
    OTF2_GlobalDefReaderCallbacks_SetCommCallback(cb, onComm);
    OTF2_GlobalDefReaderCallbacks_SetSourceCodeLocationCallback(cb, onSource);
    OTF2_GlobalDefReaderCallbacks_SetMetricInstanceCallback(cb, onMetricInstance);
    // The callbacks get d as their user pointer, so it must stay in place until the read is over.
    // The callback table itself is needed for the registration only and is deleted right after it.
    OTF2_ErrorCode e = OTF2_Reader_RegisterGlobalDefCallbacks(reader, defs, cb, &d);
    OTF2_GlobalDefReaderCallbacks_Delete(cb);
    uint64_t read = 0;
    if (e == OTF2_SUCCESS) e = OTF2_Reader_ReadAllGlobalDefinitions(reader, defs, &read);
    OTF2_Reader_CloseGlobalDefReader(reader, defs);
    if (e != OTF2_SUCCESS) {
        fail(anchor, "cannot read the definitions of", e);
        return 0;
    }
    resolve(d);
    return 1;
}

// ---------------------------------------------------------------- events

// Offsets of the records of one open region: one, or more for a wait that completes several
// requests; the first is kept without an allocation.
class Offsets {
public:
    void push_back(size_t v) {
        if (count_++ == 0)
            first_ = v;
        else
            more_.push_back(v);
    }
    size_t front() const { return first_; }
    size_t back() const { return more_.empty() ? first_ : more_.back(); }
    size_t size() const { return count_; }
    template <class F>
    void forEach(F f) {
        if (count_ == 0) return;
        f(first_);
        for (size_t& v : more_) f(v);
    }

private:
    size_t first_ = 0, count_ = 0;
    std::vector<size_t> more_;
};

// The records of one process, built while its location's events are read.
struct LocationWork {
    const Definitions* d = nullptr;
    std::vector<char> out;
    uint32_t rank = 0;
    int64_t lastTime = 0;

    struct Open {
        OTF2_RegionRef region;
        uint32_t kind;                // kNoKind: not represented
        Offsets records;              // the region's records
        bool fixedFields = false;     // the fields came with the Enter
        bool commDone = false;        // a CommCreate or CommDestroy was seen
        bool completion = false;      // a request completed in it
    };
    std::vector<Open> stack;
    std::vector<uint32_t> created;  // communicators created so far (for archives without CommCreate)
    // A nonblocking operation between its start and its completion. Sends know their message at
    // the start (known) and need no record; receives remember their record, which evIrecv() fills
    // in when the message arrives.
    struct Request {
        size_t record;  // the MPI_Irecv record, or SIZE_MAX
        uint32_t size, comm;
        int32_t tag, peer;
        bool known;
        bool fixed = false;  // the MPI_Irecv came with its fields
    };
    std::unordered_map<uint64_t, Request> requests;

    // Not represented, by kind of event (index) or region.
    std::map<std::string, uint64_t> dropped;

    // Whole seconds and the rest are scaled apart, so that a large tick count is not multiplied by
    // a million. At 1000000000 ticks per second, 2500000000 ticks give 2 * 1000000 + 500000000 *
    // 1000000 / 1000000000 = 2500000. The difference is unsigned, so times before the offset are
    // measured backwards and subtracted.
    int64_t micros(OTF2_TimeStamp t) const {
        const uint64_t res = d->resolution;
        const bool before = t < d->offset;
        const uint64_t delta = before ? d->offset - t : t - d->offset;
        const uint64_t us = res == kMicro ? delta : delta / res * kMicro + delta % res * kMicro / res;
        const int64_t v = static_cast<int64_t>(us);
        return before ? d->timeStart - v : d->timeStart + v;
    }
    uint64_t handled = 0;  // events that reached a callback
    uint64_t memberBudget = 0;  // bytes of member lists still allowed
    // Stays set once a list was refused; importOrThrow() then rejects the archive instead of
    // passing on a trace with missing members.
    bool overBudget = false;
    // To be called exactly once per event callback: handled is later compared with the number of
    // events read to find those without a callback, and lastTime is the end that finish() gives to
    // open calls.
    int64_t at(OTF2_TimeStamp t) {
        ++handled;
        lastTime = micros(t);
        return lastTime;
    }
    void drop(const std::string& what) { ++dropped[what]; }
    // The call that the events of the moment belong to: the innermost open region, when it
    // is one that is represented.
    Open* innermost() { return stack.empty() || stack.back().kind == kNoKind ? nullptr : &stack.back(); }
    // The pointer holds only until out changes its size; after an append, insert or erase it must
    // be fetched again.
    char* record(size_t offset) { return out.data() + offset; }

    // Appends a zeroed full record, so fields that no event fills read as 0. The end equals the
    // start until leave() or finish() sets it. Returns the offset, which stays right only if it is
    // in stack or requests, where later shifts reach it.
    size_t appendCall(uint32_t kind, uint32_t location, int64_t start) {
        const size_t at = out.size();
        out.resize(at + FULL_BYTES);
        char* p = record(at);
        std::memset(p, 0, FULL_BYTES);
        store32(p, REC_FULL);
        store32(p + call::LOCATION, location);
        store32(p + call::KIND, kind);
        store64(p + call::START, start);
        store64(p + call::END, start);
        return at;
    }
    void setFields(size_t rec, uint32_t size, int32_t tag, int32_t peer, uint32_t comm) {
        char* p = record(rec);
        store32(p + call::SIZE, size);
        store32(p + call::TAG, static_cast<uint32_t>(tag));
        store32(p + call::PEER, static_cast<uint32_t>(peer));
        store32(p + call::COMM, comm);
    }
    // References without a definition get the same number that resolve() would have given them.
    uint32_t commId(OTF2_CommRef ref) const {
        auto it = d->comms.find(ref);
        return it == d->comms.end() ? static_cast<uint32_t>(1000 + ref) : it->second.id;
    }
    // The members after a communicator call's record.
    void attachMembers(size_t rec, uint32_t id, const std::vector<uint32_t>& given) {
        // Every communicator call copies its member list: an archive that makes one large
        // communicator over and over gets no more room for them than its events justify.
        static const std::vector<uint32_t> none;
        // A list that does not fit is replaced by an empty one, so the record stays well formed
        // with size 0 and nothing is taken off the budget. The copy below takes the bytes straight
        // from 32 bit ranks, so MEMBER_BYTES has to be their size.
        const bool fits = given.size() * MEMBER_BYTES <= memberBudget;
        if (!fits) overBudget = true;
        const std::vector<uint32_t>& members = fits ? given : none;
        memberBudget -= members.size() * MEMBER_BYTES;
        store32(record(rec) + call::SIZE, static_cast<uint32_t>(members.size()));
        store32(record(rec) + call::COMM, id);
        std::vector<char> list(members.size() * MEMBER_BYTES);
        if (!members.empty()) std::memcpy(list.data(), members.data(), list.size());
        const size_t end = rec + FULL_BYTES;
        // The list must follow its record directly, but counters or nested calls may have been
        // appended since, so it is inserted and whatever lies behind moves up. With a list of 12
        // bytes, a record at offset 200 behind rec is found at 212; offsets of open calls and
        // pending receives are corrected for that, while rec itself stays.
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(end), list.begin(), list.end());
        for (Open& o : stack)
            o.records.forEach([&](size_t& r) {
                if (r > rec) r += list.size();
            });
        for (auto& [id2, q] : requests)
            if (q.record != SIZE_MAX && q.record > rec) q.record += list.size();
    }
    // A communicator call that creates or frees nothing is a short record, which the loader
    // takes as a call only.
    void shorten(size_t rec) {
        // The counterpart of attachMembers(): the tail of the full record is cut out, later
        // records move down, and the offsets behind rec shrink by the same amount. Fields past
        // SHORT_BYTES are lost.
        char* p = record(rec);
        store32(p, REC_SHORT);
        const auto from = out.begin() + static_cast<std::ptrdiff_t>(rec + SHORT_BYTES);
        out.erase(from, from + (FULL_BYTES - SHORT_BYTES));
        for (Open& o : stack)
            o.records.forEach([&](size_t& r) {
                if (r > rec) r -= FULL_BYTES - SHORT_BYTES;
            });
        for (auto& [id2, q] : requests)
            if (q.record != SIZE_MAX && q.record > rec) q.record -= FULL_BYTES - SHORT_BYTES;
    }
    // An undefined communicator gets an empty member list. The id is noted in created so that
    // noCommEvent() does not hand the same communicator to a later call.
    void createComm(size_t rec, OTF2_CommRef ref) {
        auto it = d->comms.find(ref);
        static const std::vector<uint32_t> none;
        attachMembers(rec, commId(ref), it == d->comms.end() ? none : it->second.members);
        created.push_back(commId(ref));
    }

    // Opens a call: the region gives the kind and a default location, the attributes may replace
    // the location and bring the message fields, and the record is appended with its start time.
    // leave() or finish() completes it.
    void enter(OTF2_TimeStamp time, OTF2_AttributeList* attrs, OTF2_RegionRef region) {
        const int64_t t = at(time);
        const Region* r = d->region(region);
        Open o{region, r ? r->kind : kNoKind, {}, false, false, false};
        // Pushed even though it makes no record, because leave() pops without comparing regions.
        // While it is innermost, message events are dropped and not credited to the call around
        // it.
        if (o.kind == kNoKind) {
            drop(r ? "region " + r->name : std::string("Enter"));
            stack.push_back(std::move(o));
            return;
        }
        uint32_t location = r->location, size = 0, comm = 0;
        int32_t tag = 0, peer = 0;
        bool haveLocation = false;
        // The attributes in one pass: a missing one is no error to look up.
        const uint32_t count = attrs ? OTF2_AttributeList_GetNumberOfElements(attrs) : 0;
        for (uint32_t i = 0; i < count; ++i) {
            OTF2_AttributeRef id;
            OTF2_Type type;
            OTF2_AttributeValue v;
            if (OTF2_AttributeList_GetAttributeByIndex(attrs, i, &id, &type, &v) != OTF2_SUCCESS) break;
            // The raw location word beats a source code location in whichever order the two come:
            // it overwrites an earlier one, and haveLocation blocks a later one. Both beat the
            // region's own file and line.
            if (id == d->aLocation && type == OTF2_TYPE_UINT32) {
                location = v.uint32;
                haveLocation = true;
            } else if (id == d->aSource && type == OTF2_TYPE_SOURCE_CODE_LOCATION && !haveLocation) {
                // In our archives the reference is an index into the list of original location
                // words, which saves the way over file and line; other references go through the
                // resolved source locations.
                if (v.sourceCodeLocationRef < d->ownSources.size()) {
                    location = d->ownSources[v.sourceCodeLocationRef];
                } else {
                    auto s = d->sources.find(v.sourceCodeLocationRef);
                    if (s != d->sources.end()) location = s->second;
                }
            } else if (id == d->aSize && type == OTF2_TYPE_UINT32) {
                size = v.uint32;
                // The size is the sign that the call carries its own fields. Tag, peer and
                // communicator given without a size are read but not stored, and the message
                // events fill the record instead.
                o.fixedFields = true;
            } else if (id == d->aTag && type == OTF2_TYPE_INT32) {
                tag = v.int32;
            } else if (id == d->aPeer && type == OTF2_TYPE_INT32) {
                peer = v.int32;
            } else if (id == d->aComm && type == OTF2_TYPE_UINT32) {
                comm = v.uint32;
            }
        }
        const size_t rec = appendCall(o.kind, location, t);
        o.records.push_back(rec);
        if (o.fixedFields) setFields(rec, size, tag, peer, comm);
        stack.push_back(std::move(o));
    }

    // Closes the innermost region and trusts the nesting: the region named by the event is not
    // compared. A Leave with nothing open is counted and ignored.
    void leave(OTF2_TimeStamp time, OTF2_AttributeList* attrs, OTF2_RegionRef) {
        const int64_t t = at(time);
        if (stack.empty()) {
            drop("Leave");
            return;
        }
        Open o = std::move(stack.back());
        stack.pop_back();
        // Enter and Leave of an unrepresented region count under the same name, so one visit adds
        // 2 to it.
        if (o.kind == kNoKind) {
            const Region* r = d->region(o.region);
            drop(r ? "region " + r->name : std::string("Leave"));
            return;
        }
        int64_t end = t;
        bool unfinished = false;
        int64_t recorded;
        // A call that never finished in the original trace carries its recorded end here. That
        // value is already in the trace's time and is stored without conversion, and the
        // unfinished bit is put back into the kind.
        if (attrs && d->aUnfinished != OTF2_UNDEFINED_ATTRIBUTE && OTF2_AttributeList_GetNumberOfElements(attrs) &&
            OTF2_AttributeList_GetInt64(attrs, d->aUnfinished, &recorded) == OTF2_SUCCESS) {
            end = recorded;
            unfinished = true;
        }
        // A wait that completed several requests has several records; they all get the same end.
        o.records.forEach([&](size_t& rec) {
            store64(record(rec) + call::END, end);
            if (unfinished) store32(record(rec) + call::KIND, load32(record(rec) + call::KIND) | KIND_UNFINISHED_BIT);
        });
        if ((o.kind & KIND_COMM_BIT) && !o.commDone) noCommEvent(o);
    }

    // A communicator call without CommCreate or CommDestroy: a tracer that writes none creates
    // the communicators in the order of their definitions, so the call takes the next one that
    // holds this rank; in archives that do write them (ours), the call created nothing.
    void noCommEvent(const Open& o) {
        const size_t rec = o.records.front();
        // Guessing is for foreign archives only, and only as long as this location has shown no
        // communicator event. Freeing a communicator creates nothing and goes straight to the
        // short record.
        if (o.kind != K_COMM_FREE && !d->ownDatabase && !commEventsSeen) {
            // For rank 2 and communicators 1003 {0, 1}, 1004 {2, 3} and 1005 {2, 3}, the first
            // call takes 1004 and the second 1005: 1003 does not hold the rank, and 1004 is in
            // created by then. If none is left, the call is recorded as one that created nothing.
            for (const auto& [ref, c] : d->comms) {
                if (c.id == COMM_WORLD_ID || c.id == COMM_SELF_ID) continue;
                if (std::find(c.members.begin(), c.members.end(), rank) == c.members.end()) continue;
                if (std::find(created.begin(), created.end(), c.id) != created.end()) continue;
                createComm(rec, ref);
                return;
            }
        }
        if (o.kind == K_HEADER) {
            attachMembers(rec, 0, {});  // a short record of this kind would be a header
            return;
        }
        shorten(rec);
    }
    // Set by commEvent() even when the event itself is dropped, since it shows that the tracer
    // writes such events.
    bool commEventsSeen = false;

    // Puts the message into the record of the innermost call. Fields that came with the Enter are
    // kept, as they are the original ones. Without a represented call around it the event is only
    // counted, under the given name.
    void p2p(const char* event, uint32_t peer, OTF2_CommRef comm, uint32_t tag, uint64_t length) {
        Open* o = innermost();
        if (!o) {
            drop(event);
            return;
        }
        if (!o->fixedFields)
            setFields(o->records.back(), static_cast<uint32_t>(length), static_cast<int32_t>(tag),
                      static_cast<int32_t>(peer), commId(comm));
    }
    // The message is remembered under its request even if the event had no call to go to, because
    // the completing wait may be represented and takes its fields from there.
    void isend(uint32_t peer, OTF2_CommRef comm, uint32_t tag, uint64_t length, uint64_t request) {
        p2p("MpiIsend", peer, comm, tag, length);
        requests[request] = Request{SIZE_MAX, static_cast<uint32_t>(length), commId(comm), static_cast<int32_t>(tag),
                                    static_cast<int32_t>(peer), true};
    }
    // The message is unknown until completion, so only the place of the record is kept. fixed is
    // copied now because the call will have left the stack when the completion arrives.
    void irecvRequest(uint64_t request) {
        Open* o = innermost();
        if (!o) {
            drop("MpiIrecvRequest");
            return;
        }
        requests[request] = Request{o->records.back(), 0, 0, 0, 0, false, o->fixedFields};
    }
    // A completion inside a wait: the wait's record, or a further one with the same times when
    // the wait completes several requests.
    void complete(bool send, const Request* q, uint32_t peer, OTF2_CommRef comm, uint32_t tag, uint64_t length) {
        Open* o = innermost();
        // Only the low eleven bits are compared, so a wait whose kind carries higher bits is
        // accepted too. A completion in another call is counted as dropped.
        if (!o || (o->kind & 0x7FF) != K_WAIT) {
            drop(send ? "MpiIsendComplete" : "MpiIrecv");
            return;
        }
        size_t rec = o->records.back();
        // The first completion uses the record made by the Enter, each further one appends its
        // own: a wait for three requests ends up with three records of the same location, start
        // and end. The values are read from the first record before appendCall() grows out; the
        // pointer first must not be used after that.
        if (o->completion) {
            const char* first = record(o->records.front());
            rec = appendCall(K_WAIT, load32(first + call::LOCATION), load64(first + call::START));
            o->records.push_back(rec);
        }
        o->completion = true;
        char* p = record(rec);
        store32(p + call::KIND, send ? K_WAIT_ISEND : K_WAIT_IRECV);
        // Fields from the Enter describe the first record only; records appended for further
        // completions take theirs from the completion.
        if (o->fixedFields && o->records.size() == 1) return;
        if (send) {
            // A send's completion names just the request, so the fields come from its start. If
            // that was never seen, they are left as they are.
            if (q && q->known) setFields(rec, q->size, q->tag, q->peer, q->comm);
        } else {
            setFields(rec, static_cast<uint32_t>(length), static_cast<int32_t>(tag), static_cast<int32_t>(peer),
                      commId(comm));
        }
    }

    // The larger of the two volumes becomes the size: 400 bytes sent and 100 received are stored
    // as 400. The root goes into the peer field, and the tag is 0.
    void collectiveEnd(OTF2_CommRef comm, uint32_t root, uint64_t sent, uint64_t received) {
        Open* o = innermost();
        if (!o) {
            drop("MpiCollectiveEnd");
            return;
        }
        if (!o->fixedFields)
            setFields(o->records.back(), static_cast<uint32_t>(std::max(sent, received)), 0, static_cast<int32_t>(root),
                      commId(comm));
    }

    void commEvent(bool create, OTF2_CommRef comm) {
        commEventsSeen = true;
        Open* o = innermost();
        // The event must fit the call: creation inside MPI_Comm_free and destruction inside any
        // other communicator call are dropped, and so is a second event in one call, since a
        // record has room for one member list.
        if (!o || !(o->kind & KIND_COMM_BIT) || o->commDone || (o->kind == K_COMM_FREE) == create) {
            drop(create ? "CommCreate" : "CommDestroy");
            return;
        }
        o->commDone = true;
        if (create) {
            createComm(o->records.back(), comm);
            return;
        }
        // A full record of MPI_Comm_free carries a member list too: as long as its size field
        // says (the freed communicator's members, unless the call came with its own size).
        const size_t rec = o->records.back();
        auto it = d->comms.find(comm);
        std::vector<uint32_t> members;
        if (it != d->comms.end()) members = it->second.members;
        // The size in the record is read before attachMembers() overwrites it with the length of
        // the list. With 4 known members, a size of 2 cuts the list, 5 adds one zero, and 1000000
        // is held to 4 + 1024 = 1028, so a size word alone cannot demand much memory.
        if (o->fixedFields) members.resize(std::min<size_t>(load32(record(rec) + call::SIZE), members.size() + 1024), 0);
        attachMembers(rec, commId(comm), members);
    }

    // Writes one counter record per integer value. The location is that of the innermost
    // represented call, 0 if there is none, unless the event carries its own location word.
    void metric(OTF2_AttributeList* attrs, uint8_t count, const OTF2_Type* types, const OTF2_MetricValue* values) {
        uint32_t location = 0;  // that of the innermost open call
        for (auto it = stack.rbegin(); it != stack.rend(); ++it)
            if (it->kind != kNoKind && it->kind != K_SECTION) {
                location = load32(record(it->records.front()) + call::LOCATION);
                break;
            }
        uint32_t raw;
        if (attrs && d->aLocation != OTF2_UNDEFINED_ATTRIBUTE && OTF2_AttributeList_GetNumberOfElements(attrs) &&
            OTF2_AttributeList_GetUint32(attrs, d->aLocation, &raw) == OTF2_SUCCESS)
            location = raw;
        for (uint8_t i = 0; i < count; ++i) {
            uint32_t v;
            // Counter records hold 32 bits, so the low half of the value is kept. Floating point
            // values have no record form and are counted one by one.
            if (types[i] == OTF2_TYPE_UINT64)
                v = static_cast<uint32_t>(values[i].unsigned_int);
            else if (types[i] == OTF2_TYPE_INT64)
                v = static_cast<uint32_t>(values[i].signed_int);
            else {
                drop("Metric (floating point)");
                continue;
            }
            const size_t at = out.size();
            out.resize(at + COUNTER_BYTES);
            store32(record(at), REC_COUNTER);
            store32(record(at) + counter::COUNT, v);
            store32(record(at) + counter::LOCATION, location);
        }
    }

    // Enters without a Leave: calls that never completed, ending at the location's last time.
    void finish() {
        while (!stack.empty()) {
            Open o = std::move(stack.back());
            stack.pop_back();
            o.records.forEach([&](size_t& rec) {
                char* p = record(rec);
                store32(p + call::KIND, load32(p + call::KIND) | KIND_UNFINISHED_BIT);
                // The last event may be earlier than the start if the time stamps run backwards;
                // the larger value keeps the end from lying before the start.
                store64(p + call::END, std::max(lastTime, load64(p + call::START)));
            });
            // Calls are closed from the innermost outwards. The insert or cut made here can move
            // records of calls still on the stack, whose offsets are corrected in the process.
            if (o.kind != kNoKind && (o.kind & KIND_COMM_BIT) && !o.commDone) noCommEvent(o);
        }
    }
};

#define WORK(u) (*static_cast<LocationWork*>(u))

// The callbacks only unpack the event for the LocationWork behind the user pointer. enter() and
// leave() take the time themselves; the others call at() first, even when the event is then
// dropped.
OTF2_CallbackCode evEnter(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList* a,
                          OTF2_RegionRef r) {
    WORK(u).enter(t, a, r);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evLeave(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList* a,
                          OTF2_RegionRef r) {
    WORK(u).leave(t, a, r);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evSend(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*, uint32_t peer,
                         OTF2_CommRef comm, uint32_t tag, uint64_t length) {
    WORK(u).at(t);
    WORK(u).p2p("MpiSend", peer, comm, tag, length);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evRecv(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*, uint32_t peer,
                         OTF2_CommRef comm, uint32_t tag, uint64_t length) {
    WORK(u).at(t);
    WORK(u).p2p("MpiRecv", peer, comm, tag, length);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evIsend(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*, uint32_t peer,
                          OTF2_CommRef comm, uint32_t tag, uint64_t length, uint64_t request) {
    WORK(u).at(t);
    WORK(u).isend(peer, comm, tag, length, request);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evIsendComplete(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*,
                                  uint64_t request) {
    LocationWork& w = WORK(u);
    w.at(t);
    auto it = w.requests.find(request);
    // complete() gets a pointer into the requests map, so the entry is erased only afterwards. An
    // unknown request still marks the wait as one for a send.
    w.complete(true, it == w.requests.end() ? nullptr : &it->second, 0, 0, 0, 0);
    if (it != w.requests.end()) w.requests.erase(it);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evIrecvRequest(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*,
                                 uint64_t request) {
    WORK(u).at(t);
    WORK(u).irecvRequest(request);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evIrecv(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*, uint32_t peer,
                          OTF2_CommRef comm, uint32_t tag, uint64_t length, uint64_t request) {
    LocationWork& w = WORK(u);
    w.at(t);
    auto it = w.requests.find(request);
    // The MPI_Irecv record learns its message from the completion, unless it came with its fields.
    if (it != w.requests.end()) {
        if (it->second.record != SIZE_MAX && !it->second.fixed) {
            w.setFields(it->second.record, static_cast<uint32_t>(length), static_cast<int32_t>(tag),
                        static_cast<int32_t>(peer), w.commId(comm));
        }
        // Erased in either case, so that a later operation with the same request number starts
        // afresh. The wait's own record is handled separately by complete(), which needs no
        // request since this event carries the message.
        w.requests.erase(it);
    }
    w.complete(false, nullptr, peer, comm, tag, length);
    return OTF2_CALLBACK_SUCCESS;
}
// The fields of a collective come with its end; the begin matters only for the time and for the
// count of dropped events.
OTF2_CallbackCode evCollBegin(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*) {
    WORK(u).at(t);
    if (!WORK(u).innermost()) WORK(u).drop("MpiCollectiveBegin");
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evCollEnd(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*,
                            OTF2_CollectiveOp, OTF2_CommRef comm, uint32_t root, uint64_t sent, uint64_t received) {
    WORK(u).at(t);
    WORK(u).collectiveEnd(comm, root, sent, received);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evMetric(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList* a,
                           OTF2_MetricRef, uint8_t n, const OTF2_Type* types, const OTF2_MetricValue* values) {
    WORK(u).at(t);
    WORK(u).metric(a, n, types, values);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evCommCreate(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*,
                               OTF2_CommRef comm) {
    WORK(u).at(t);
    WORK(u).commEvent(true, comm);
    return OTF2_CALLBACK_SUCCESS;
}
OTF2_CallbackCode evCommDestroy(OTF2_LocationRef, OTF2_TimeStamp t, uint64_t, void* u, OTF2_AttributeList*,
                                OTF2_CommRef comm) {
    WORK(u).at(t);
    WORK(u).commEvent(false, comm);
    return OTF2_CALLBACK_SUCCESS;
}

#undef WORK

// One table serves the readers of all locations; the caller deletes it after the last one. Event
// types without a callback here show up as "other event records", and a callback added here has to
// call at() to be left out of that count.
OTF2_EvtReaderCallbacks* eventCallbacks() {
    OTF2_EvtReaderCallbacks* cb = OTF2_EvtReaderCallbacks_New();
    if (!cb) throw std::bad_alloc();
    OTF2_EvtReaderCallbacks_SetEnterCallback(cb, evEnter);
    OTF2_EvtReaderCallbacks_SetLeaveCallback(cb, evLeave);
    OTF2_EvtReaderCallbacks_SetMpiSendCallback(cb, evSend);
    OTF2_EvtReaderCallbacks_SetMpiRecvCallback(cb, evRecv);
    OTF2_EvtReaderCallbacks_SetMpiIsendCallback(cb, evIsend);
    OTF2_EvtReaderCallbacks_SetMpiIsendCompleteCallback(cb, evIsendComplete);
    OTF2_EvtReaderCallbacks_SetMpiIrecvRequestCallback(cb, evIrecvRequest);
    OTF2_EvtReaderCallbacks_SetMpiIrecvCallback(cb, evIrecv);
    OTF2_EvtReaderCallbacks_SetMpiCollectiveBeginCallback(cb, evCollBegin);
    OTF2_EvtReaderCallbacks_SetMpiCollectiveEndCallback(cb, evCollEnd);
    OTF2_EvtReaderCallbacks_SetMetricCallback(cb, evMetric);
    OTF2_EvtReaderCallbacks_SetCommCreateCallback(cb, evCommCreate);
    OTF2_EvtReaderCallbacks_SetCommDestroyCallback(cb, evCommDestroy);
    return cb;
}

// Follows symbolic links, so a link to a regular file is accepted, a folder is not.
bool isRegularFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Closes the reader on every way out, exceptions included. It must not be copied, or the reader
// would be closed twice.
struct ReaderHandle {
    OTF2_Reader* reader = nullptr;
    ~ReaderHandle() {
        if (reader) OTF2_Reader_Close(reader);
    }
};

// Silences the library before its first use, so that a failure prints one line only. On failure
// after the open the handle still owns the reader and closes it.
int openReader(const std::string& anchor, ReaderHandle& h) {
    silenceLibrary();
    if (!isRegularFile(anchor)) {
        std::fprintf(stderr, "OTF2 import: %s is not an OTF2 anchor file\n", anchor.c_str());
        return 0;
    }
    h.reader = OTF2_Reader_Open(anchor.c_str());
    if (!h.reader) {
        std::fprintf(stderr, "OTF2 import: cannot open the archive %s\n", anchor.c_str());
        return 0;
    }
    // A single process reads the archive, so the collective operations are serial ones; the
    // locking callbacks are needed because several threads use the reader at once.
    OTF2_ErrorCode e = OTF2_Reader_SetSerialCollectiveCallbacks(h.reader);
    if (e == OTF2_SUCCESS) e = OTF2_Pthread_Reader_SetLockingCallbacks(h.reader, nullptr);
    if (e != OTF2_SUCCESS) {
        fail(anchor, "cannot open the archive", e);
        return 0;
    }
    return 1;
}

// The whole import: definitions, then the locations in parallel, then the checks and the merge in
// process order. Failures return 0 after a message, before out is touched; running out of memory
// is left to importOtf2().
int importOrThrow(const std::string& anchor, Otf2ImportResult& out, unsigned threads) {
    ReaderHandle h;
    if (!openReader(anchor, h)) return 0;
    OTF2_Reader* reader = h.reader;
    Definitions d;
    if (!readDefinitions(reader, anchor, d)) return 0;

    // Locations have to be selected before the files are opened below. Those that became no
    // process are not selected, and their events are never read.
    for (const auto& p : d.processes) OTF2_Reader_SelectLocation(reader, p.location);
    OTF2_ErrorCode e = OTF2_SUCCESS;
    if (!d.processes.empty()) {
        e = OTF2_Reader_OpenDefFiles(reader);
        if (e == OTF2_SUCCESS) e = OTF2_Reader_OpenEvtFiles(reader);
        if (e != OTF2_SUCCESS) {
            fail(anchor, "cannot open the event files of", e);
            return 0;
        }
    }

    const size_t n = d.processes.size();
    std::vector<LocationWork> work(n);
    // One slot per process, so workers write without a lock; the slots are looked at after all
    // have finished.
    std::vector<OTF2_ErrorCode> errors(n, OTF2_SUCCESS);
    std::mutex handles;  // getting and closing the readers of one archive, one at a time
    OTF2_EvtReaderCallbacks* cb = eventCallbacks();
    const unsigned cores = threads ? threads : availableCores();
    // Cuts off the five characters of ".otf2": "run/traces.otf2" keeps its event files in
    // "run/traces/".
    const std::string base = anchor.substr(0, anchor.size() - 5) + "/";  // the archive's folder
    const bool ok = parallelFor(n, cores, [&](size_t i) {
        LocationWork& w = work[i];
        w.d = &d;
        w.rank = d.processes[i].rank;
        const OTF2_LocationRef loc = d.processes[i].location;
        // Room for the records at once: a call takes two events or more and a record of 44
        // bytes; the count is the definitions' word, so no more than the event file can hold.
        struct stat st {};
        const std::string file = base + std::to_string(loc) + ".evt";
        const bool plainFile = ::stat(file.c_str(), &st) == 0;
        const uint64_t fileBytes = plainFile ? static_cast<uint64_t>(st.st_size) : 0;
        // Half of 44 is 22 bytes per event, rounded up to 24. The cap on the event count keeps the
        // product inside 64 bits. For a billion claimed events in a file of 10000 bytes, the
        // second limit decides: 160000 + 65536 = 225536 bytes. This is a reservation only, out
        // still grows when needed.
        w.out.reserve(SHORT_BYTES + std::min(std::min<uint64_t>(d.processes[i].events, uint64_t{1} << 36) * 24,
                                             fileBytes * 16 + (uint64_t{1} << 16)));
        // Archives whose events are not in plain files (other substrates): by their event count.
        const uint64_t claimed = std::min<uint64_t>(d.processes[i].events, uint64_t{1} << 36);  // the definitions' word
        // Sixty-four times the size of the event file plus 1 MiB: a file of 10000 bytes allows
        // 640000 + 1048576 = 1688576 bytes of member lists. Without a plain file each claimed
        // event counts as 16 bytes.
        w.memberBudget = (plainFile ? fileBytes : claimed * 16) * 64 + (uint64_t{1} << 20);
        // The piece starts with its header, a short record of kind K_HEADER with the rank and
        // node, before any event is read. Calls therefore never have offset 0.
        w.out.resize(SHORT_BYTES);
        std::memset(w.out.data(), 0, SHORT_BYTES);
        store32(w.out.data(), REC_SHORT);
        store32(w.out.data() + header::RANK, w.rank);
        store32(w.out.data() + header::KIND, K_HEADER);
        store32(w.out.data() + header::NODE, d.processes[i].node);
        OTF2_DefReader* defs;
        OTF2_EvtReader* events;
        // Local definitions hold the mappings of the location's references. Reading a file
        // costs the library about a millisecond even when it holds nothing but its 20-byte
        // header (as in archives written by trace-convert): those are left alone.
        const std::string localDefs = base + std::to_string(loc) + ".def";
        defs = nullptr;
        if (::stat(localDefs.c_str(), &st) != 0 || st.st_size > kEmptyLocalDefinitions) {  // or not a plain file
            std::lock_guard<std::mutex> hold(handles);
            defs = OTF2_Reader_GetDefReader(reader, loc);
        }
        // Read before the events, which need the mappings. The lock covers getting and closing the
        // reader only, so the reading itself runs in parallel.
        if (defs) {
            uint64_t read = 0;
            OTF2_Reader_ReadAllLocalDefinitions(reader, defs, &read);
            std::lock_guard<std::mutex> hold(handles);
            OTF2_Reader_CloseDefReader(reader, defs);
        }
        {
            std::lock_guard<std::mutex> hold(handles);
            events = OTF2_Reader_GetEvtReader(reader, loc);
        }
        if (!events) {
            errors[i] = OTF2_ERROR_FILE_CAN_NOT_OPEN;
            return;
        }
        OTF2_ErrorCode r = OTF2_Reader_RegisterEvtCallbacks(reader, events, cb, &w);
        uint64_t read = 0;
        if (r == OTF2_SUCCESS) r = OTF2_Reader_ReadAllLocalEvents(reader, events, &read);
        errors[i] = r;
        {
            std::lock_guard<std::mutex> hold(handles);
            OTF2_Reader_CloseEvtReader(reader, events);
        }
        // Runs after the last event, when lastTime is final, to end the calls still open.
        w.finish();
        // With 100 events read and 97 seen by callbacks, 3 were of types that have none.
        if (read > w.handled) w.dropped["other event records"] += read - w.handled;
    });
    // The workers are done, so the shared table and the files can go. This comes before the error
    // checks, so that their returns leave nothing open.
    OTF2_EvtReaderCallbacks_Delete(cb);
    if (!d.processes.empty()) {
        OTF2_Reader_CloseEvtFiles(reader);
        OTF2_Reader_CloseDefFiles(reader);
    }
    if (!ok) throw std::bad_alloc();
    // Reports the first failing process in process order, whichever worker failed first, and
    // rejects the archive as a whole.
    for (size_t i = 0; i < n; ++i) {
        if (work[i].overBudget && errors[i] == OTF2_SUCCESS) {
            std::fprintf(stderr, "OTF2 import: the communicators of rank %u in %s have more members than its events hold\n",
                         d.processes[i].rank, anchor.c_str());
            return 0;
        }
        if (errors[i] != OTF2_SUCCESS) {
            std::fprintf(stderr, "OTF2 import: cannot read the events of rank %u in %s: %s\n", d.processes[i].rank,
                         anchor.c_str(), OTF2_Error_GetDescription(errors[i]));
            return 0;
        }
    }

    std::map<std::string, uint64_t> dropped;
    // Threads and other locations that are not a process's: their events, as their definitions count them.
    for (const Location& l : d.locations)
        if (!d.processOf.count(l.ref) && l.events) dropped["events of other locations"] += l.events;
    // Pieces follow the order of d.processes, which need not be the order of the ranks; each
    // header holds its own rank. The records are moved, not copied.
    out.pieces.clear();
    out.pieces.reserve(n);
    for (LocationWork& w : work) {
        out.pieces.push_back(std::move(w.out));
        for (const auto& [what, count] : w.dropped) dropped[what] += count;
    }
    out.database = d.database;
    out.hasDatabase = !d.noDatabase;
    out.notRepresented = 0;
    for (const auto& [what, count] : dropped) out.notRepresented += count;
    // Distinct names, each unrepresented region being one of its own; the same name in several
    // processes counts once.
    out.notRepresentedKinds = static_cast<uint32_t>(dropped.size());
    if (out.notRepresented)
        std::fprintf(stderr, "OTF2 import: %llu events of %u kinds not represented\n",
                     static_cast<unsigned long long>(out.notRepresented), out.notRepresentedKinds);
    return 1;
}

}  // namespace

bool haveOtf2() { return true; }

int importOtf2(const std::string& anchor, Otf2ImportResult& out, unsigned threads) {
    try {
        return importOrThrow(anchor, out, threads);
    } catch (const std::bad_alloc&) {
        // The merge may have been under way, so the result is emptied and the caller sees no
        // half-filled one.
        out = Otf2ImportResult{};
        std::fprintf(stderr, "Error: memory allocation error\n");
        return 0;
    }
}

// Reads the definitions only, no events, so it is cheap next to an import. Returns 0 with database
// unchanged if the archive cannot be read or was written from a trace without a database.
int otf2Database(const std::string& anchor, std::string& database) {
    try {
        ReaderHandle h;
        if (!openReader(anchor, h)) return 0;
        Definitions d;
        if (!readDefinitions(h.reader, anchor, d) || d.noDatabase) return 0;
        database = std::move(d.database);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

}  // namespace vsk

#else  // no OTF2 library in this build

namespace vsk {

bool haveOtf2() { return false; }

// Always fails with a message, so callers need no conditional code of their own; haveOtf2() lets
// them ask beforehand.
int importOtf2(const std::string& anchor, Otf2ImportResult&, unsigned) {
    std::fprintf(stderr, "OTF2 import: %s: this build reads no OTF2 archives\n", anchor.c_str());
    return 0;
}

int otf2Database(const std::string&, std::string&) { return 0; }

}  // namespace vsk

#endif

namespace vsk {

// Goes by the name alone and does not look at the file. The size test refuses a bare ".otf2",
// which would leave no name for the archive's folder.
bool isOtf2Name(const std::string& name) { return name.size() > 5 && name.ends_with(".otf2"); }

}  // namespace vsk
