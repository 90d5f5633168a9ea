// The MPI calls that libvsktrace records. Each wrapper records the call and forwards it to the
// library's PMPI_ entry point; before MPI_Init and after MPI_Finalize they only forward.
#include <mpi.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "Merge.h"
#include "Recorder.h"
#include "Tracing.h"
#define VSKTRACE_BUILDING
#include "vsktrace.h"

using namespace vsktrace;
using namespace vsk;

namespace {

struct CommInfo {
    uint32_t id = 0;
    int myRank = 0;
    std::vector<uint32_t> members;  // world ranks; for an intercommunicator those of the remote group
    bool inter = false;
};

struct ReqInfo {
    uint32_t kind = 0;  // K_ISEND, K_IRECV or a non-blocking collective
    Msg m;
    uint64_t recordAt = 0;              // the MPI_Irecv record, completed with the status
    MPI_Comm viaWorld = MPI_COMM_NULL;  // communicator unknown: peers translated to world ranks
};

Recorder rec;
std::atomic<bool> tracing{false};
// Several threads may make MPI calls at once (MPI_THREAD_MULTIPLE granted): the shared tables
// take locks. Below that level no lock is taken.
bool locking = false;
VSK_TLS int depth = 0;  // wrappers running in this thread: an MPI call made from inside the library is not recorded

// True when this call is to be recorded.
inline bool on() { return tracing.load(std::memory_order_relaxed) && depth == 0; }
struct Nest {
    Nest() { ++depth; }
    ~Nest() { --depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
};
int worldRank = 0;
int worldSize = 1;
std::string outBase;
MPI_Group worldGroup = MPI_GROUP_NULL;
// Several application contexts (MPMD): some ranks may not load the tracer, so it adds no
// collective over MPI_COMM_WORLD or over any communicator, and the trace is merged after
// MPI_Finalize by the lowest traced rank from the markers that the traced ranks leave.
bool mpmd = false;
std::string jobId;
uint32_t nextCommId = 100;
std::mutex commIdLock;  // nextCommId
// Communicators created under the tracer. Under MPI_THREAD_MULTIPLE lookups take the shared
// lock, or hit the calling thread's small cache, which every removal empties.
std::unordered_map<MPI_Comm, CommInfo> comms;
std::shared_mutex commsLock;
std::atomic<uint64_t> commsRemoved{0};
struct CommCache {
    uint64_t version;
    MPI_Comm comm[4];
    const CommInfo* info[4];
    unsigned next;
};
VSK_TLS CommCache commCache;

// The open requests of one thread by handle. A library may hand out one handle value for several
// requests (Open MPI does for small sends that complete at once and for MPI_PROC_NULL): the
// requests of one handle are completed first in, first out; all but the oldest wait in `later`.
struct RequestShard {
    SpinLock lock;  // against another thread completing a request of this one (MPI_THREAD_MULTIPLE)
    std::unordered_map<MPI_Request, ReqInfo> first;
    // Queues stay once made (a shared handle value is used again and again), `queued` counts their entries.
    std::unordered_map<MPI_Request, std::deque<ReqInfo>> later;
    size_t queued = 0;
    // The calling thread's working room: a copy of the request array of a wait or test call, its
    // statuses where the program passes none, a request found in another thread's shard.
    std::vector<MPI_Request> savedReqs;
    std::vector<MPI_Status> localStatuses;
    ReqInfo peeked;
    void add(MPI_Request h, const ReqInfo& r) {
        auto [it, fresh] = first.try_emplace(h, r);
        if (!fresh) {
            later[h].push_back(r);
            ++queued;
        }
    }
    const ReqInfo* peek(MPI_Request h) const {
        auto it = first.find(h);
        return it == first.end() ? nullptr : &it->second;
    }
    // Removes the oldest request of h into out; false when h is not known.
    bool take(MPI_Request h, ReqInfo& out) {
        auto it = first.find(h);
        if (it == first.end()) return false;
        out = it->second;
        if (queued > 0) {
            auto more = later.find(h);
            if (more != later.end() && !more->second.empty()) {
                it->second = more->second.front();
                more->second.pop_front();
                --queued;
                return true;
            }
        }
        first.erase(it);
        return true;
    }
};

// The open requests of all threads: each thread adds to its own shard and looks there first, so
// that requests of different threads sharing a handle value are not mixed up; a request completed
// by another thread than the one that posted it is found in the other shards.
class RequestTable {
public:
    void add(MPI_Request h, const ReqInfo& r) {
        RequestShard& s = own();
        MaybeLock g(s.lock, locking);
        s.add(h, r);
    }
    // The oldest request of h, or null when h is not known.
    const ReqInfo* peek(MPI_Request h) {
        RequestShard& s = own();
        {
            MaybeLock g(s.lock, locking);
            if (const ReqInfo* r = s.peek(h)) return r;
        }
        return forOthers(&s, [&](RequestShard& o) {
            const ReqInfo* r = o.peek(h);
            if (r) s.peeked = *r;
            return r != nullptr;
        })
                   ? &s.peeked
                   : nullptr;
    }
    // Removes the oldest request of h into out; false when h is not known.
    bool take(MPI_Request h, ReqInfo& out) {
        RequestShard& s = own();
        {
            MaybeLock g(s.lock, locking);
            if (s.take(h, out)) return true;
        }
        return forOthers(&s, [&](RequestShard& o) { return o.take(h, out); });
    }
    RequestShard& own();
    // Gives the shard of an ending thread, with its open requests, to the next new thread.
    void release(RequestShard* s) {
        std::lock_guard<std::mutex> g(listLock_);
        idle_.push_back(s);
    }

private:
    template <class F>
    bool forOthers(RequestShard* mine, F f) {
        std::lock_guard<std::mutex> list(listLock_);
        for (auto& o : shards_) {
            if (o.get() == mine) continue;
            MaybeLock g(o->lock, locking);
            if (f(*o)) return true;
        }
        return false;
    }
    std::mutex listLock_;
    std::vector<std::unique_ptr<RequestShard>> shards_;
    std::vector<RequestShard*> idle_;
};
RequestTable requests;
VSK_TLS RequestShard* ownShard = nullptr;
struct ShardHold {
    RequestShard* s = nullptr;
    ShardHold() = default;
    ShardHold(const ShardHold&) = delete;
    ShardHold& operator=(const ShardHold&) = delete;
    ~ShardHold() {
        ownShard = nullptr;
        if (s) requests.release(s);
    }
};
thread_local ShardHold shardHold;

RequestShard& RequestTable::own() {
    if (ownShard) return *ownShard;
    std::lock_guard<std::mutex> g(listLock_);
    if (!idle_.empty()) {
        ownShard = idle_.back();
        idle_.pop_back();
    } else {
        shards_.push_back(std::make_unique<RequestShard>());
        ownShard = shards_.back().get();
        ownShard->first.reserve(1024);
    }
    shardHold.s = ownShard;
    return *ownShard;
}

// The calling thread's copy of the request array of its wait or test call.
inline std::vector<MPI_Request>& savedRequests() { return requests.own().savedReqs; }

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGTERM, SIGINT};
struct sigaction oldActions[NSIG];

uint32_t bytes(MPI_Datatype t, int count) {
    int s = 0;
    if (t == MPI_DATATYPE_NULL || PMPI_Type_size(t, &s) != MPI_SUCCESS) return 0;
    return uint32_t(int64_t(s) * count);
}

const CommInfo* known(MPI_Comm c) {
    if (!locking) {
        auto it = comms.find(c);
        return it == comms.end() ? nullptr : &it->second;
    }
    // Entries stay where they are until removed, and every removal empties the caches.
    CommCache& k = commCache;
    const uint64_t v = commsRemoved.load(std::memory_order_acquire);
    if (k.version != v) k = CommCache{v, {}, {}, 0};
    for (int i = 0; i < 4; ++i)
        if (k.info[i] && k.comm[i] == c) return k.info[i];
    std::shared_lock<std::shared_mutex> g(commsLock);
    auto it = comms.find(c);
    if (it == comms.end()) return nullptr;
    const unsigned slot = k.next++ % 4;
    k.comm[slot] = c;
    k.info[slot] = &it->second;
    return &it->second;
}

// The id of a communicator created under the tracer, or of the world communicator. MPI_COMM_SELF
// counts as unknown: the analyser maps rank 0 of the self communicator to world rank 0, so
// point-to-point calls on it are written on the world communicator with the own world rank, and
// collectives on it, which move no data between processes, are not recorded.
bool commId(MPI_Comm c, uint32_t& id, int& myRank) {
    if (c == MPI_COMM_WORLD) {
        id = COMM_WORLD_ID;
        myRank = worldRank;
        return true;
    }
    const CommInfo* info = known(c);
    if (!info) return false;
    id = info->id;
    myRank = info->myRank;
    return true;
}

MPI_Group peerGroup(MPI_Comm c) {
    int inter = 0;
    PMPI_Comm_test_inter(c, &inter);
    MPI_Group g = MPI_GROUP_NULL;
    if (inter)
        PMPI_Comm_remote_group(c, &g);
    else
        PMPI_Comm_group(c, &g);
    return g;
}

int toWorld(MPI_Comm c, int r) {
    if (r < 0 || c == MPI_COMM_NULL) return r;
    MPI_Group g = peerGroup(c);
    int w = r;
    PMPI_Group_translate_ranks(g, 1, &r, worldGroup, &w);
    PMPI_Group_free(&g);
    return w == MPI_UNDEFINED ? r : w;
}

std::vector<uint32_t> worldRanksOf(MPI_Group g);

std::vector<uint32_t> membersOf(MPI_Comm c) {
    MPI_Group g = peerGroup(c);
    std::vector<uint32_t> m = worldRanksOf(g);
    PMPI_Group_free(&g);
    return m;
}

// Message fields of a point-to-point call. On a communicator that the tracer did not see created,
// the peer is given as a world rank on the world communicator, so that the pairing still holds.
Msg p2p(MPI_Comm c, int peer, int tag, uint32_t size, MPI_Comm& viaWorld) {
    Msg m;
    m.peer = peer;
    m.tag = tag;
    m.size = size;
    int myRank;
    viaWorld = MPI_COMM_NULL;
    if (!commId(c, m.comm, myRank)) {
        m.comm = COMM_WORLD_ID;
        m.peer = toWorld(c, peer);
        viaWorld = c;
    }
    return m;
}

// Source, tag and received size of a completed receive.
void fromStatus(Msg& m, const MPI_Status* st, MPI_Comm viaWorld) {
    m.peer = viaWorld != MPI_COMM_NULL ? toWorld(viaWorld, st->MPI_SOURCE) : st->MPI_SOURCE;
    m.tag = st->MPI_TAG;
    int n = 0;
    if (PMPI_Get_count(st, MPI_BYTE, &n) == MPI_SUCCESS && n != MPI_UNDEFINED) m.size = uint32_t(n);
}

// The element-wise maximum of v over all members of c (both groups of an intercommunicator).
void maxOver(MPI_Comm c, const unsigned* v, unsigned* out, int n) {
    int inter = 0;
    PMPI_Comm_test_inter(c, &inter);
    if (!inter) {
        PMPI_Allreduce(v, out, n, MPI_UNSIGNED, MPI_MAX, c);
        return;
    }
    // Over an intercommunicator a reduction yields the remote group's result; a second round
    // brings back the own group's maximum, so both groups end with the same value.
    unsigned remote[2] = {}, own[2] = {};
    PMPI_Allreduce(v, remote, n, MPI_UNSIGNED, MPI_MAX, c);
    PMPI_Allreduce(remote, own, n, MPI_UNSIGNED, MPI_MAX, c);
    for (int i = 0; i < n; ++i) out[i] = std::max(remote[i], own[i]);
}

// A communicator id that every member agrees on and that none of them has used yet: the largest
// of the members' next free ids. Where a member may create communicators on several threads at
// once (it says so in the same reduction), a second round checks that no member has given the id
// to another thread's communicator meanwhile, and the agreement is repeated above it if one has.
uint32_t agreeId(MPI_Comm c) {
    uint32_t mine;
    {
        MaybeLock g(commIdLock, locking);
        mine = nextCommId++;
    }
    for (;;) {
        const unsigned v[2] = {mine, locking ? 1u : 0u};
        unsigned a[2] = {};
        maxOver(c, v, a, 2);
        const uint32_t agreed = a[0];
        unsigned clash = 0;
        {
            MaybeLock g(commIdLock, locking);
            // Free here: this thread's own candidate, or above every id handed out so far.
            clash = agreed != mine && agreed < nextCommId;
            if (!clash) nextCommId = std::max(nextCommId, agreed + 1);
        }
        if (!a[1]) return agreed;
        unsigned anyClash = 0;
        maxOver(c, &clash, &anyClash, 1);
        if (!anyClash) return agreed;
        MaybeLock g(commIdLock, locking);
        mine = std::max(nextCommId, agreed + 1);
        nextCommId = mine + 1;
    }
}

// World ranks of the members of group g, in the group's order.
std::vector<uint32_t> worldRanksOf(MPI_Group g) {
    int n = 0;
    PMPI_Group_size(g, &n);
    std::vector<int> local(static_cast<size_t>(n)), world(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) local[size_t(i)] = i;
    PMPI_Group_translate_ranks(g, n, local.data(), worldGroup, world.data());
    return {world.begin(), world.end()};
}

// In a job whose ranks may not all be traced (MPMD) no reduction may be added: the id comes from
// the set of all ranks of the communicator (both groups of an intercommunicator) and the number of
// communicators over that set that this process created before, which every member counts alike
// because creating calls over one communicator are made in the same order by all its members.
std::unordered_map<uint32_t, uint32_t> createdOverSet;
uint32_t derivedId(MPI_Comm c) {
    std::vector<uint32_t> all = membersOf(c);
    int inter = 0;
    PMPI_Comm_test_inter(c, &inter);
    if (inter) {
        MPI_Group g = MPI_GROUP_NULL;
        PMPI_Comm_group(c, &g);
        std::vector<uint32_t> local = worldRanksOf(g);
        PMPI_Group_free(&g);
        all.insert(all.end(), local.begin(), local.end());
    }
    std::sort(all.begin(), all.end());
    uint32_t h = 2166136261u;  // FNV-1a over the sorted world ranks
    for (uint32_t v : all)
        for (int b = 0; b < 4; ++b) {
            h ^= (v >> (8 * b)) & 0xFF;
            h *= 16777619u;
        }
    uint32_t n;
    {
        MaybeLock g(commIdLock, locking);
        n = createdOverSet[h]++;
    }
    uint32_t id = h ^ (n * 0x9E3779B9u);
    if (id < 100) id += 100;  // clear of the world and self ids
    return id;
}

// Records a communicator-creating call that ran from t0, whose provisional record is at off.
void created(uint32_t kind, uint32_t loc, int64_t t0, size_t off, MPI_Comm newComm) {
    int64_t t1 = rec.now();
    rec.discard(off);
    if (newComm == MPI_COMM_NULL) {
        // This process is not a member: a short record creates no communicator.
        rec.writeShort(kind, loc, t0, t1);
        return;
    }
    CommInfo info;
    info.id = mpmd ? derivedId(newComm) : agreeId(newComm);
    PMPI_Comm_rank(newComm, &info.myRank);
    info.members = membersOf(newComm);
    int inter = 0;
    PMPI_Comm_test_inter(newComm, &inter);
    info.inter = inter != 0;
    rec.writeComm(kind, loc, t0, t1, info.id, info.members);
    std::unique_lock<std::shared_mutex> g(commsLock, std::defer_lock);
    if (locking) g.lock();
    comms[newComm] = std::move(info);
}

// The record a call writes while it waits for req, so that a crash shows what it waited for.
size_t beginWait(MPI_Request req, uint32_t loc, int64_t t0) {
    const ReqInfo* r = requests.peek(req);
    if (!r) return rec.beginShort(K_WAIT, loc, t0);
    return rec.beginFull(r->kind | KIND_WAIT_BIT, loc, t0, r->m);
}

// One completed request: "MPI_Wait for Isend/Irecv" with its message fields, or a plain MPI_Wait.
void completed(MPI_Request req, const MPI_Status* st, uint32_t loc, int64_t t0, int64_t t1) {
    ReqInfo r;
    if (!requests.take(req, r)) {
        rec.writeShort(K_WAIT, loc, t0, t1);
        return;
    }
    if (r.kind == K_IRECV) {
        // A cancelled receive received nothing: it keeps the posted source and tag, with 0 bytes.
        int cancelled = 0;
        PMPI_Test_cancelled(st, &cancelled);
        if (cancelled)
            r.m.size = 0;
        else
            fromStatus(r.m, st, r.viaWorld);
        rec.patch(r.recordAt, r.m);
        rec.writeFull(K_WAIT_IRECV, loc, t0, t1, r.m);
    } else {
        rec.writeFull(r.kind | KIND_WAIT_BIT, loc, t0, t1, r.m);  // an Isend's, or a collective's
    }
}

MPI_Status* statusesFor(MPI_Status* given, int n) {
    if (given != MPI_STATUSES_IGNORE) return given;
    std::vector<MPI_Status>& local = requests.own().localStatuses;
    if (local.size() < size_t(n)) local.resize(size_t(n));
    return local.data();
}

void saveRequests(int n, const MPI_Request* reqs) { savedRequests().assign(reqs, reqs + std::max(n, 0)); }

MPI_Request firstActive() {
    for (MPI_Request r : savedRequests())
        if (r != MPI_REQUEST_NULL) return r;
    return MPI_REQUEST_NULL;
}

// Writes the records of the completed entries of the saved requests; the first one spans the call.
void completedSome(int outcount, const int* indices, const MPI_Status* sts, uint32_t loc, int64_t t0, int64_t t1) {
    bool first = true;
    for (int k = 0; k < outcount; ++k) {
        int i = indices ? indices[k] : k;
        const std::vector<MPI_Request>& saved = savedRequests();
        if (i < 0 || size_t(i) >= saved.size() || saved[size_t(i)] == MPI_REQUEST_NULL) continue;
        completed(saved[size_t(i)], &sts[k], loc, first ? t0 : t1, t1);
        first = false;
    }
}

uint32_t nodeAddress() {
    uint32_t addr = htonl(INADDR_LOOPBACK);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addr;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        uint32_t v = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        if (v == htonl(INADDR_LOOPBACK)) continue;
        addr = v;
        break;
    }
    freeifaddrs(list);
    return addr;
}

