#pragma once
// The find bar above the diagram: what calls to look for (kind, rank or rank range, section,
// file:line text, minimum duration, peer, tag), next and previous, "Highlight all" and the count.
#include <QString>
#include <QWidget>
#include <optional>

#include "CallSearch.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class TTrace;

class FindBar : public QWidget {
    Q_OBJECT
public:
    explicit FindBar(QWidget* parent = nullptr);

    // Fills the section list from the trace (null: only "any").
    void setTrace(const TTrace* trace);
    // The criteria as entered; empty with `error` set when a field does not parse.
    std::optional<TCallCriteria> criteria(QString* error = nullptr) const;
    bool highlightAll() const;
    void setHighlightAll(bool on);
    // The line under the fields: the count, the match gone to, or what is wrong.
    void setStatus(const QString& text);
    QString status() const;

    QComboBox* kindBox() const { return kind_; }
    QLineEdit* rankEdit() const { return rank_; }
    QComboBox* sectionBox() const { return section_; }
    QLineEdit* locationEdit() const { return location_; }
    QLineEdit* durationEdit() const { return duration_; }
    QLineEdit* peerEdit() const { return peer_; }
    QLineEdit* tagEdit() const { return tag_; }
    // Gives the first field the keyboard.
    void focusFields();

signals:
    void criteriaChanged();
    void findNext();
    void findPrevious();
    void highlightChanged(bool on);
    void closeRequested();
    // The matches as CSV, into a file the user picks.
    void exportRequested();

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    QComboBox* kind_ = nullptr;
    QLineEdit* rank_ = nullptr;
    QComboBox* section_ = nullptr;
    QLineEdit* location_ = nullptr;
    QLineEdit* duration_ = nullptr;
    QLineEdit* peer_ = nullptr;
    QLineEdit* tag_ = nullptr;
    QCheckBox* highlight_ = nullptr;
    QLabel* status_ = nullptr;
};
