#include "platform/placement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace zelto {

namespace {

QRect availableArea(const QWidget *window)
{
    const QScreen *screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// Centres a rectangle of `size` in `area`, never above or left of it.
QPoint centred(const QRect &area, const QSize &size)
{
    return {area.left() + qMax(0, (area.width() - size.width()) / 2),
            area.top() + qMax(0, (area.height() - size.height()) / 2)};
}

QMargins ownFrameMargins(const QWidget *window)
{
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

// The frame a window will have. Under X11 the window manager adds it only
// once the window is on the screen; until then the frame of another window
// of the program that has one (the main window) stands in for it.
QMargins expectedFrameMargins(const QWidget *window)
{
    const QMargins own = ownFrameMargins(window);
    if (!own.isNull())
        return own;
    for (const QWidget *other : QApplication::topLevelWidgets()) {
        if (other == window || !other->isVisible())
            continue;
        const QMargins margins = ownFrameMargins(other);
        if (!margins.isNull())
            return margins;
    }
    return {};
}

// Puts the window's frame, as expected, at `frameTopLeft`. move() takes the
// frame's corner, but places the window itself there while it has no frame.
void moveFrameTo(QWidget *window, const QPoint &frameTopLeft, const QMargins &margins)
{
    if (ownFrameMargins(window).isNull())
        window->move(frameTopLeft + QPoint(margins.left(), margins.top()));
    else
        window->move(frameTopLeft);
}

} // namespace

void centreOnScreen(QWidget *window)
{
    const QRect area = availableArea(window);
    if (area.isEmpty())
        return;
    const QMargins margins = expectedFrameMargins(window);
    moveFrameTo(window, centred(area, window->size().grownBy(margins)), margins);
}

void fitAndCentreOnScreen(QWidget *window)
{
    const QRect area = availableArea(window);
    if (area.isEmpty())
        return;
    const QMargins margins = expectedFrameMargins(window);
    const QSize fitting = window->size().boundedTo(area.size().shrunkBy(margins));
    if (fitting != window->size())
        window->resize(fitting);
    centreOnScreen(window);
}

QPoint PopupCascade::place(const QRect &available, const QRect &previous, const QSize &size)
{
    if (previous.isNull())
        return centred(available, size);
    QPoint at = previous.topLeft() + QPoint(Step, Step);
    if (at.x() + size.width() - 1 > available.right())
        at.setX(available.left());
    if (at.y() + size.height() - 1 > available.bottom())
        at.setY(available.top());
    return at;
}

void PopupCascade::placeAndTrack(QWidget *popup)
{
    // Popups placed so far, oldest first; closed and deleted ones drop out.
    static QList<QPointer<QWidget>> placed;
    QRect previous;
    for (qsizetype i = placed.size() - 1; i >= 0; --i) {
        QWidget *other = placed.at(i);
        if (!other || !other->isVisible()) {
            placed.removeAt(i);
            continue;
        }
        // Its frame may not be known yet either when it opened just before.
        if (previous.isNull() && other != popup)
            previous = other->geometry().marginsAdded(expectedFrameMargins(other));
    }
    const QRect area = availableArea(popup);
    if (!area.isEmpty()) {
        const QMargins margins = expectedFrameMargins(popup);
        moveFrameTo(popup, place(area, previous, popup->size().grownBy(margins)), margins);
    }
    placed.removeAll(popup);
    placed.append(popup);
}

} // namespace zelto