std::string baseName() {
    const char* env = std::getenv("VSKTRACE_OUT");
    std::string b = env && *env ? env : program_invocation_short_name;
    if (b.size() > 4 && b.compare(b.size() - 4, 4, ".vsk") == 0) b.resize(b.size() - 4);
    return b;
}

void onSignal(int sig, siginfo_t* info, void*) {
    static std::atomic<bool> busy{false};
    if (!busy.exchange(true)) rec.emergencyFlush();
    // Hand the signal to whoever had it before (OpenMPI's handler or the default action).
    struct sigaction old = oldActions[sig];
    if (old.sa_handler == SIG_IGN && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE)) old.sa_handler = SIG_DFL;
    sigaction(sig, &old, nullptr);
    bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE) && info && info->si_code > 0;
    if (!fault) raise(sig);  // a fault repeats by itself when the handler returns
}

MPI_Errhandler fatalHandler = MPI_ERRHANDLER_NULL;

// Stands in for MPI_ERRORS_ARE_FATAL: writes the buffer with the failing call marked unfinished,
// then lets the library's own fatal handler report the error and end the job.
void onFatalError(MPI_Comm* c, int* code, ...) {
    if (tracing) {
        rec.emergencyFlush();
        tracing = false;
    }
    PMPI_Comm_set_errhandler(*c, MPI_ERRORS_ARE_FATAL);
    PMPI_Comm_call_errhandler(*c, *code);
    PMPI_Abort(*c, *code);  // not reached
}

