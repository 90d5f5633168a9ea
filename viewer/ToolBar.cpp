/*
 * Builds the strip of command buttons, with icons painted in code instead of loaded from image
 * files. One table in the constructor ties each button's position, face, shortcut, slot and tool
 * tip together. A click runs the slot, which emits the matching signal, and whoever is connected
 * to it does the work. A new command therefore needs a table row, a slot and a signal. The open
 * button also has a right-click menu, which setOpenMenu can supply or replace at any time after
 * construction.
 */
#include "ToolBar.h"

#include <QIcon>
#include <QKeySequence>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QRadialGradient>

namespace {

// The drawing functions below use fixed coordinates made for this size, so a change here calls for
// redrawing the icons too.
constexpr int kIcon = 25;

// A transparent 25 x 25 canvas; the drawing function paints on it with antialiasing.
template <typename Draw>
QIcon drawIcon(Draw draw) {
    QPixmap pm(kIcon, kIcon);
    // A new pixmap has undefined contents, so it must be cleared before anything is painted.
    pm.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is handed to the icon; a pixmap
        // should not be copied while it is being painted on.
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        draw(p);
    }
    return QIcon(pm);
}

QIcon openIcon() {
    return drawIcon([](QPainter& p) {
        // Back of the folder with its tab.
        QPainterPath back;
        back.moveTo(1, 23);
        back.lineTo(1, 11);
        back.lineTo(3, 9);
        back.lineTo(8, 9);
        back.lineTo(10, 11);
        back.lineTo(19, 11);
        back.lineTo(19, 23);
        back.closeSubpath();
        p.setPen(QPen(QColor(120, 80, 0), 1));
        p.setBrush(QColor(200, 150, 30));
        p.drawPath(back);
        // Opened front flap, slanted.
        QPolygonF front;
        // Painted after the back and sharing its bottom corners (1, 23) and (19, 23), so the flap
        // covers the lower part and seems hinged there.
        front << QPointF(1, 23) << QPointF(5, 15) << QPointF(24, 15) << QPointF(19, 23);
        p.setBrush(QColor(250, 210, 80));
        p.drawPolygon(front);
        // Curved arrow above the folder, pointing down into it.
        QPainterPath arc;
        arc.moveTo(7, 8);
        arc.cubicTo(8, 1, 18, 0, 20, 7);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(0, 110, 0), 2, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(arc);
        QPolygonF head;
        head << QPointF(16, 6) << QPointF(23, 5) << QPointF(20.5, 12);
        // Without a pen the head keeps its exact outline; the arc's 2 pixel pen would thicken it.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 110, 0));
        p.drawPolygon(head);
    });
}

QIcon closeIcon() {
    return drawIcon([](QPainter& p) {
        // The light centre lies up and left of the disc's centre (12.5, 12.5), which makes the
        // disc look rounded.
        QRadialGradient shade(QPointF(9, 8), 14);
        shade.setColorAt(0, QColor(150, 150, 150));
        shade.setColorAt(1, QColor(40, 40, 40));
        p.setPen(QPen(QColor(30, 30, 30), 1));
        p.setBrush(shade);
        // The half-pixel offsets place the 1 pixel outline on whole pixels at its outermost points
        // and centre the disc on the canvas.
        p.drawEllipse(QRectF(1.5, 1.5, 22, 22));
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8, 8), QPointF(17, 17));
        p.drawLine(QPointF(17, 8), QPointF(8, 17));
    });
}

