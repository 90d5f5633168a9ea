// Chrome trace-event JSON: {"displayTimeUnit":"ms","traceEvents":[...]}. Times are microseconds on
// the aligned time line (local time plus the node's shift). The calls are formatted in chunks
// on all cores and written in order; with gzip each chunk is deflated on its own core into a
// piece of one deflate stream (pieces end on a byte boundary with a sync flush), so the file is
// one ordinary gzip member.
#include "JsonExport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "Parallel.h"
#include "Progress.h"
#include "TFuncTable.h"
#include "TTrace.h"

namespace {

constexpr uint32_t kChunkCalls = 4096;
constexpr int64_t kSectionTid = 1000000000;  // sections of rank r: thread kSectionTid + r

// Appends JSON text; numbers without locale, strings escaped (bytes that are not UTF-8 as
// Latin-1 code points, so that any name gives valid JSON).
class Text {
public:
    std::string s;

    template <size_t N>
    Text& raw(const char (&t)[N]) {
        s.append(t, N - 1);
        return *this;
    }
    Text& raw(const std::string& t) {
        s.append(t);
        return *this;
    }
    Text& num(int64_t v) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        s.append(buf, r.ptr);
        return *this;
    }
    Text& str(const std::string& t) {
        s.push_back('"');
        escape(t, s);
        s.push_back('"');
        return *this;
    }

    static void escape(const std::string& t, std::string& out) {
        const auto* p = reinterpret_cast<const unsigned char*>(t.data());
        const size_t n = t.size();
        for (size_t i = 0; i < n;) {
            const unsigned char c = p[i];
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
                ++i;
            } else if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out.append(buf);
                ++i;
            } else if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++i;
            } else {
                const size_t len = utf8Length(p + i, n - i);
                if (len) {
                    out.append(t, i, len);
                    i += len;
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out.append(buf);
                    ++i;
                }
            }
        }
    }

private:
    // Length of a well-formed UTF-8 sequence at p, or 0.
    static size_t utf8Length(const unsigned char* p, size_t left) {
        const unsigned char c = p[0];
        size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        if (len == 0 || len > left) return 0;
        for (size_t k = 1; k < len; ++k)
            if ((p[k] & 0xC0) != 0x80) return 0;
        if (len == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) return 0;
        if (len == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
        return len;
    }
};

std::string escaped(const std::string& t) {
    std::string out;
    Text::escape(t, out);
    return out;
}

std::string dotted(uint32_t node) {
    in_addr addr{};
    addr.s_addr = node;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    return ip;
}

// The output file: plain, or one gzip member whose deflate stream is put together from pieces.
class Output {
public:
    Output(int fd, bool gzip) : fd_(fd), gzip_(gzip) {
        if (gzip_) {
            static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
            put(reinterpret_cast<const char*>(header), sizeof header);
        }
    }

    // A piece ready for the file: the text itself, or its deflated form.
    struct Piece {
        std::string data;
        uint32_t crc = 0;
        uint64_t length = 0;  // of the text
    };

