/*
 * Fills a form of labels and a list of partner calls from one call of the trace. showCall sets
 * every row again for each call, with an empty text hiding the row, so nothing of the previous
 * call remains. It then gathers partners in three passes: links leaving this call, links arriving
 * at it, and calls it waited for. list_ and partners_ are filled side by side, and a chosen row's
 * number is the index into partners_. The panel keeps plain pointers into the trace until clear
 * drops them.
 */
#include "DetailsPanel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "CallSearch.h"
#include "MessageRule.h"
#include "Selection.h"
#include "TFuncTable.h"
#include "TimeMath.h"
#include "TTrace.h"
#include "TimeLine.h"
#include "TimeScale.h"
#include "WaitIndex.h"
#include "WaitStates.h"

namespace {

// The values are row numbers in form_ and indexes into values_, so their order must match the
// names in fieldNames. FIELDS is the count.
enum Field { KIND, START, END, DURATION, NODE, RANK, SECTION, LOCATION, PEER, TAG, COMM, SIZE, WAIT, WAITED_FOR, FIELDS };

const TFuncTable& funcTable() {
    static const TFuncTable table;
    return table;
}

// A time on the aligned line in the ruler's unit, to the microsecond.
QString timeText(int64_t t, double zoom) {
    // The exponent is rounded to a multiple of three and capped at 6: n = 4 gives e = 3, and n = 8
    // gives 6. Printing e decimals then shows t to its last unit, so with e = 3 a t of 1234567
    // reads 1234.567.
    const int n = TimeScale::exponentOf(zoom);
    const int e = std::min(n - n % 3, 6);
    return QString::number(static_cast<double>(t) / std::pow(10.0, e), 'f', e) + QLatin1Char(' ') +
           TimeLine::unitText(e);
}

int64_t alignedStart(const TTrace& trace, const TProcess& p, const TFunc& f) {
    return vsk::wrapAdd(f.start, trace.nodeShift(p.nodeIndex));
}

}  // namespace

const QStringList& DetailsPanel::fieldNames() {
    static const QStringList names{QStringLiteral("Kind"),     QStringLiteral("Start"),   QStringLiteral("End"),
                                   QStringLiteral("Duration"), QStringLiteral("Node"),    QStringLiteral("Rank"),
                                   QStringLiteral("Section"),  QStringLiteral("File:line"), QStringLiteral("Peer"),
                                   QStringLiteral("Tag"),      QStringLiteral("Communicator"), QStringLiteral("Size"),
                                   QStringLiteral("Wait"),     QStringLiteral("Waited for")};
    return names;
}

DetailsPanel::DetailsPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("details"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(6, 4, 6, 4);
    form_ = new QFormLayout;
    form_->setLabelAlignment(Qt::AlignLeft);
    for (const QString& name : fieldNames()) {
        auto* value = new QLabel(this);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setTextFormat(Qt::PlainText);
        value->setWordWrap(true);
        value->setObjectName(name);
        form_->addRow(tr("%1:").arg(name), value);
        values_.push_back(value);
    }
    box->addLayout(form_);
    partnerTitle_ = new QLabel(tr("Linked calls:"), this);
    box->addWidget(partnerTitle_);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("partners"));
    box->addWidget(list_, 3);
    // Without partners the fields stay at the top.
    box->addStretch(1);
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        const int row = list_->row(item);
        if (row >= 0 && static_cast<size_t>(row) < partners_.size())
            emit partnerChosen(partners_[row].process, partners_[row].position);
    });
    // Chaining the signals makes a single click act like an activation, through the handler above.
    connect(list_, &QListWidget::itemClicked, list_, &QListWidget::itemActivated);
    // A fixed width, so the diagram keeps its size whatever the call shown.
    setFixedWidth(270);
    clear();
}

void DetailsPanel::setField(int row, const QString& text) {
    values_[row]->setText(text);
    // Rows that do not apply to the call are left out.
    form_->setRowVisible(row, !text.isEmpty());
}

QString DetailsPanel::fieldText(const QString& name) const {
    const qsizetype k = fieldNames().indexOf(name);
    return k < 0 ? QString() : values_[k]->text();
}

// Noting the trace even while the index is null keeps showCall from building a second analysis of
// it. The texts on screen change only with the next showCall.
void DetailsPanel::setWaitIndex(const TTrace* trace, std::shared_ptr<const TWaitIndex> index, bool pending) {
    waitsOf_ = trace;
    waits_ = std::move(index);
    waitsPending_ = pending && !waits_;
}