// Puts onFatalError in place of MPI_ERRORS_ARE_FATAL on c.
void guardErrors(MPI_Comm c) {
    MPI_Errhandler e = MPI_ERRHANDLER_NULL;
    if (PMPI_Comm_get_errhandler(c, &e) != MPI_SUCCESS) return;
    if (e == MPI_ERRORS_ARE_FATAL) PMPI_Comm_set_errhandler(c, fatalHandler);
    PMPI_Errhandler_free(&e);
}

void onExit() {
    // The program ended without MPI_Finalize: keep what it recorded.
    if (tracing) rec.emergencyFlush();
}

// A whole number from lo to hi in the environment variable name: true with its value. A value
// that is not one is rejected with one line from rank 0, and the default is used.
bool setting(const char* name, long lo, long hi, const char* fallback, long& out) {
    const char* v = std::getenv(name);
    if (!v) return false;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (*v != 0 && end && *end == 0 && errno == 0 && n >= lo && n <= hi) {
        out = n;
        return true;
    }
    if (worldRank == 0)
        std::fprintf(stderr, "vsktrace: %s=%s is not a whole number from %ld to %ld; tracing with %s\n", name, v, lo,
                     hi, fallback);
    return false;
}

// True when the job has several application contexts: Open MPI says how many in OMPI_NUM_APP_CTX;
// elsewhere a rank outside the first context sees it in the MPI_APPNUM attribute.
bool severalContexts() {
    if (const char* n = std::getenv("OMPI_NUM_APP_CTX"); n && std::atoi(n) > 1) return true;
    int* appnum = nullptr;
    int flag = 0;
    PMPI_Comm_get_attr(MPI_COMM_WORLD, MPI_APPNUM, &appnum, &flag);
    return flag && appnum && *appnum > 0;
}

// A name of the job that all its ranks share, from the process manager.
std::string jobName() {
    for (const char* v : {"PMIX_NAMESPACE", "OMPI_MCA_ess_base_jobid", "PMI_KVSNAME", "SLURM_JOB_ID"})
        if (const char* j = std::getenv(v); j && *j) {
            std::string n = j;
            for (char& c : n)
                if (c == '/' || c == ' ') c = '_';
            return n;
        }
    return "job";
}

std::string dirOf(const std::string& base) {
    const size_t slash = base.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
}

// The marker of a traced rank of an MPMD job beside its parts: it holds the base of the rank's
// parts and gets the suffix ".done" once they are complete.
std::string markerPath(int rank, bool done) {
    return dirOf(outBase) + "/.vsktrace-" + jobId + "." + std::to_string(rank) + (done ? ".done" : "");
}

void writeMarker() {
    const size_t slash = outBase.rfind('/');
    const std::string name = (slash == std::string::npos ? outBase : outBase.substr(slash + 1)) + "\n";
    int fd = ::open(markerPath(worldRank, false).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, name.data(), name.size()) != ssize_t(name.size()))
        std::fprintf(stderr, "vsktrace: rank %d: cannot write %s: %s\n", worldRank, markerPath(worldRank, false).c_str(),
                     std::strerror(errno));
    if (fd >= 0) ::close(fd);
}

std::string fileText(const std::string& path);

