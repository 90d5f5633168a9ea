/*
 * Turns a row of input fields into a TCallCriteria for finding calls; no search happens here.
 * Edits and choices emit criteriaChanged, which carries no values, and criteria() then parses the
 * fields afresh, so the widgets themselves hold the state. The signal also fires while a field
 * holds invalid text, so a receiver has to expect criteria() to return nothing. setTrace() must
 * run for each new trace because it fills the section list. Results come back as text through
 * setStatus().
 */
#include "FindBar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QToolButton>
#include <limits>

#include "TFunc.h"
#include "TFuncTable.h"
#include "TTrace.h"

namespace {

// The parent owns the field. The object name lets findChild() tell the otherwise alike fields
// apart.
QLineEdit* makeEdit(QWidget* parent, const QString& name, const QString& hint, int width) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setPlaceholderText(hint);
    e->setClearButtonEnabled(false);
    e->setFixedWidth(width);
    return e;
}

// An integer field: unset when blank; false when not a number of that type.
template <typename T>
bool parseField(const QLineEdit* e, std::optional<T>& out) {
    const QString t = e->text().trimmed();
    if (t.isEmpty()) return true;
    bool ok = false;
    const qlonglong v = t.toLongLong(&ok);
    // Compares in 64 bits before narrowing: for a 32-bit signed T, 3000000000 is refused instead
    // of wrapping to a negative number. On failure out keeps its old value.
    if (!ok || v < static_cast<qlonglong>(std::numeric_limits<T>::min()) ||
        v > static_cast<qlonglong>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(v);
    return true;
}

}  // namespace

FindBar::FindBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("findbar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(4);

    row->addWidget(new QLabel(tr("Find:"), this));
    kind_ = new QComboBox(this);
    kind_->setObjectName(QStringLiteral("kind"));
    // The data -1 stands for no restriction; criteria() sets the kind only for values from 0 up.
    kind_->addItem(tr("any kind"), -1);
    static const TFuncTable table;
    for (const auto& [code, name] : table.entries()) kind_->addItem(QString::fromStdString(name), code);
    kind_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    kind_->setMinimumContentsLength(12);
    row->addWidget(kind_);

    rank_ = makeEdit(this, QStringLiteral("rank"), tr("rank, a-b"), 70);
    row->addWidget(rank_);
    section_ = new QComboBox(this);
    section_->setObjectName(QStringLiteral("section"));
    section_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    section_->setMinimumContentsLength(10);
    row->addWidget(section_);
    location_ = makeEdit(this, QStringLiteral("location"), tr("file:line"), 100);
    row->addWidget(location_);
    duration_ = makeEdit(this, QStringLiteral("duration"), tr("min [mks]"), 70);
    row->addWidget(duration_);
    peer_ = makeEdit(this, QStringLiteral("peer"), tr("peer"), 50);
    row->addWidget(peer_);
    tag_ = makeEdit(this, QStringLiteral("tag"), tr("tag"), 50);
    row->addWidget(tag_);

    // Appends to the row at once, so the order of the calls is the order on screen.
    auto button = [&](const QString& text, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setText(text);
        b->setToolTip(tip);
        b->setAutoRaise(true);
        row->addWidget(b);
        return b;
    };
    QToolButton* previous = button(QStringLiteral("\u25C0"), tr("Previous match (Shift+F3)"));
    QToolButton* next = button(QStringLiteral("\u25B6"), tr("Next match (F3)"));
    highlight_ = new QCheckBox(tr("Highlight all"), this);
    highlight_->setObjectName(QStringLiteral("highlight"));
    row->addWidget(highlight_);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("findstatus"));
    status_->setMinimumWidth(110);
    // The only item with a stretch factor, so it takes the width left over and the buttons after
    // it sit at the right end.
    row->addWidget(status_, 1);
    QToolButton* csv = button(tr("CSV"), tr("Write the matches to a CSV file"));
    csv->setObjectName(QStringLiteral("findcsv"));
    QToolButton* close = button(QStringLiteral("\u2715"), tr("Close the find bar (Esc)"));

    // Needs section_ to exist. Running before the connections, it adds the first section entry
    // without reaching the slots connected below.
    setTrace(nullptr);
    connect(previous, &QToolButton::clicked, this, &FindBar::findPrevious);
    connect(next, &QToolButton::clicked, this, &FindBar::findNext);
    connect(close, &QToolButton::clicked, this, &FindBar::closeRequested);
    connect(csv, &QToolButton::clicked, this, &FindBar::exportRequested);
    connect(highlight_, &QCheckBox::toggled, this, &FindBar::highlightChanged);
    connect(kind_, &QComboBox::currentIndexChanged, this, &FindBar::criteriaChanged);
    connect(section_, &QComboBox::currentIndexChanged, this, &FindBar::criteriaChanged);
    for (QLineEdit* e : {rank_, location_, duration_, peer_, tag_}) {
        connect(e, &QLineEdit::textChanged, this, &FindBar::criteriaChanged);
        connect(e, &QLineEdit::returnPressed, this, &FindBar::findNext);
    }
}