    // Prepares a piece; safe to call on any thread.
    Piece prepare(std::string text) const {
        Piece piece;
        piece.length = text.size();
        if (!gzip_) {
            piece.data = std::move(text);
            return piece;
        }
        piece.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(0)));
        // crc32 and deflate take lengths of type uInt: feed the text in steps that fit.
        const size_t step = size_t{1} << 30;
        for (size_t at = 0; at < text.size(); at += step) {
            const size_t n = std::min(step, text.size() - at);
            piece.crc = static_cast<uint32_t>(
                crc32(piece.crc, reinterpret_cast<const Bytef*>(text.data() + at), static_cast<uInt>(n)));
        }
        z_stream z{};
        if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
        piece.data.resize(deflateBound(&z, static_cast<uLong>(text.size())) + 64);
        z.next_in = reinterpret_cast<Bytef*>(text.data());
        z.avail_in = static_cast<uInt>(text.size());
        z.next_out = reinterpret_cast<Bytef*>(piece.data.data());
        z.avail_out = static_cast<uInt>(piece.data.size());
        deflate(&z, Z_SYNC_FLUSH);
        piece.data.resize(piece.data.size() - z.avail_out);
        deflateEnd(&z);
        return piece;
    }

    void write(const Piece& piece) {
        put(piece.data.data(), piece.data.size());
        if (gzip_) {
            crc_ = static_cast<uint32_t>(crc32_combine(crc_, piece.crc, static_cast<z_off_t>(piece.length)));
            length_ += piece.length;
        }
    }
    void write(std::string text) { write(prepare(std::move(text))); }

    // Ends the deflate stream and the gzip member; false when a write failed.
    bool close() {
        if (gzip_) {
            static const char last[2] = {0x03, 0x00};  // an empty final block with fixed codes
            put(last, sizeof last);
            unsigned char trailer[8];
            for (int k = 0; k < 4; ++k) trailer[k] = static_cast<unsigned char>(crc_ >> (8 * k));
            for (int k = 0; k < 4; ++k) trailer[4 + k] = static_cast<unsigned char>(length_ >> (8 * k));
            put(reinterpret_cast<const char*>(trailer), sizeof trailer);
        }
        return ok_;
    }