void DetailsPanel::clear() {
    proc_ = nullptr;
    // The index is matched to its trace by address alone, so it is dropped here; a later trace at
    // the same address would otherwise get the old waits.
    waitsOf_ = nullptr;
    waits_.reset();
    waitsPending_ = false;
    position_ = 0;
    for (int k = 0; k < FIELDS; ++k) setField(k, QString());
    setField(KIND, tr("(no call chosen)"));
    partners_.clear();
    list_->clear();
    partnerTitle_->setVisible(false);
    list_->setVisible(false);
}

void DetailsPanel::showCall(const TTrace& trace, unsigned process, uint32_t position, double zoom) {
    // A process or position out of range empties the panel, and with it drops the wait index.
    if (process >= trace.processCount() || position >= trace.processes[process]->calls.size()) return clear();
    const TProcess& p = *trace.processes[process];
    const TFunc& f = p.calls[position];
    const TCallDetail& d = p.detailOf(position);
    proc_ = &p;
    position_ = position;

    const uint32_t kind = f.kind & ~KIND_UNFINISHED;
    QString kindText = kind == KIND_SECTION ? tr("section marker") : QString::fromStdString(funcTable().nameOf(kind));
    if (f.kind & KIND_UNFINISHED) kindText += tr(" (unfinished)");
    setField(KIND, kindText);
    const int64_t shift = trace.nodeShift(p.nodeIndex);
    setField(START, timeText(vsk::wrapAdd(f.start, shift), zoom));
    setField(END, timeText(vsk::wrapAdd(f.end, shift), zoom));
    // The node's shift would cancel out in a difference, so the raw times serve.
    setField(DURATION, durationText(vsk::wrapSub(f.end, f.start), zoom));
    // inet_ntoa reads the address in network byte order and returns a buffer it reuses, which
    // fromLatin1 copies at once.
    in_addr address{};
    address.s_addr = p.node;
    setField(NODE, QStringLiteral("%1 (%2)").arg(p.nodeIndex).arg(QString::fromLatin1(inet_ntoa(address))));
    setField(RANK, QString::number(p.rank));
    // A section marker carries its own section number in the location field, which is why its
    // File:line row is left empty below.
    const uint32_t section = kind == KIND_SECTION ? d.location : sectionAt(p, position);
    const QString sectionName = QString::fromStdString(trace.sectionName(section));
    setField(SECTION, section == 0 && sectionName.isEmpty() ? tr("none")
                      : sectionName.isEmpty()                ? QString::number(section)
                                                             : QStringLiteral("%1 (%2)").arg(sectionName).arg(section));
    setField(LOCATION, kind == KIND_SECTION ? QString() : QString::fromStdString(locationText(trace, d.location)));

    const bool message = isMessageCall(f);
    const TComm* comm = message ? p.commAt(position) : nullptr;
    if (message) {
        // A peer is numbered within its communicator. The rank is added only where it differs and
        // is known: peer 1 standing for rank 5 reads "1 (rank 5)", and "root 1 (rank 5)" in a
        // collective.
        const int32_t world = vsk::worldPeerOf(comm, d.peer);
        const QString role = (f.flags & TF_COLL) ? tr("root ") : QString();
        setField(PEER, world == d.peer || world < 0
                           ? role + QString::number(d.peer)
                           : tr("%1%2 (rank %3)").arg(role).arg(d.peer).arg(world));
        setField(TAG, (f.flags & TF_COLL) ? QString() : QString::number(d.tag));
        QString commText = d.comm == COMM_WORLD ? tr("%1 (world)").arg(d.comm)
                           : d.comm == COMM_SELF ? tr("%1 (self)").arg(d.comm)
                                                 : QString::number(d.comm);
        if (comm && comm->id != COMM_WORLD && comm->id != COMM_SELF)
            commText += tr(", %1 members").arg(comm->size);
        setField(COMM, commText);
        setField(SIZE, tr("%1 bytes").arg(d.size));
    } else {
        for (int k : {PEER, TAG, COMM, SIZE}) setField(k, QString());
    }

    // Time the call waited for a partner that came late, by kind of wait, and the call it waited
    // for: the analysis of the whole run, made once per trace (given, or made when first needed).
    QStringList waits, waitedFor;
    std::vector<std::pair<const TProcess*, uint32_t>> waitedCalls;
    if (kind != KIND_SECTION) {
        // Indexed by w.kind, so the order must follow the wait kinds.
        static const char* const names[WAIT_KINDS] = {"late sender", "late receiver", "late broadcast", "early reduce",
                                                      "N x N"};
        if (waitsOf_ != &trace) setWaitIndex(&trace, TWaitIndex::build(trace));
        // The analysis took the first process of each rank: another of the same rank has none.
        const bool analysed = waits_ && waits_->processOf(p.rank) == &p;
        for (const TWaitInstance& w : analysed ? waits_->ofCall(p.rank, position) : std::vector<TWaitInstance>()) {
            waits << tr("%1 %2").arg(QString::fromLatin1(names[w.kind]), durationText(w.wait, zoom));
            const TProcess* q = waits_->processOf(w.partnerRank);
            // The wait itself stays listed when its partner cannot be found, so Waited for may
            // have fewer lines than Wait.
            if (!q || w.partnerPosition >= q->calls.size()) continue;
            const TFunc& g = q->calls[w.partnerPosition];
            waitedFor << tr("rank %1: %2 at %3")
                             .arg(q->rank)
                             .arg(QString::fromStdString(funcTable().nameOf(g.kind & ~KIND_UNFINISHED)),
                                  timeText(alignedStart(trace, *q, g), zoom));
            // Kept aside until the links are listed, so that a call found both ways appears once,
            // as a link.
            waitedCalls.emplace_back(q, w.partnerPosition);
        }
    }
    if (waitsPending_ && kind != KIND_SECTION) waits << tr("being analysed...");
    setField(WAIT, waits.join(QLatin1Char('\n')));
    setField(WAITED_FOR, waitedFor.join(QLatin1Char('\n')));

    // Link partners: the receives of a sending call; for a receiving call, the sends linked to it
    // (from its peer for a point-to-point receive, from any member for a collective).
    partners_.clear();
    list_->clear();
    // Partners are stored by index because partnerChosen passes one on; a process that is not in
    // the trace gives -1 and its call is left out.
    auto processIndex = [&](const TProcess* q) -> int64_t {
        for (unsigned k = 0; k < trace.processCount(); ++k)
            if (trace.processes[k].get() == q) return k;
        return -1;
    };
    auto add = [&](const TProcess& q, uint32_t pos, bool outgoing) {
        const int64_t k = processIndex(&q);
        if (k < 0) return;
        const TFunc& g = q.calls[pos];
        const QString arrow = outgoing ? QStringLiteral("\u2192") : QStringLiteral("\u2190");
        list_->addItem(tr("%1 rank %2: %3 at %4")
                           .arg(arrow)
                           .arg(q.rank)
                           .arg(QString::fromStdString(funcTable().nameOf(g.kind & ~KIND_UNFINISHED)),
                                timeText(alignedStart(trace, q, g), zoom)));
        partners_.push_back(Partner{static_cast<unsigned>(k), pos});
    };
    for (const TLink& link : p.linksAt(position)) {
        const TProcess* q = trace.processByRank(link.rank);
        // positionOf is asked only once the call is known to lie in this process's calls. The
        // process was found by rank, and where two share a rank the link may lead into the other.
        if (q && link.call >= q->calls.data() && link.call < q->calls.data() + q->calls.size())
            add(*q, q->positionOf(*link.call), true);
    }
    // Links are kept with the sending process, so a receive has to search for those that point to
    // it. The match is by address, which works only because f is a reference into p.calls and not
    // a copy.
    if (f.flags & TF_RECV) {
        auto scan = [&](const TProcess& q) {
            for (const TLink& link : q.links)
                if (link.call == &f) add(q, link.send, false);
        };
        const int32_t world = vsk::worldPeerOf(comm, d.peer);
        const TProcess* sender = world >= 0 ? trace.processByRank(static_cast<uint32_t>(world)) : nullptr;
        // Without a sender in the trace, as when the peer gives no rank, every process is searched
        // just as for a collective.
        if ((f.flags & TF_COLL) || !sender) {
            for (const auto& q : trace.processes) scan(*q);
        } else {
            scan(*sender);
        }
    }
    // The calls waited for that are not linked with this one (the members of a collective) join
    // the list too.
    for (const auto& [q, pos] : waitedCalls) {
        const int64_t k = processIndex(q);
        // Process and position must both match, since positions repeat between processes. As
        // partners_ grows in this loop, two waits on the same call add it once.
        const bool listed = std::any_of(partners_.begin(), partners_.end(), [&](const Partner& e) {
            return static_cast<int64_t>(e.process) == k && e.position == pos;
        });
        if (k < 0 || listed) continue;
        const TFunc& g = q->calls[pos];
        list_->addItem(tr("waited for rank %1: %2 at %3")
                           .arg(q->rank)
                           .arg(QString::fromStdString(funcTable().nameOf(g.kind & ~KIND_UNFINISHED)),
                                timeText(alignedStart(trace, *q, g), zoom)));
        partners_.push_back(Partner{static_cast<unsigned>(k), pos});
    }
    partnerTitle_->setVisible(!partners_.empty());
    list_->setVisible(!partners_.empty());
}
