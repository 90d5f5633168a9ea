/*
 * Shows a long text by painting only the lines in sight. Appending adds bytes to one buffer and a
 * start offset for each line; line() cuts a line out of the buffer through these offsets, and
 * painting asks it for the visible ones. The vertical scroll bar counts lines and the horizontal
 * one pixels, so both ranges are recomputed whenever the text or the size changes.
 */
#include "LineView.h"

#include <QPainter>
#include <QScrollBar>
#include <algorithm>

LineView::LineView(QWidget* parent) : QAbstractScrollArea(parent) {
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
}

void LineView::clear() {
    // Fresh objects are assigned so that the memory is given back; clearing the vector would keep
    // its capacity.
    text_ = QByteArray();
    starts_ = std::vector<uint64_t>();
    widestChars_ = 0;
    updateScrollBars();
    viewport()->update();
}

void LineView::appendPlainText(const QString& line) { appendLines(line.toUtf8() + '\n'); }

void LineView::appendLines(const QByteArray& lines) {
    // Must be read before the text grows, since the new range moves the maximum. The view follows
    // new lines only if it stood at the end.
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    qsizetype from = 0;
    while (from < lines.size()) {
        qsizetype end = lines.indexOf('\n', from);
        if (end < 0) end = lines.size();
        // Offsets build on the old text size, so the bytes are appended only after this loop: 6
        // bytes held and "ab\ncd\n" added give starts 6 and 9.
        starts_.push_back(static_cast<uint64_t>(text_.size() + from));
        int chars = 0;
        for (qsizetype k = from; k < end; ++k) chars += lines[k] == '\t' ? 8 : 1;
        widestChars_ = std::max(widestChars_, chars);
        from = end + 1;
    }
    text_ += lines;
    // Closes an unfinished last line, because line() and toPlainText() drop one byte at the end.
    if (!text_.endsWith('\n')) text_ += '\n';
    updateScrollBars();
    if (atEnd) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update();
}

void LineView::squeeze() {
    text_.squeeze();
    starts_.shrink_to_fit();
}

QString LineView::line(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= starts_.size()) return QString();
    const uint64_t a = starts_[static_cast<size_t>(i)];
    const uint64_t b = static_cast<size_t>(i) + 1 < starts_.size() ? starts_[static_cast<size_t>(i) + 1] - 1
                                                                   : static_cast<uint64_t>(text_.size()) - 1;
    return QString::fromUtf8(text_.constData() + a, static_cast<qsizetype>(b - a));
}

QString LineView::toPlainText() const {
    if (text_.isEmpty()) return QString();
    return QString::fromUtf8(text_.constData(), text_.size() - 1);  // without the last line's end
}

void LineView::updateScrollBars() {
    const int lineHeight = std::max(1, fontMetrics().lineSpacing());
    const int page = std::max(1, viewport()->height() / lineHeight);
    verticalScrollBar()->setPageStep(page);
    verticalScrollBar()->setRange(0, std::max(0, lineCount() - page));
    const int width = widestChars_ * fontMetrics().averageCharWidth() + 8;
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setRange(0, std::max(0, width - viewport()->width()));
}

void LineView::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    updateScrollBars();
}

void LineView::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    const QFontMetrics fm = fontMetrics();
    const int lineHeight = std::max(1, fm.lineSpacing());
    const int first = verticalScrollBar()->value();
    const int x = 4 - horizontalScrollBar()->value();
    const int tab = 8 * fm.horizontalAdvance(QLatin1Char(' '));
    p.setPen(palette().color(QPalette::Text));
    for (int i = first, y = 0; i < lineCount() && y < viewport()->height(); ++i, y += lineHeight) {
        const QString text = line(i);
        // Tabs to the next multiple of eight spaces.
        int cx = x;
        qsizetype from = 0;
        while (from <= text.size()) {
            qsizetype t = text.indexOf('\t', from);
            if (t < 0) t = text.size();
            const QString part = text.mid(from, t - from);
            p.drawText(cx, y + fm.ascent(), part);
            cx += fm.horizontalAdvance(part);
            // Measured from the line's start, so stops do not shift with scrolling. With tab 40,
            // offset 50 goes to 80, and offset 40 also to 80, so a tab always advances.
            if (t < text.size()) cx = x + ((cx - x) / tab + 1) * tab;
            from = t + 1;
        }
    }
}