private:
    void put(const char* p, size_t n) {
        while (n && ok_) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok_ = false;
                break;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    int fd_;
    bool gzip_;
    bool ok_ = true;
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

struct Task {
    uint32_t process;  // index into the export order
    uint32_t begin, end;
};

class Exporter {
public:
    Exporter(TTrace& trace, const std::vector<PlacedCounter>& counters, const CutOptions& filter)
        : trace_(trace), counters_(counters), filter_(filter) {}

    JsonResult run(const std::string& path, bool gzip, Progress& progress);

private:
    struct Lane {
        const TProcess* p;
        int64_t pid;
        int64_t shift;
        std::vector<uint32_t> sectionAt;  // the section of each call, by position
    };

    void prepareLanes();
    std::string metadata() const;
    std::string formatTask(const Task& t, uint64_t& events) const;
    std::string formatCounters(uint64_t& events) const;
    const std::string& kindName(uint32_t kind) const {
        return kind < nearKinds_.size() ? nearKinds_[kind] : kinds_.at(kind);
    }
    const std::string& sectionText(uint32_t number) const { return sections_.at(number); }
    const std::string& fileText(uint32_t file) const { return files_[file]; }

    TTrace& trace_;
    const std::vector<PlacedCounter>& counters_;
    const CutOptions& filter_;
    std::vector<Lane> lanes_;
    std::unordered_map<const TProcess*, size_t> laneOf_;
    // Names, escaped once; filled before the parallel part and only read during it. Kinds below
    // 4096 and every file number (16 bits) by index; each lane's calls hold the index of their
    // section's name.
    std::vector<std::string> nearKinds_ = std::vector<std::string>(4096), files_ = std::vector<std::string>(65536);
    std::unordered_map<uint32_t, std::string> kinds_;
    std::vector<std::string> sectionNames_;
    std::unordered_map<uint32_t, uint32_t> sectionIndex_;
    std::unordered_map<uint32_t, std::string> sections_;
};

void Exporter::prepareLanes() {
    // Lanes in rank order; the first process of each rank answers for it.
    std::vector<const TProcess*> order;
    for (const auto& p : trace_.processes)
        if (filter_.keepsRank(p->rank) && trace_.processByRank(p->rank) == p.get()) order.push_back(p.get());
    std::sort(order.begin(), order.end(), [](const TProcess* a, const TProcess* b) { return a->rank < b->rank; });
    const TFuncTable table;
    std::vector<uint8_t> kindSeen(nearKinds_.size()), fileSeen(files_.size());
    auto sectionOf = [&](uint32_t number) {
        const auto [it, fresh] = sectionIndex_.try_emplace(number, static_cast<uint32_t>(sectionNames_.size()));
        if (fresh) {
            sectionNames_.push_back(escaped(trace_.sectionName(number)));
            sections_.emplace(number, sectionNames_.back());
        }
        return it->second;
    };
    auto fileOf = [&](uint32_t file) {
        if (!fileSeen[file]) {
            fileSeen[file] = 1;
            files_[file] = escaped(trace_.fileName(file));
        }
    };
    sectionOf(0);
    for (const TProcess* p : order) {
        Lane lane{p, static_cast<int64_t>(p->nodeIndex) + 1, trace_.nodeShift(p->nodeIndex), {}};
        const auto n = static_cast<uint32_t>(p->calls.size());
        lane.sectionAt.resize(n);
        uint32_t section = 0;
        for (uint32_t pos = 0; pos < n; ++pos) {
            const TFunc& f = p->calls[pos];
            const uint32_t location = p->locationOf(pos);
            if (f.kind == KIND_SECTION) {
                section = sectionOf(location);
            } else {
                if (f.kind < kindSeen.size()) {
                    if (!kindSeen[f.kind]) {
                        nearKinds_[f.kind] = escaped(table.nameOf(f.kind & ~KIND_UNFINISHED));
                        kindSeen[f.kind] = 1;
                    }
                } else if (!kinds_.count(f.kind)) {
                    kinds_.emplace(f.kind, escaped(table.nameOf(f.kind & ~KIND_UNFINISHED)));
                }
                fileOf(location >> 16);
            }
            lane.sectionAt[pos] = section;
        }
        laneOf_.emplace(p, lanes_.size());
        lanes_.push_back(std::move(lane));
    }
    for (const PlacedCounter& c : counters_) fileOf(c.location >> 16);
}

std::string Exporter::metadata() const {
    Text t;
    t.raw("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n");
    bool first = true;
    auto open = [&] {
        if (!first) t.raw(",\n");
        first = false;
    };
    // One process per node, sorted by its smallest rank; one thread per rank and its sections.
    std::map<int64_t, std::pair<uint32_t, uint32_t>> nodes;  // pid -> (address, smallest rank)
    for (const Lane& lane : lanes_) {
        auto [it, fresh] = nodes.try_emplace(lane.pid, lane.p->node, lane.p->rank);
        if (!fresh) it->second.second = std::min(it->second.second, lane.p->rank);
    }
    for (const auto& [pid, node] : nodes) {
        open();
        t.raw("{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":").num(pid).raw(",\"tid\":0,\"args\":{\"name\":");
        t.str(dotted(node.first)).raw("}}");
        open();
        t.raw("{\"ph\":\"M\",\"name\":\"process_sort_index\",\"pid\":")
            .num(pid)
            .raw(",\"tid\":0,\"args\":{\"sort_index\":");
        t.num(node.second).raw("}}");
    }
    for (const Lane& lane : lanes_) {
        const auto rank = static_cast<int64_t>(lane.p->rank);
        open();
        t.raw("{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":").num(lane.pid).raw(",\"tid\":").num(rank);
        t.raw(",\"args\":{\"name\":\"rank ").num(rank).raw("\"}}");
        open();
        t.raw("{\"ph\":\"M\",\"name\":\"thread_sort_index\",\"pid\":").num(lane.pid).raw(",\"tid\":").num(rank);
        t.raw(",\"args\":{\"sort_index\":").num(2 * rank).raw("}}");
        bool hasSections = false;
        for (const TFunc& f : lane.p->calls) hasSections = hasSections || f.kind == KIND_SECTION;
        if (!hasSections) continue;
        open();
        t.raw("{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":").num(lane.pid).raw(",\"tid\":").num(kSectionTid + rank);
        t.raw(",\"args\":{\"name\":\"rank ").num(rank).raw(" sections\"}}");
        open();
        t.raw("{\"ph\":\"M\",\"name\":\"thread_sort_index\",\"pid\":").num(lane.pid).raw(",\"tid\":");
        t.num(kSectionTid + rank).raw(",\"args\":{\"sort_index\":").num(2 * rank + 1).raw("}}");
    }
    if (first)
        t.raw("{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":0,\"tid\":0,\"args\":{\"name\":\"empty trace\"}}");
    return std::move(t.s);
}

// Every event of a chunk starts with ",\n": the metadata always comes first.
std::string Exporter::formatTask(const Task& task, uint64_t& events) const {
    const Lane& lane = lanes_[task.process];
    const TProcess& p = *lane.p;
    const auto rank = static_cast<int64_t>(p.rank);
    Text t;
    t.s.reserve(size_t{task.end - task.begin} * 230);
    const auto n = static_cast<uint32_t>(p.calls.size());
    // The process's last time closes its last section.
    const int64_t processEnd = n ? p.calls[n - 1].end + lane.shift : 0;
    for (uint32_t pos = task.begin; pos < task.end; ++pos) {
        const TFunc& f = p.calls[pos];
        const int64_t start = f.start + lane.shift, end = f.end + lane.shift;
        if (f.kind == KIND_SECTION) {
            // The section lasts until the next marker or the end of the process.
            int64_t until = processEnd;
            for (uint32_t k = pos + 1; k < n; ++k)
                if (p.calls[k].kind == KIND_SECTION) {
                    until = p.calls[k].start + lane.shift;
                    break;
                }
            if (!filter_.overlaps(start, until)) continue;
            t.raw(",\n{\"ph\":\"X\",\"pid\":").num(lane.pid).raw(",\"tid\":").num(kSectionTid + rank);
            t.raw(",\"ts\":").num(start).raw(",\"dur\":").num(std::max<int64_t>(0, until - start));
            t.raw(",\"name\":\"").raw(sectionText(p.locationOf(pos))).raw("\",\"args\":{\"section\":");
            t.num(p.locationOf(pos)).raw("}}");
            ++events;
            continue;
        }
        if (!filter_.overlaps(start, end)) continue;
        const TCallDetail& d = p.detailOf(pos);
        t.raw(",\n{\"ph\":\"X\",\"pid\":").num(lane.pid).raw(",\"tid\":").num(rank);
        t.raw(",\"ts\":").num(start).raw(",\"dur\":").num(std::max<int64_t>(0, end - start));
        t.raw(",\"name\":\"").raw(kindName(f.kind)).raw("\",\"args\":{\"peer\":").num(d.peer);
        t.raw(",\"tag\":").num(d.tag).raw(",\"communicator\":").num(d.comm).raw(",\"size\":").num(d.size);
        t.raw(",\"location\":\"").raw(fileText(d.location >> 16)).raw(":").num(d.location & 0xFFFF);
        t.raw("\",\"section\":\"").raw(sectionNames_[lane.sectionAt[pos]]).raw("\"");
        if (f.kind & KIND_UNFINISHED) t.raw(",\"unfinished\":true");
        t.raw("}}");
        ++events;
        // Flows: one id per link, from the process's place in the export and the link's index.
        const std::span<const TLink> links = p.linksAt(pos);
        for (const TLink& link : links) {
            const TProcess* q = trace_.processByRank(link.rank);
            if (!q || !link.call) continue;
            const auto other = laneOf_.find(q);
            if (other == laneOf_.end()) continue;
            const Lane& to = lanes_[other->second];
            const int64_t rs = link.call->start + to.shift, re = link.call->end + to.shift;
            // Both flow events stand at the start of their call (and, like the calls, carry no
            // category): tools bind a flow event to the slice that encloses it, or to the one
            // with the same category, thread and time.
            if (!filter_.overlaps(rs, re)) continue;
            const int64_t id = static_cast<int64_t>(task.process) << 32 | (&link - p.links.data());
            t.raw(",\n{\"ph\":\"s\",\"name\":\"message\",\"id\":").num(id);
            t.raw(",\"pid\":").num(lane.pid).raw(",\"tid\":").num(rank).raw(",\"ts\":").num(start);
            t.raw("},\n{\"ph\":\"f\",\"bp\":\"e\",\"name\":\"message\",\"id\":").num(id);
            t.raw(",\"pid\":").num(to.pid).raw(",\"tid\":").num(static_cast<int64_t>(link.rank));
            t.raw(",\"ts\":").num(rs).raw("}");
            events += 2;
        }
    }
    return std::move(t.s);
}

std::string Exporter::formatCounters(uint64_t& events) const {
    Text t;
    for (const PlacedCounter& c : counters_) {
        const TProcess* p = trace_.processByRank(c.rank);
        if (!p) continue;
        const auto it = laneOf_.find(p);
        if (it == laneOf_.end()) continue;
        const Lane& lane = lanes_[it->second];
        // A counter stands after the call before it; one before every call at the first call.
        int64_t ts = 0;
        if (!p->calls.empty())
            ts = c.position == 0 ? p->calls[0].start : p->calls[std::min<size_t>(c.position, p->calls.size()) - 1].end;
        ts += lane.shift;
        if (!filter_.covers(ts)) continue;
        t.raw(",\n{\"ph\":\"C\",\"pid\":").num(lane.pid).raw(",\"tid\":").num(static_cast<int64_t>(c.rank));
        t.raw(",\"ts\":").num(ts).raw(",\"name\":\"counter ").raw(fileText(c.location >> 16)).raw(":");
        t.num(c.location & 0xFFFF).raw("\",\"args\":{\"rank ").num(static_cast<int64_t>(c.rank)).raw("\":");
        t.num(c.count).raw("}}");
        ++events;
    }
    return std::move(t.s);
}

JsonResult Exporter::run(const std::string& path, bool gzip, Progress& progress) {
    JsonResult result;
    prepareLanes();
    std::vector<Task> tasks;
    uint64_t totalCalls = 0;
    for (uint32_t i = 0; i < lanes_.size(); ++i) {
        const auto n = static_cast<uint32_t>(lanes_[i].p->calls.size());
        totalCalls += n;
        for (uint32_t b = 0; b < n; b += kChunkCalls) tasks.push_back(Task{i, b, std::min(n, b + kChunkCalls)});
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        result.error = "cannot write " + path + ": " + std::strerror(errno);
        return result;
    }
    progress.stage("writing " + path, totalCalls, "calls");
    Output out(fd, gzip);
    out.write(metadata());

    // Batches of chunks are formatted (and deflated) on all cores while a writer thread puts the
    // batch before them into the file.
    const unsigned threads = vsk::availableCores();
    const size_t batch = size_t{threads} * 8;
    struct Batch {
        std::vector<Output::Piece> pieces;
        std::vector<uint64_t> events, calls;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::unique_ptr<Batch> pending;  // handed to the writer
    bool finished = false;
    std::thread writer([&] {
        for (;;) {
            std::unique_ptr<Batch> b;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return pending || finished; });
                if (!pending) return;
                b = std::move(pending);
            }
            changed.notify_all();
            for (size_t k = 0; k < b->pieces.size(); ++k) {
                out.write(b->pieces[k]);
                result.events += b->events[k];
                progress.advance(b->calls[k]);
            }
        }
    });
    bool memory = true;
    for (size_t first = 0; first < tasks.size() && memory; first += batch) {
        auto b = std::make_unique<Batch>();
        const size_t count = std::min(batch, tasks.size() - first);
        b->pieces.resize(count);
        b->events.assign(count, 0);
        b->calls.resize(count);
        memory = vsk::parallelFor(count, threads, [&](size_t k) {
            const Task& t = tasks[first + k];
            b->calls[k] = t.end - t.begin;
            b->pieces[k] = out.prepare(formatTask(t, b->events[k]));
        });
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return !pending; });
        pending = std::move(b);
        changed.notify_all();
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return !pending; });
        finished = true;
    }
    changed.notify_all();
    writer.join();
    if (!memory) {
        ::close(fd);
        result.error = "out of memory";
        return result;
    }
    uint64_t counterEvents = 0;
    out.write(formatCounters(counterEvents) + "\n]}\n");
    result.events += counterEvents;
    const bool written = out.close();
    if (::close(fd) != 0 || !written) {
        result.error = "write error on " + path;
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace

JsonResult exportJson(TTrace& trace, const std::vector<PlacedCounter>& counters, const CutOptions& filter,
                      const std::string& path, bool gzip, Progress& progress) {
    try {
        return Exporter(trace, counters, filter).run(path, gzip, progress);
    } catch (const std::bad_alloc&) {
        JsonResult r;
        r.error = "out of memory";
        return r;
    }
}