// The traced ranks of this job that left markers, with whether their parts are complete.
std::vector<std::pair<int, bool>> tracedRanks() {
    std::vector<std::pair<int, bool>> ranks;
    const std::string prefix = ".vsktrace-" + jobId + ".";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dirOf(outBase), ec)) {
        const std::string n = e.path().filename().string();
        if (n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = n.substr(prefix.size());
        const bool done = rest.size() > 5 && rest.compare(rest.size() - 5, 5, ".done") == 0;
        if (done) rest.resize(rest.size() - 5);
        if (rest.empty() || rest.size() > 9 ||
            !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        ranks.emplace_back(std::stoi(rest), done);
    }
    std::sort(ranks.begin(), ranks.end());
    return ranks;
}

// After MPI_Finalize of an MPMD job, which every rank reaches only after every rank has entered
// it: the lowest traced rank waits until every traced rank's parts are complete and merges them
// under its own base (VSKTRACE_OUT, or the name of its program: the first traced application
// context). The other ranks leave it to that one.
void mergeJob() {
    std::vector<std::pair<int, bool>> ranks = tracedRanks();
    if (ranks.empty() || ranks.front().first != worldRank) return;
    const int64_t giveUp = Recorder::rawNow() + 60 * 1000000LL;
    while (!std::all_of(ranks.begin(), ranks.end(), [](const auto& r) { return r.second; }) &&
           Recorder::rawNow() < giveUp) {
        ::usleep(10000);
        ranks = tracedRanks();
    }
    std::vector<RankPart> parts;
    std::string missing;
    for (const auto& [r, done] : ranks) {
        if (!done) {
            missing += ' ';
            missing += std::to_string(r);
            continue;
        }
        std::string name = fileText(markerPath(r, true));
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        const std::string dir = dirOf(outBase);
        parts.push_back({r, name.empty() ? outBase : dir + "/" + name});
    }
    if (!missing.empty())
        std::fprintf(stderr, "vsktrace: ranks%s did not finish; the trace holds the others\n", missing.c_str());
    std::string err;
    if (mergeRanks(outBase, parts, true, err) < 0)
        std::fprintf(stderr, "vsktrace: %s; merge them with vsktrace-merge\n", err.c_str());
    for (const auto& [r, done] : ranks) std::remove(markerPath(r, done).c_str());
}

void start(int64_t rawT0) {
    PMPI_Comm_rank(MPI_COMM_WORLD, &worldRank);
    PMPI_Comm_size(MPI_COMM_WORLD, &worldSize);
    PMPI_Comm_group(MPI_COMM_WORLD, &worldGroup);
    outBase = baseName();
    uint32_t node = nodeAddress();
    int64_t offset = 0;
    long k = 0;
    if (setting("VSKTRACE_SIMULATE_NODES", 1, 1 << 16, "no simulated nodes", k)) {
        {
            long n = long(int64_t(worldRank) * k / worldSize);
            uint32_t id = uint32_t(n + 1);
            node = htonl(0x7F010000u | (id & 0xFFFF));  // 127.1.x.y, one per simulated node
            offset = (n % 2 ? -1 : 1) * n * 1000003LL;  // each node's clock off by about n seconds
        }
    }
    if (worldRank == 0) removeStaleParts(outBase, worldSize);
    removeThreadParts(outBase, uint32_t(worldRank));
    size_t buffer = Recorder::DEFAULT_BUFFER;
    long kb = 0;
    if (setting("VSKTRACE_BUFFER_KB", long(Recorder::MIN_BUFFER >> 10), long(Recorder::MAX_BUFFER >> 10),
                "the default of 4096", kb))
        buffer = size_t(kb) << 10;
    mpmd = severalContexts();
    if (mpmd) jobId = jobName();
    if (rec.open(outBase, uint32_t(worldRank), node, offset, buffer)) {
        rec.writeShort(K_INIT, rec.takeLocation(), rawT0 + offset, rec.now());
        if (mpmd) writeMarker();
    }
    tracing = true;
    // Communicators created later inherit the handler from these.
    PMPI_Comm_create_errhandler(onFatalError, &fatalHandler);
    guardErrors(MPI_COMM_WORLD);
    guardErrors(MPI_COMM_SELF);
    comms.reserve(64);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, &oldActions[s]);
    std::atexit(onExit);
}

template <class F>
int sendLike(uint32_t kind, F pmpi, int dest, int tag, MPI_Comm c, uint32_t size) {
    uint32_t loc = rec.takeLocation();
    MPI_Comm via;
    Msg m = p2p(c, dest, tag, size, via);
    size_t off = rec.beginFull(kind, loc, rec.now(), m);
    int rc = pmpi();
    rec.finish(off, rec.now());
    return rc;
}

template <class F>
int isendLike(F pmpi, int dest, int tag, MPI_Comm c, uint32_t size, MPI_Request* req) {
    uint32_t loc = rec.takeLocation();
    ReqInfo r;
    r.kind = K_ISEND;
    r.m = p2p(c, dest, tag, size, r.viaWorld);
    size_t off = rec.beginFull(K_ISEND, loc, rec.now(), r.m);
    int rc = pmpi();
    rec.finish(off, rec.now());
    if (rc == MPI_SUCCESS && *req != MPI_REQUEST_NULL) requests.add(*req, r);
    return rc;
}

// A collective with a root; not recorded on a communicator the tracer did not see created, nor on
// an intercommunicator (its root is MPI_ROOT or MPI_PROC_NULL on one side, and the data crosses
// between the groups, which no kind of record describes).
template <class F>
int rooted(uint32_t kind, F pmpi, int root, MPI_Comm c, uint32_t rootSize, uint32_t otherSize) {
    Msg m;
    int myRank;
    uint32_t loc = rec.takeLocation();
    if (!commId(c, m.comm, myRank)) return pmpi();
    if (c != MPI_COMM_WORLD && known(c)->inter) return pmpi();
    m.peer = root;
    m.size = myRank == root ? rootSize : otherSize;
    size_t off = rec.beginFull(kind, loc, rec.now(), m);
    int rc = pmpi();
    rec.finish(off, rec.now());
    return rc;
}

template <class F>
int creating(uint32_t kind, F pmpi, MPI_Comm* newComm) {
    uint32_t loc = rec.takeLocation();
    int64_t t0 = rec.now();
    size_t off = rec.beginShort(kind, loc, t0);
    int rc = pmpi();
    if (rc != MPI_SUCCESS) {
        rec.finish(off, rec.now());
        return rc;
    }
    created(kind, loc, t0, off, *newComm);
    return rc;
}

int freeing(MPI_Comm* c, int (*pmpi)(MPI_Comm*)) {
    uint32_t loc = rec.takeLocation();
    const MPI_Comm gone = *c;
    const CommInfo* info = known(gone);
    int64_t t0 = rec.now();
    size_t off = rec.beginShort(K_COMM_FREE, loc, t0);
    int rc = pmpi(c);
    int64_t t1 = rec.now();
    rec.discard(off);
    if (info) {
        rec.writeComm(K_COMM_FREE, loc, t0, t1, info->id, info->members);
        std::unique_lock<std::shared_mutex> g(commsLock, std::defer_lock);
        if (locking) g.lock();
        comms.erase(gone);
        commsRemoved.fetch_add(1, std::memory_order_release);
    } else {
        rec.writeShort(K_COMM_FREE, loc, t0, t1);
    }
    return rc;
}

int sum(const int* counts, int n) {
    int64_t s = 0;
    for (int i = 0; i < n; ++i) s += counts[i];
    return int(s);
}

int commSize(MPI_Comm c) {
    int n = 0;
    PMPI_Comm_size(c, &n);
    return n;
}

enum { MERGED = 0, MERGE_FAILED = 1, MERGE_BY_RANK0 = 2 };