void FindBar::setTrace(const TTrace* trace) {
    // clear() leaves no current item, whose data would read as section 0, and the first addItem()
    // selects a new one. Blocking the combo box hides these steps from listeners; the bar itself
    // is not blocked and emits once at the end, with "any section" selected.
    const QSignalBlocker block(section_);
    section_->clear();
    section_->addItem(tr("any section"), -1);
    if (trace) {
        for (uint32_t n : trace->sectionsUsed()) {
            const QString name = QString::fromStdString(trace->sectionName(n));
            section_->addItem(name.isEmpty() ? QString::number(n) : QStringLiteral("%1 (%2)").arg(name).arg(n),
                              static_cast<qlonglong>(n));
        }
    }
    emit criteriaChanged();
}

// Stops at the first invalid field, returning nothing and putting the reason in error; success
// clears error. A null error is allowed.
std::optional<TCallCriteria> FindBar::criteria(QString* error) const {
    TCallCriteria c;
    auto fail = [&](const QString& what) -> std::optional<TCallCriteria> {
        if (error) *error = what;
        return std::nullopt;
    };
    if (const qlonglong k = kind_->currentData().toLongLong(); k >= 0) c.kind = static_cast<uint32_t>(k);
    if (const qlonglong s = section_->currentData().toLongLong(); s >= 0) c.section = static_cast<uint32_t>(s);
    const QString ranks = rank_->text().trimmed();
    if (!ranks.isEmpty()) {
        // "3" gives 3 to 3, "2-5" gives 2 to 5, "4-" has no upper bound and "-4" no lower one, so
        // a minus sign is never part of a number. A lone "-" sets neither bound.
        static const QRegularExpression re(QStringLiteral("^(\\d*)\\s*(-\\s*(\\d*))?$"));
        const QRegularExpressionMatch m = re.match(ranks);
        if (!m.hasMatch()) return fail(tr("Invalid rank"));
        bool ok = true;
        // The pattern admits digits of any length; toUInt() fails on those beyond the unsigned
        // range.
        if (!m.captured(1).isEmpty()) c.rankLo = m.captured(1).toUInt(&ok);
        if (!ok) return fail(tr("Invalid rank"));
        if (m.captured(2).isEmpty()) {
            c.rankHi = c.rankLo;  // a single rank
        } else if (!m.captured(3).isEmpty()) {
            c.rankHi = m.captured(3).toUInt(&ok);
            if (!ok) return fail(tr("Invalid rank"));
        }
        // Accepts a range typed backwards: "7-3" becomes 3 to 7.
        if (c.rankLo && c.rankHi && *c.rankLo > *c.rankHi) std::swap(c.rankLo, c.rankHi);
    }
    // Passed on as typed, apart from outer spaces; its form is not checked here.
    c.location = location_->text().trimmed().toStdString();
    std::optional<int64_t> minimum;
    // A blank field means a minimum of 0, while a negative number is an error.
    if (!parseField(duration_, minimum) || (minimum && *minimum < 0)) return fail(tr("Invalid duration"));
    c.minDuration = minimum.value_or(0);
    if (!parseField(peer_, c.peer)) return fail(tr("Invalid peer"));
    if (!parseField(tag_, c.tag)) return fail(tr("Invalid tag"));
    if (error) error->clear();
    return c;
}

bool FindBar::highlightAll() const { return highlight_->isChecked(); }
// highlightChanged follows only if the state really changes, since toggled is not emitted
// otherwise.
void FindBar::setHighlightAll(bool on) { highlight_->setChecked(on); }
void FindBar::setStatus(const QString& text) { status_->setText(text); }
QString FindBar::status() const { return status_->text(); }
void FindBar::focusFields() { kind_->setFocus(Qt::ShortcutFocusReason); }

// Receives keys the focused field left unhandled. Escape only asks for closing, the bar does not
// hide itself; other keys go to the base class, which lets them travel on to the parent.
void FindBar::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        emit closeRequested();
        return;
    }
    QWidget::keyPressEvent(e);
}
