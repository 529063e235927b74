#include "platform/placement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {

// `wanted` within `room`: where the room is shorter (narrower), as much
// wider (taller) as it has room for, up to `wanted`'s area.
QSize fittedInto(const QSize &wanted, const QSize &room)
{
    QSize size = wanted.boundedTo(room);
    const long long most = static_cast<long long>(wanted.width()) * wanted.height();
    if (size.height() < wanted.height() && size.height() > 0)
        size.setWidth(static_cast<int>(std::min<long long>(room.width(), most / size.height())));
    else if (size.width() < wanted.width() && size.width() > 0)
        size.setHeight(static_cast<int>(std::min<long long>(room.height(), most / size.width())));
    return size;
}

} // namespace

QRect placeClear(const QRect &area, const QSize &wanted, const QSize &least, const QList<QRect> &keepClear, int gap)
{
    // The rooms are the largest free rectangles: between two edges (the
    // area's or an obstacle's) across, each gap between the obstacles
    // within that span down.
    std::vector<QRect> obstacles;
    for (const QRect &r : keepClear) {
        const QRect kept = r.adjusted(-gap, -gap, gap, gap) & area;
        if (!kept.isEmpty())
            obstacles.push_back(kept);
    }
    std::vector<int> lefts{area.left()};
    std::vector<int> rights{area.right()};
    for (const QRect &r : obstacles) {
        if (r.right() < area.right())
            lefts.push_back(r.right() + 1);
        if (r.left() > area.left())
            rights.push_back(r.left() - 1);
    }
    QRect best;
    QRect bestRoom;
    long long bestArea = -1;
    // How far a size is from `wanted`'s shape (0: the same).
    const auto distortion = [&](const QSize &size) {
        return std::abs(std::log(double(size.width()) / size.height() * wanted.height() / wanted.width()));
    };
    const auto better = [&](const QRect &room, const QSize &size) {
        const long long a = static_cast<long long>(size.width()) * size.height();
        // Rooms that give about as much (within a twentieth) are told apart
        // by the shape they give (a wider one reads better than a narrow
        // strip), then by their place.
        if (bestArea < 0 || a * 20 > bestArea * 21 || a * 21 < bestArea * 20)
            return a > bestArea;
        const QSize bestSize = best.size();
        if (std::abs(distortion(size) - distortion(bestSize)) > 0.01)
            return distortion(size) < distortion(bestSize);
        if (room.right() != bestRoom.right())
            return room.right() > bestRoom.right();
        return room.bottom() > bestRoom.bottom();
    };
    std::vector<const QRect *> across;
    for (int left : lefts) {
        for (int right : rights) {
            if (right - left + 1 < least.width())
                continue;
            across.clear();
            for (const QRect &r : obstacles)
                if (r.left() <= right && r.right() >= left)
                    across.push_back(&r);
            std::sort(across.begin(), across.end(), [](const QRect *a, const QRect *b) { return a->top() < b->top(); });
            int top = area.top();
            const auto room = [&](int bottom) {
                if (bottom - top + 1 < least.height())
                    return;
                const QRect free(QPoint(left, top), QPoint(right, bottom));
                const QSize size = fittedInto(wanted, free.size());
                if (better(free, size)) {
                    bestArea = static_cast<long long>(size.width()) * size.height();
                    bestRoom = free;
                    best = QRect(QPoint(free.right() + 1 - size.width(), free.bottom() + 1 - size.height()), size);
                }
            };
            for (const QRect *r : across) {
                room(r->top() - 1);
                top = std::max(top, r->bottom() + 1);
            }
            room(area.bottom());
        }
    }
    return best;
}

QRect clampedInto(const QRect &frame, const QRect &area)
{
    const QSize size = frame.size().boundedTo(area.size());
    const int x = std::clamp(frame.left(), area.left(), area.right() + 1 - size.width());
    const int y = std::clamp(frame.top(), area.top(), area.bottom() + 1 - size.height());
    return {QPoint(x, y), size};
}

} // namespace zelto