std::string fileText(const std::string& path) {
    std::string t;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) t.append(chunk, n);
        std::fclose(f);
    }
    return t;
}

// The merge at MPI_Finalize, run by all ranks: every rank writes its own part into base.vsk at its
// offset (an exclusive prefix sum of the part sizes), renumbered through the map that rank 0 makes
// from all names files; rank 0 writes the database. The output directory counts as shared when
// every rank reads the token that rank 0 wrote into the new file; otherwise rank 0 merges the
// parts it sees, as a single process would.
int mergeInPlace() {
    const std::string part = partPath(outBase, uint32_t(worldRank));
    const std::string pending = pendingTrace(outBase);
    const uint64_t size = rankBytes(outBase, uint32_t(worldRank));

    // Names: every rank's names file to rank 0, every rank's map back.
    std::string names = fileText(partNamesPath(outBase, uint32_t(worldRank)));
    int len = int(names.size());
    std::vector<int> lens(worldRank == 0 ? size_t(worldSize) : 0), displs(lens.size());
    PMPI_Gather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::string all;
    if (worldRank == 0) {
        int total = 0;
        for (int r = 0; r < worldSize; ++r) {
            displs[size_t(r)] = total;
            total += lens[size_t(r)];
        }
        all.resize(size_t(total));
    }
    PMPI_Gatherv(names.data(), len, MPI_CHAR, all.data(), lens.data(), displs.data(), MPI_CHAR, 0, MPI_COMM_WORLD);
    NameTable files, sections;
    std::vector<unsigned> flat, mapLens(lens.size()), mapDispls(lens.size());
    char token[32] = {};
    int ok = 1;
    if (worldRank == 0) {
        for (int r = 0; r < worldSize; ++r) {
            NameMap m;
            readNamesText(all.substr(size_t(displs[size_t(r)]), size_t(lens[size_t(r)])), files, sections, m);
            mapDispls[size_t(r)] = unsigned(flat.size());
            flat.push_back(unsigned(m.files.size()));
            flat.insert(flat.end(), m.files.begin(), m.files.end());
            flat.insert(flat.end(), m.sections.begin(), m.sections.end());
            mapLens[size_t(r)] = unsigned(flat.size()) - mapDispls[size_t(r)];
        }
        std::snprintf(token, sizeof token, "vsktrace %ld %ld", long(getpid()), long(Recorder::rawNow()));
        int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = fd >= 0 && ::write(fd, token, sizeof token) == ssize_t(sizeof token);
        if (fd >= 0) ::close(fd);
        if (!ok) std::fprintf(stderr, "vsktrace: cannot write %s: %s\n", pending.c_str(), std::strerror(errno));
    }
    int mapLen = 0;
    PMPI_Scatter(mapLens.data(), 1, MPI_INT, &mapLen, 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<unsigned> mine(size_t(std::max(mapLen, 0)));
    std::vector<int> il(mapLens.begin(), mapLens.end()), id(mapDispls.begin(), mapDispls.end());
    PMPI_Scatterv(flat.data(), il.data(), id.data(), MPI_UNSIGNED, mine.data(), mapLen, MPI_UNSIGNED, 0,
                  MPI_COMM_WORLD);
    PMPI_Bcast(&ok, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (!ok) return MERGE_BY_RANK0;

    // Is the directory shared? Every rank must read rank 0's token.
    PMPI_Bcast(token, sizeof token, MPI_CHAR, 0, MPI_COMM_WORLD);
    char seen[sizeof token] = {};
    int shared = 0;
    if (int fd = ::open(pending.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        shared = ::read(fd, seen, sizeof seen) == ssize_t(sizeof seen) && std::memcmp(seen, token, sizeof token) == 0;
        ::close(fd);
    }
    int allShared = 0;
    PMPI_Allreduce(&shared, &allShared, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (!allShared) {
        if (worldRank == 0) std::remove(pending.c_str());
        return MERGE_BY_RANK0;
    }

    unsigned long long sz = size, offset = 0, total = 0;
    PMPI_Exscan(&sz, &offset, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    if (worldRank == 0) offset = 0;
    PMPI_Allreduce(&sz, &total, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    std::string err;
    NameMap map;
    if (!mine.empty()) {
        const size_t nf = mine[0];
        map.files.assign(mine.begin() + 1, mine.begin() + 1 + std::ptrdiff_t(nf));
        map.sections.assign(mine.begin() + 1 + std::ptrdiff_t(nf), mine.end());
    }
    // Rank 0's part begins the merged file as it is (its names are numbered first, so its numbers
    // are the global ones): renamed, it is neither copied nor needs room twice.
    bool adopted = false;
    if (worldRank == 0) {
        adopted = size > 0 && map.identity() && threadParts(outBase, 0).empty() &&
                  std::rename(part.c_str(), pending.c_str()) == 0;
        // Reserve the whole file first, so that a full file system shows before anything is written.
        int fd = ::open(pending.c_str(), O_WRONLY | O_CLOEXEC);
        ok = fd >= 0 && (adopted || ::ftruncate(fd, 0) == 0);
        const uint64_t from = adopted ? size : 0;
        if (ok && total > from && ::fallocate(fd, 0, off_t(from), off_t(total - from)) != 0 && errno != EOPNOTSUPP)
            ok = 0;
        if (!ok) err = "cannot write " + pending + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
    }
    PMPI_Bcast(&ok, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (ok && !adopted) {
        int fd = ::open(pending.c_str(), O_WRONLY | O_CLOEXEC);
        // A rank that could not write its part has none to add.
        ok = fd >= 0 && (::access(part.c_str(), F_OK) != 0 || writeRankAt(outBase, uint32_t(worldRank), fd, offset, map, err));
        if (fd >= 0 && ::close(fd) != 0 && ok) {
            ok = 0;
            err = "write error on " + pending + ": " + std::strerror(errno);
        }
        if (!ok) std::fprintf(stderr, "vsktrace: rank %d: %s\n", worldRank, err.c_str());
    }
    int allOk = 0;
    PMPI_Allreduce(&ok, &allOk, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (worldRank == 0) {
        const std::string db = pendingDatabase(outBase);
        if (allOk && !writeDatabase(db, files, sections, err)) allOk = 0;
        if (allOk && (std::rename(pending.c_str(), (outBase + ".vsk").c_str()) != 0 ||
                      std::rename(db.c_str(), (outBase + ".fdb").c_str()) != 0)) {
            err = "cannot rename the merged files into place: " + std::string(std::strerror(errno));
            allOk = 0;
        }
        if (!allOk) {
            // Rank 0's part goes back to its own name as it was.
            if (!adopted || ::truncate(pending.c_str(), off_t(size)) != 0 ||
                std::rename(pending.c_str(), part.c_str()) != 0)
                std::remove(pending.c_str());
            std::remove(db.c_str());
            std::fprintf(stderr,
                         "vsktrace: the trace could not be merged%s%s; the part files %s.vsk.<rank> are kept, "
                         "merge them with vsktrace-merge %s\n",
                         err.empty() ? "" : ": ", err.c_str(), outBase.c_str(), outBase.c_str());
        }
    }
    PMPI_Bcast(&allOk, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (!allOk) return MERGE_FAILED;
    std::remove(part.c_str());
    std::remove(partNamesPath(outBase, uint32_t(worldRank)).c_str());
    removeThreadParts(outBase, uint32_t(worldRank));
    return MERGED;
}

}  // namespace

// The entry points of Tracing.h for the wrappers in the other files.
namespace vsktrace {
bool recording() { return on(); }
void enterWrapper() { ++depth; }
void leaveWrapper() { --depth; }
Recorder& recorder() { return rec; }
bool commInfo(MPI_Comm c, uint32_t& id, int& myRank, bool& inter) {
    if (!commId(c, id, myRank)) return false;
    inter = c != MPI_COMM_WORLD && known(c)->inter;
    return true;
}
Msg pointToPoint(MPI_Comm c, int peer, int tag, uint32_t size, MPI_Comm& viaWorld) {
    return p2p(c, peer, tag, size, viaWorld);
}
void fromReceived(Msg& m, const MPI_Status* st, MPI_Comm viaWorld) { fromStatus(m, st, viaWorld); }
void addRequest(MPI_Request h, uint32_t kind, const Msg& m, uint64_t recordAt, MPI_Comm viaWorld) {
    requests.add(h, ReqInfo{kind, m, recordAt, viaWorld});
}
uint32_t typeBytes(MPI_Datatype t, int count) { return bytes(t, count); }
}  // namespace vsktrace

extern "C" {

void vsktrace_at(const char* file, int line) { Recorder::setNextLocation(file, line); }
void vsktrace_section(const char* name) {
    if (tracing) rec.section(name);
}
void vsktrace_count(unsigned n, const char* file, int line) {
    if (tracing) rec.count(n, file, line);
}

int MPI_Init(int* argc, char*** argv) {
    int64_t t0 = Recorder::rawNow();
    int rc = PMPI_Init(argc, argv);
    if (rc == MPI_SUCCESS) start(t0);
    return rc;
}

int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
    int64_t t0 = Recorder::rawNow();
    int rc = PMPI_Init_thread(argc, argv, required, provided);
    if (rc != MPI_SUCCESS) return rc;
    // Locks only where the library lets threads call MPI at the same time.
    locking = *provided == MPI_THREAD_MULTIPLE;
    rec.setLocking(locking);
    start(t0);
    return rc;
}

int MPI_Finalize(void) {
    if (!on()) return PMPI_Finalize();
    Nest nest;
    uint32_t loc = rec.takeLocation();
    size_t off = rec.beginShort(K_FINALIZE, loc, rec.now());
    if (!mpmd) PMPI_Barrier(MPI_COMM_WORLD);
    rec.finish(off, rec.now());
    rec.writeCounters();
    const bool wrote = rec.active();
    rec.close();
    tracing = false;
    if (mpmd) {
        if (wrote) std::rename(markerPath(worldRank, false).c_str(), markerPath(worldRank, true).c_str());
        PMPI_Group_free(&worldGroup);
        int rc = PMPI_Finalize();
        mergeJob();
        return rc;
    }
    // Every part is complete once all ranks are past this point.
    PMPI_Barrier(MPI_COMM_WORLD);
    const int how = mergeInPlace();
    PMPI_Group_free(&worldGroup);
    int rc = PMPI_Finalize();
    if (how == MERGE_BY_RANK0 && worldRank == 0) {
        std::string err;
        if (mergeParts(outBase, worldSize, true, err) < 0)
            std::fprintf(stderr, "vsktrace: %s; merge them with vsktrace-merge %s\n", err.c_str(), outBase.c_str());
    }
    return rc;
}

int MPI_Abort(MPI_Comm comm, int errorcode) {
    if (tracing) {
        // Written as an MPI_Finalize that never completed, at the place of the abort.
        rec.emergencyFlush(rec.takeLocation());
        tracing = false;
    }
    return PMPI_Abort(comm, errorcode);
}

// The program sees MPI_ERRORS_ARE_FATAL where the tracer put its stand-in, and sets the stand-in
// when it asks for MPI_ERRORS_ARE_FATAL.
int MPI_Comm_set_errhandler(MPI_Comm c, MPI_Errhandler e) {
    if (tracing && e == MPI_ERRORS_ARE_FATAL && fatalHandler != MPI_ERRHANDLER_NULL) e = fatalHandler;
    return PMPI_Comm_set_errhandler(c, e);
}
int MPI_Comm_get_errhandler(MPI_Comm c, MPI_Errhandler* e) {
    int rc = PMPI_Comm_get_errhandler(c, e);
    if (rc == MPI_SUCCESS && *e == fatalHandler && fatalHandler != MPI_ERRHANDLER_NULL) {
        PMPI_Errhandler_free(e);
        *e = MPI_ERRORS_ARE_FATAL;
    }
    return rc;
}

int MPI_Send(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c) {
    if (!on()) return PMPI_Send(buf, count, t, dest, tag, c);
    Nest nest;
    return sendLike(
        K_SEND, [&] { return PMPI_Send(buf, count, t, dest, tag, c); }, dest, tag, c, bytes(t, count));
}
int MPI_Bsend(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c) {
    if (!on()) return PMPI_Bsend(buf, count, t, dest, tag, c);
    Nest nest;
    return sendLike(
        K_SEND, [&] { return PMPI_Bsend(buf, count, t, dest, tag, c); }, dest, tag, c, bytes(t, count));
}
int MPI_Ssend(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c) {
    if (!on()) return PMPI_Ssend(buf, count, t, dest, tag, c);
    Nest nest;
    return sendLike(
        K_SEND, [&] { return PMPI_Ssend(buf, count, t, dest, tag, c); }, dest, tag, c, bytes(t, count));
}
int MPI_Rsend(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c) {
    if (!on()) return PMPI_Rsend(buf, count, t, dest, tag, c);
    Nest nest;
    return sendLike(
        K_SEND, [&] { return PMPI_Rsend(buf, count, t, dest, tag, c); }, dest, tag, c, bytes(t, count));
}

int MPI_Recv(void* buf, int count, MPI_Datatype t, int source, int tag, MPI_Comm c, MPI_Status* st) {
    if (!on()) return PMPI_Recv(buf, count, t, source, tag, c, st);
    Nest nest;
    uint32_t loc = rec.takeLocation();
    MPI_Status local;
    MPI_Status* s = st == MPI_STATUS_IGNORE ? &local : st;
    MPI_Comm via;
    Msg m = p2p(c, source, tag, bytes(t, count), via);
    size_t off = rec.beginFull(K_RECV, loc, rec.now(), m);
    int rc = PMPI_Recv(buf, count, t, source, tag, c, s);
    if (rc == MPI_SUCCESS) fromStatus(m, s, via);
    rec.finish(off, rec.now(), m);
    return rc;
}

int MPI_Isend(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c, MPI_Request* req) {
    if (!on()) return PMPI_Isend(buf, count, t, dest, tag, c, req);
    Nest nest;
    return isendLike([&] { return PMPI_Isend(buf, count, t, dest, tag, c, req); }, dest, tag, c, bytes(t, count), req);
}
int MPI_Ibsend(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c, MPI_Request* req) {
    if (!on()) return PMPI_Ibsend(buf, count, t, dest, tag, c, req);
    Nest nest;
    return isendLike([&] { return PMPI_Ibsend(buf, count, t, dest, tag, c, req); }, dest, tag, c, bytes(t, count), req);
}
int MPI_Issend(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c, MPI_Request* req) {
    if (!on()) return PMPI_Issend(buf, count, t, dest, tag, c, req);
    Nest nest;
    return isendLike([&] { return PMPI_Issend(buf, count, t, dest, tag, c, req); }, dest, tag, c, bytes(t, count), req);
}
int MPI_Irsend(const void* buf, int count, MPI_Datatype t, int dest, int tag, MPI_Comm c, MPI_Request* req) {
    if (!on()) return PMPI_Irsend(buf, count, t, dest, tag, c, req);
    Nest nest;
    return isendLike([&] { return PMPI_Irsend(buf, count, t, dest, tag, c, req); }, dest, tag, c, bytes(t, count), req);
}

int MPI_Irecv(void* buf, int count, MPI_Datatype t, int source, int tag, MPI_Comm c, MPI_Request* req) {
    if (!on()) return PMPI_Irecv(buf, count, t, source, tag, c, req);
    Nest nest;
    uint32_t loc = rec.takeLocation();
    ReqInfo r;
    r.kind = K_IRECV;
    r.m = p2p(c, source, tag, bytes(t, count), r.viaWorld);
    size_t off = rec.beginFull(K_IRECV, loc, rec.now(), r.m);
    r.recordAt = rec.absolute(off);
    int rc = PMPI_Irecv(buf, count, t, source, tag, c, req);
    rec.finish(off, rec.now());
    if (rc == MPI_SUCCESS && *req != MPI_REQUEST_NULL) requests.add(*req, r);
    return rc;
}

int MPI_Wait(MPI_Request* req, MPI_Status* st) {
    if (!on() || *req == MPI_REQUEST_NULL) return PMPI_Wait(req, st);
    Nest nest;
    uint32_t loc = rec.takeLocation();
    MPI_Request h = *req;
    MPI_Status local;
    MPI_Status* s = st == MPI_STATUS_IGNORE ? &local : st;
    int64_t t0 = rec.now();
    size_t off = beginWait(h, loc, t0);
    int rc = PMPI_Wait(req, s);
    rec.discard(off);
    if (rc == MPI_SUCCESS) completed(h, s, loc, t0, rec.now());
    return rc;
}

int MPI_Waitall(int n, MPI_Request reqs[], MPI_Status* sts) {
    if (!on()) return PMPI_Waitall(n, reqs, sts);
    Nest nest;
    uint32_t loc = rec.takeLocation();
    saveRequests(n, reqs);
    MPI_Request first = firstActive();
    if (first == MPI_REQUEST_NULL) return PMPI_Waitall(n, reqs, sts);
    MPI_Status* s = statusesFor(sts, n);
    int64_t t0 = rec.now();
    size_t off = beginWait(first, loc, t0);
    int rc = PMPI_Waitall(n, reqs, s);
    int64_t t1 = rec.now();
    rec.discard(off);
    if (rc == MPI_SUCCESS) {
        completedSome(n, nullptr, s, loc, t0, t1);
    } else if (rc == MPI_ERR_IN_STATUS) {
        // Only the requests that completed without error.
        bool firstRec = true;
        for (int i = 0; i < n; ++i) {
            const MPI_Request h = savedRequests()[size_t(i)];
            if (h == MPI_REQUEST_NULL || s[i].MPI_ERROR != MPI_SUCCESS) continue;
            completed(h, &s[i], loc, firstRec ? t0 : t1, t1);
            firstRec = false;
        }
    }
    return rc;
}

// The waits and tests on request arrays: `call` runs the real call with the statuses it is given,
// `done` records the requests it completed.
extern "C++" template <class Call, class Statuses, class Done>
int traceCompletions(int n, MPI_Request reqs[], MPI_Status* given, Call call, Statuses statuses, Done done) {
    if (!on()) return call(given);
    Nest nest;
    uint32_t loc = rec.takeLocation();
    saveRequests(n, reqs);
    MPI_Request first = firstActive();
    if (first == MPI_REQUEST_NULL) return call(given);
    MPI_Status* s = statuses();
    int64_t t0 = rec.now();
    size_t off = beginWait(first, loc, t0);
    int rc = call(s);
    rec.discard(off);
    if (rc == MPI_SUCCESS) done(s, loc, t0, rec.now());
    return rc;
}

int MPI_Waitany(int n, MPI_Request reqs[], int* index, MPI_Status* st) {
    MPI_Status local;
    return traceCompletions(
        n, reqs, st, [&](MPI_Status* s) { return PMPI_Waitany(n, reqs, index, s); },
        [&] { return st == MPI_STATUS_IGNORE ? &local : st; },
        [&](MPI_Status* s, uint32_t loc, int64_t t0, int64_t t1) {
            if (*index != MPI_UNDEFINED) completedSome(1, index, s, loc, t0, t1);
        });
}

int MPI_Waitsome(int n, MPI_Request reqs[], int* outcount, int indices[], MPI_Status sts[]) {
    return traceCompletions(
        n, reqs, sts, [&](MPI_Status* s) { return PMPI_Waitsome(n, reqs, outcount, indices, s); },
        [&] { return statusesFor(sts, n); },
        [&](MPI_Status* s, uint32_t loc, int64_t t0, int64_t t1) {
            if (*outcount != MPI_UNDEFINED) completedSome(*outcount, indices, s, loc, t0, t1);
        });
}

int MPI_Test(MPI_Request* req, int* flag, MPI_Status* st) {
    if (!on() || *req == MPI_REQUEST_NULL) return PMPI_Test(req, flag, st);
    Nest nest;
    uint32_t loc = rec.takeLocation();
    MPI_Request h = *req;
    MPI_Status local;
    MPI_Status* s = st == MPI_STATUS_IGNORE ? &local : st;
    int64_t t0 = rec.now();
    size_t off = beginWait(h, loc, t0);
    int rc = PMPI_Test(req, flag, s);
    rec.discard(off);
    // A test that completes nothing leaves no record.
    if (rc == MPI_SUCCESS && *flag) completed(h, s, loc, t0, rec.now());
    return rc;
}

int MPI_Testall(int n, MPI_Request reqs[], int* flag, MPI_Status sts[]) {
    return traceCompletions(
        n, reqs, sts, [&](MPI_Status* s) { return PMPI_Testall(n, reqs, flag, s); },
        [&] { return statusesFor(sts, n); },
        [&](MPI_Status* s, uint32_t loc, int64_t t0, int64_t t1) {
            if (*flag) completedSome(n, nullptr, s, loc, t0, t1);
        });
}

int MPI_Testany(int n, MPI_Request reqs[], int* index, int* flag, MPI_Status* st) {
    MPI_Status local;
    return traceCompletions(
        n, reqs, st, [&](MPI_Status* s) { return PMPI_Testany(n, reqs, index, flag, s); },
        [&] { return st == MPI_STATUS_IGNORE ? &local : st; },
        [&](MPI_Status* s, uint32_t loc, int64_t t0, int64_t t1) {
            if (*flag && *index != MPI_UNDEFINED) completedSome(1, index, s, loc, t0, t1);
        });
}

int MPI_Testsome(int n, MPI_Request reqs[], int* outcount, int indices[], MPI_Status sts[]) {
    return traceCompletions(
        n, reqs, sts, [&](MPI_Status* s) { return PMPI_Testsome(n, reqs, outcount, indices, s); },
        [&] { return statusesFor(sts, n); },
        [&](MPI_Status* s, uint32_t loc, int64_t t0, int64_t t1) {
            if (*outcount != MPI_UNDEFINED && *outcount > 0) completedSome(*outcount, indices, s, loc, t0, t1);
        });
}

int MPI_Request_free(MPI_Request* req) {
    if (tracing && *req != MPI_REQUEST_NULL) {
        ReqInfo gone;
        requests.take(*req, gone);
    }
    return PMPI_Request_free(req);
}

int MPI_Bcast(void* buf, int count, MPI_Datatype t, int root, MPI_Comm c) {
    if (!on()) return PMPI_Bcast(buf, count, t, root, c);
    Nest nest;
    uint32_t n = bytes(t, count);
    return rooted(
        K_BCAST, [&] { return PMPI_Bcast(buf, count, t, root, c); }, root, c, n, n);
}

int MPI_Reduce(const void* sbuf, void* rbuf, int count, MPI_Datatype t, MPI_Op op, int root, MPI_Comm c) {
    if (!on()) return PMPI_Reduce(sbuf, rbuf, count, t, op, root, c);
    Nest nest;
    uint32_t n = bytes(t, count);
    return rooted(
        K_REDUCE, [&] { return PMPI_Reduce(sbuf, rbuf, count, t, op, root, c); }, root, c, n, n);
}

int MPI_Scatter(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, int rcount, MPI_Datatype rt, int root,
                MPI_Comm c) {
    if (!on()) return PMPI_Scatter(sbuf, scount, st, rbuf, rcount, rt, root, c);
    Nest nest;
    return rooted(
        K_SCATTER, [&] { return PMPI_Scatter(sbuf, scount, st, rbuf, rcount, rt, root, c); }, root, c,
        bytes(st, scount), bytes(rt, rcount));
}

int MPI_Scatterv(const void* sbuf, const int scounts[], const int displs[], MPI_Datatype st, void* rbuf, int rcount,
                 MPI_Datatype rt, int root, MPI_Comm c) {
    if (!on()) return PMPI_Scatterv(sbuf, scounts, displs, st, rbuf, rcount, rt, root, c);
    Nest nest;
    uint32_t id;
    int me = -1;
    uint32_t rootSize = 0;
    if (commId(c, id, me) && me == root) rootSize = bytes(st, sum(scounts, commSize(c)));
    return rooted(
        K_SCATTERV, [&] { return PMPI_Scatterv(sbuf, scounts, displs, st, rbuf, rcount, rt, root, c); }, root, c,
        rootSize, bytes(rt, rcount));
}

int MPI_Gather(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, int rcount, MPI_Datatype rt, int root,
               MPI_Comm c) {
    if (!on()) return PMPI_Gather(sbuf, scount, st, rbuf, rcount, rt, root, c);
    Nest nest;
    return rooted(
        K_GATHER, [&] { return PMPI_Gather(sbuf, scount, st, rbuf, rcount, rt, root, c); }, root, c, bytes(rt, rcount),
        bytes(st, scount));
}

int MPI_Gatherv(const void* sbuf, int scount, MPI_Datatype st, void* rbuf, const int rcounts[], const int displs[],
                MPI_Datatype rt, int root, MPI_Comm c) {
    if (!on()) return PMPI_Gatherv(sbuf, scount, st, rbuf, rcounts, displs, rt, root, c);
    Nest nest;
    uint32_t id;
    int me = -1;
    uint32_t rootSize = 0;
    if (commId(c, id, me) && me == root) rootSize = bytes(rt, sum(rcounts, commSize(c)));
    return rooted(
        K_GATHERV, [&] { return PMPI_Gatherv(sbuf, scount, st, rbuf, rcounts, displs, rt, root, c); }, root, c,
        rootSize, bytes(st, scount));
}

int MPI_Comm_dup(MPI_Comm c, MPI_Comm* out) {
    if (!on()) return PMPI_Comm_dup(c, out);
    Nest nest;
    return creating(
        K_COMM_DUP, [&] { return PMPI_Comm_dup(c, out); }, out);
}
int MPI_Comm_dup_with_info(MPI_Comm c, MPI_Info info, MPI_Comm* out) {
    if (!on()) return PMPI_Comm_dup_with_info(c, info, out);
    Nest nest;
    return creating(
        K_COMM_DUP, [&] { return PMPI_Comm_dup_with_info(c, info, out); }, out);
}
int MPI_Comm_split(MPI_Comm c, int color, int key, MPI_Comm* out) {
    if (!on()) return PMPI_Comm_split(c, color, key, out);
    Nest nest;
    return creating(
        K_COMM_SPLIT, [&] { return PMPI_Comm_split(c, color, key, out); }, out);
}
int MPI_Comm_split_type(MPI_Comm c, int type, int key, MPI_Info info, MPI_Comm* out) {
    if (!on()) return PMPI_Comm_split_type(c, type, key, info, out);
    Nest nest;
    return creating(
        K_COMM_SPLIT, [&] { return PMPI_Comm_split_type(c, type, key, info, out); }, out);
}
int MPI_Comm_create(MPI_Comm c, MPI_Group g, MPI_Comm* out) {
    if (!on()) return PMPI_Comm_create(c, g, out);
    Nest nest;
    return creating(
        K_COMM_SPLIT, [&] { return PMPI_Comm_create(c, g, out); }, out);
}
int MPI_Comm_create_group(MPI_Comm c, MPI_Group g, int tag, MPI_Comm* out) {
    if (!on()) return PMPI_Comm_create_group(c, g, tag, out);
    Nest nest;
    return creating(
        K_COMM_SPLIT, [&] { return PMPI_Comm_create_group(c, g, tag, out); }, out);
}
int MPI_Intercomm_create(MPI_Comm local, int localLeader, MPI_Comm bridge, int remoteLeader, int tag, MPI_Comm* out) {
    if (!on()) return PMPI_Intercomm_create(local, localLeader, bridge, remoteLeader, tag, out);
    Nest nest;
    return creating(
        K_COMM_SPLIT, [&] { return PMPI_Intercomm_create(local, localLeader, bridge, remoteLeader, tag, out); }, out);
}
int MPI_Intercomm_merge(MPI_Comm inter, int high, MPI_Comm* out) {
    if (!on()) return PMPI_Intercomm_merge(inter, high, out);
    Nest nest;
    return creating(
        K_COMM_SPLIT, [&] { return PMPI_Intercomm_merge(inter, high, out); }, out);
}
int MPI_Cart_create(MPI_Comm c, int ndims, const int dims[], const int periods[], int reorder, MPI_Comm* out) {
    if (!on()) return PMPI_Cart_create(c, ndims, dims, periods, reorder, out);
    Nest nest;
    return creating(
        K_CART_CREATE, [&] { return PMPI_Cart_create(c, ndims, dims, periods, reorder, out); }, out);
}
int MPI_Graph_create(MPI_Comm c, int nnodes, const int index[], const int edges[], int reorder, MPI_Comm* out) {
    if (!on()) return PMPI_Graph_create(c, nnodes, index, edges, reorder, out);
    Nest nest;
    return creating(
        K_CART_CREATE, [&] { return PMPI_Graph_create(c, nnodes, index, edges, reorder, out); }, out);
}
int MPI_Dist_graph_create(MPI_Comm c, int n, const int nodes[], const int degrees[], const int targets[],
                          const int weights[], MPI_Info info, int reorder, MPI_Comm* out) {
    if (!on()) return PMPI_Dist_graph_create(c, n, nodes, degrees, targets, weights, info, reorder, out);
    Nest nest;
    return creating(
        K_CART_CREATE,
        [&] { return PMPI_Dist_graph_create(c, n, nodes, degrees, targets, weights, info, reorder, out); }, out);
}
int MPI_Dist_graph_create_adjacent(MPI_Comm c, int indegree, const int sources[], const int sourceweights[],
                                   int outdegree, const int destinations[], const int destweights[], MPI_Info info,
                                   int reorder, MPI_Comm* out) {
    if (!on())
        return PMPI_Dist_graph_create_adjacent(c, indegree, sources, sourceweights, outdegree, destinations,
                                               destweights, info, reorder, out);
    Nest nest;
    return creating(
        K_CART_CREATE,
        [&] {
            return PMPI_Dist_graph_create_adjacent(c, indegree, sources, sourceweights, outdegree, destinations,
                                                   destweights, info, reorder, out);
        },
        out);
}
int MPI_Cart_sub(MPI_Comm c, const int remain[], MPI_Comm* out) {
    if (!on()) return PMPI_Cart_sub(c, remain, out);
    Nest nest;
    return creating(
        K_CART_SUB, [&] { return PMPI_Cart_sub(c, remain, out); }, out);
}

int MPI_Comm_free(MPI_Comm* c) {
    if (!on()) return PMPI_Comm_free(c);
    Nest nest;
    return freeing(c, PMPI_Comm_free);
}
int MPI_Comm_disconnect(MPI_Comm* c) {
    if (!on()) return PMPI_Comm_disconnect(c);
    Nest nest;
    return freeing(c, PMPI_Comm_disconnect);
}

}  // extern "C"