// Magnifying glass: lens at the upper middle, handle to the lower right, and a small sign
// (plus or minus) at the lower left.
QIcon zoomIcon(bool plus) {
    return drawIcon([plus](QPainter& p) {
        // The handle comes first so that the lens, painted next, covers its inner end.
        p.setPen(QPen(QColor(90, 60, 20), 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(17, 16), QPointF(22.5, 21.5));
        p.setPen(QPen(QColor(40, 40, 40), 2));
        p.setBrush(QColor(190, 225, 255));
        p.drawEllipse(QPointF(12, 10), 7, 7);
        p.setPen(QPen(QColor(255, 255, 255, 200), 1.5));
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock:
        // this glint starts at 100 degrees and spans 70, at the lens's upper left.
        p.drawArc(QRectF(8, 6, 8, 8), 100 * 16, 70 * 16);
        p.setPen(QPen(QColor(0, 0, 0), 2.2, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(QPointF(1, 20), QPointF(9, 20));
        // Both signs share the horizontal stroke; the plus adds a vertical one crossing it at (5,
        // 20).
        if (plus) p.drawLine(QPointF(5, 16), QPointF(5, 24));
    });
}

QIcon paletteIcon() {
    return drawIcon([](QPainter& p) {
        QLinearGradient g(QPointF(2, 0), QPointF(23, 0));
        g.setColorAt(0, QColor(255, 0, 0));
        g.setColorAt(1, QColor(0, 0, 255));
        // drawIcon has turned antialiasing on; off again, the straight edges at whole coordinates
        // stay sharp.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(g);
        p.drawRect(1, 5, 22, 14);
    });
}

QIcon funnelIcon() {
    return drawIcon([](QPainter& p) {
        QPolygonF f;
        // Runs clockwise from the upper left corner; the spout's lower end is slanted, from y = 22
        // down to 24.
        f << QPointF(1.5, 3) << QPointF(23.5, 3) << QPointF(14.5, 13) << QPointF(14.5, 22) << QPointF(10.5, 24)
          << QPointF(10.5, 13);
        QLinearGradient g(QPointF(1, 0), QPointF(24, 0));
        g.setColorAt(0, QColor(200, 200, 200));
        g.setColorAt(1, QColor(100, 100, 100));
        p.setPen(QPen(QColor(60, 60, 60), 1));
        p.setBrush(g);
        p.drawPolygon(f);
        p.setPen(QPen(QColor(230, 230, 230), 1));
        p.drawLine(QPointF(4, 4.5), QPointF(21, 4.5));
    });
}

QIcon statIcon() {
    return drawIcon([](QPainter& p) {
        static const QColor colours[6] = {QColor(0, 0, 255),   QColor(255, 0, 0),   QColor(0, 190, 0),
                                          QColor(0, 220, 220), QColor(240, 230, 0), QColor(0, 0, 130)};
        static const int heights[6] = {12, 20, 8, 16, 22, 10};
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QPen(Qt::black, 1));
        p.drawLine(0, 24, 24, 24);
        for (int i = 0; i < 6; ++i) {
            p.setBrush(colours[i]);
            // The bars stand on the base line at y = 24, so each top is 24 minus its height. With
            // its outline a bar takes 4 pixels: the last one starts at 21 and ends at 24, the
            // canvas's last column.
            p.drawRect(1 + 4 * i, 24 - heights[i], 3, heights[i]);
        }
    });
}

QIcon checkIcon() {
    return drawIcon([](QPainter& p) {
        QPainterPath tick;
        tick.moveTo(3, 13);
        tick.lineTo(10, 21);
        tick.lineTo(22, 3);
        p.setPen(QPen(QColor(220, 0, 0), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(tick);
    });
}

}  // namespace

ToolBar::ToolBar(QWidget* parent, const char* name) : QWidget(parent) {
    if (name) setObjectName(QString::fromLatin1(name));
    // Room for the 31 pixel buttons with 2 pixels above and below.
    setMinimumHeight(35);

    struct Button {
        int x;
        QIcon icon;
        QString text;
        QKeySequence key;
        void (ToolBar::*slot)();
        QString command;  // named in the tool tip, with the key
    };
    // Neighbours in a group are 31 pixels apart and touch; wider steps, such as 33 to 80, separate
    // the groups. There is no layout, so inserting a button means moving the x of those after it.
    const Button buttons[] = {
        {2, openIcon(), QString(), QKeySequence(Qt::CTRL | Qt::Key_O), &ToolBar::slotfOpen, tr("Open a trace")},
        {33, closeIcon(), QString(), QKeySequence(Qt::CTRL | Qt::Key_X), &ToolBar::slotfClose, tr("Close the trace")},
        {80, zoomIcon(true), QString(), QKeySequence(Qt::Key_Equal), &ToolBar::slotvZoomIn, tr("Zoom in")},
        {111, zoomIcon(false), QString(), QKeySequence(Qt::Key_Minus), &ToolBar::slotvZoomOut, tr("Zoom out")},
        {142, QIcon(), tr("All"), QKeySequence(Qt::Key_1), &ToolBar::slotvZoomAll, tr("Zoom to the whole trace")},
        {187, paletteIcon(), QString(), QKeySequence(), &ToolBar::slotvPalette, tr("Colours of the calls")},
        {218, funnelIcon(), QString(), QKeySequence(), &ToolBar::slotFltMenu,
         tr("Filter menu: events, nodes, processes, links")},
        {249, statIcon(), QString(), QKeySequence(), &ToolBar::slotStatMenu, tr("Statistics menu")},
        {280, checkIcon(), QString(), QKeySequence(Qt::CTRL | Qt::Key_H), &ToolBar::slotCheck, tr("Check the trace")},
        {325, QIcon(), tr("View"), QKeySequence(), &ToolBar::slotViewMenu, tr("View menu: status bar and other views")},
    };
    for (const Button& b : buttons) {
        auto* button = new QPushButton(b.text, this);
        button->setGeometry(b.x, 2, 31, 31);
        if (!b.icon.isNull()) {
            button->setIcon(b.icon);
            button->setIconSize(QSize(kIcon, kIcon));
        }
        // Rows without a key, such as the palette and the menus, get no shortcut.
        if (!b.key.isEmpty()) button->setShortcut(b.key);
        // The command and, where it has one, its key; zoom in also answers to '+'.
        QString keys = b.key.toString(QKeySequence::NativeText);
        // This changes the tip text alone; the shortcut set above stays '='.
        if (b.slot == &ToolBar::slotvZoomIn) keys += QStringLiteral(", +");
        // Passing both arguments in one call fills both places in a single pass, so a percent sign
        // in the first text is not taken for a placeholder.
        button->setToolTip(keys.isEmpty() ? b.command : tr("%1 (%2)").arg(b.command, keys));
        // Buttons never take the keyboard focus, so the arrow keys always reach the window.
        button->setFocusPolicy(Qt::NoFocus);
        connect(button, &QPushButton::clicked, this, b.slot);
        // The row is recognised by its slot, since the button texts are translated.
        if (b.slot == &ToolBar::slotViewMenu) button->setObjectName(QStringLiteral("view"));
        if (b.slot == &ToolBar::slotfOpen) openButton_ = button;
    }
    // The loop must have met the slotfOpen row by now, otherwise the pointer is still null.
    openButton_->setObjectName(QStringLiteral("open"));
    // With this policy Qt emits customContextMenuRequested on a right click; the default policy
    // would not.
    openButton_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(openButton_, &QWidget::customContextMenuRequested, this, [this] {
        // The QPointer turns null when the menu is destroyed, so a right click then does nothing.
        // The menu opens at the button's lower left corner.
        if (openMenu_) openMenu_->popup(openButton_->mapToGlobal(QPoint(0, openButton_->height())));
    });
}

// The bar does not take ownership; null switches the right-click menu off.
void ToolBar::setOpenMenu(QMenu* menu) { openMenu_ = menu; }

void ToolBar::slotfOpen() { emit signalfOpen(); }
void ToolBar::slotfClose() { emit signalfClose(); }
void ToolBar::slotvZoomIn() { emit signalvZoomIn(); }
void ToolBar::slotvZoomOut() { emit signalvZoomOut(); }
void ToolBar::slotvZoomAll() { emit signalvZoomAll(); }
void ToolBar::slotvPalette() { emit signalvPalette(); }
void ToolBar::slotFltMenu() { emit signalFltMenu(); }
void ToolBar::slotStatMenu() { emit signalStatMenu(); }
void ToolBar::slotCheck() { emit signalCheck(); }
void ToolBar::slotViewMenu() { emit signalViewMenu(); }
