#pragma once
// A read-only text view for long lists of lines: the text is kept once as UTF-8 with the start of
// each line, and only the lines in sight are laid out and painted, so its memory follows the text.
#include <QAbstractScrollArea>
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

class LineView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit LineView(QWidget* parent = nullptr);

    void clear();
    // Appends one line at the end (as a plain-text box's appendPlainText does).
    void appendPlainText(const QString& line);
    // Appends lines given as UTF-8, each ended by '\n'.
    void appendLines(const QByteArray& utf8Lines);
    // Gives back the room kept for further lines (after the last append of a run).
    void squeeze();
    // The whole text, lines joined by '\n'.
    QString toPlainText() const;
    int lineCount() const { return static_cast<int>(starts_.size()); }
    QString line(int i) const;
    bool isReadOnly() const { return true; }
    // Bytes held for the text and its line starts.
    size_t memoryBytes() const { return text_.capacity() + starts_.capacity() * sizeof(uint64_t); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void updateScrollBars();

    QByteArray text_;               // every line followed by '\n'
    std::vector<uint64_t> starts_;  // byte offset of each line in text_
    int widestChars_ = 0;           // longest line in characters, tabs counted as 8
};
