#pragma once
// The "Details" side panel: every field of the call last clicked or found, and the calls it is
// linked with, as entries that take the window to them.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

class QFormLayout;
class QLabel;
class QListWidget;
class TProcess;
class TTrace;
class TWaitIndex;

class DetailsPanel : public QWidget {
    Q_OBJECT
public:
    // The fields, in the order shown; fieldText takes these names.
    static const QStringList& fieldNames();

    explicit DetailsPanel(QWidget* parent = nullptr);

    // Shows the call at `position` of the process at index `process` of the trace, times in the
    // ruler's unit for `zoom`.
    void showCall(const TTrace& trace, unsigned process, uint32_t position, double zoom);
    // Back to the empty panel (no call, or the trace closed).
    void clear();
    // The wait analysis of `trace` for the Wait and Waited for fields, or `pending` while it is
    // made elsewhere; without either, showCall makes it when it first shows a call of the trace.
    void setWaitIndex(const TTrace* trace, std::shared_ptr<const TWaitIndex> index, bool pending = false);

    bool hasCall() const { return proc_ != nullptr; }
    const TProcess* shownProcess() const { return proc_; }
    uint32_t shownPosition() const { return position_; }
    // Text of a field ("Kind", "Start", ...); empty when it does not apply to the call.
    QString fieldText(const QString& name) const;
    // The link partners listed: process index and position of each, in the order shown.
    struct Partner {
        unsigned process;
        uint32_t position;
    };
    const std::vector<Partner>& partners() const { return partners_; }
    QListWidget* partnerList() const { return list_; }

signals:
    // An entry of the partner list was activated.
    void partnerChosen(unsigned process, uint32_t position);

private:
    void setField(int row, const QString& text);

    QFormLayout* form_ = nullptr;
    std::vector<QLabel*> values_;
    QLabel* partnerTitle_ = nullptr;
    QListWidget* list_ = nullptr;
    std::vector<Partner> partners_;
    const TProcess* proc_ = nullptr;
    uint32_t position_ = 0;
    // The wait analysis of the trace last shown; clear() drops it.
    const TTrace* waitsOf_ = nullptr;
    std::shared_ptr<const TWaitIndex> waits_;
    bool waitsPending_ = false;
};
