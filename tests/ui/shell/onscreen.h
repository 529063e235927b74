#pragma once

// Where widgets are on the screen, as the layout tests compare them.

#include <QPoint>
#include <QRect>
#include <QWidget>

namespace zelto::test {

// The rectangle `widget` covers on the screen.
inline QRect onScreen(const QWidget *widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// The on-screen rectangle of `widget` that its parents do not clip (a
// scroll area's viewport).
inline QRect visibleOnScreen(const QWidget *widget)
{
    QRect visible = onScreen(widget);
    for (const QWidget *parent = widget->parentWidget(); parent && !widget->isWindow();
         widget = parent, parent = parent->parentWidget())
        visible &= onScreen(parent);
    return visible;
}

} // namespace zelto::test
