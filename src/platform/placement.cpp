#include "platform/placement.h"

#include <QGuiApplication>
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

} // namespace

// move() places a window by the top-left corner of its frame.
void centreOnScreen(QWidget *window)
{
    const QRect area = availableArea(window);
    if (area.isEmpty())
        return;
    window->move(centred(area, window->frameGeometry().size()));
}

void fitAndCentreOnScreen(QWidget *window)
{
    const QRect area = availableArea(window);
    if (area.isEmpty())
        return;
    const QSize frameExtra = window->frameGeometry().size() - window->size();
    const QSize fitting = window->size().boundedTo(area.size() - frameExtra);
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
        if (previous.isNull() && other != popup)
            previous = other->frameGeometry();
    }
    const QRect area = availableArea(popup);
    if (!area.isEmpty())
        popup->move(place(area, previous, popup->frameGeometry().size()));
    placed.removeAll(popup);
    placed.append(popup);
}

} // namespace zelto
