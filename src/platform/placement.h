#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace zelto {

// Where windows open on the screen.

// Moves a top-level window so that its frame sits in the middle of the
// available area of its screen. Called when the window is shown, after its
// size is final. A frame larger than the area starts at the area's left or
// top edge, so that its title bar stays on the screen. Where the window
// manager has not framed the window yet (X11), the frame of the program's
// main window is taken as its frame.
void centreOnScreen(QWidget *window);

// Makes a resizable window smaller where its frame would not fit in the
// available area of its screen, then centres it. Called when it is shown.
void fitAndCentreOnScreen(QWidget *window);

// Popups that open while others are still open are cascaded: each new one
// sits Step pixels right of and below the popup opened last that is still
// open, so that every one shows its title and text. The first of a cascade
// is centred on the screen. Where a popup would leave the available area,
// its position wraps to that edge's start (left or top), per axis.
// Where a window of frame size `wanted` covers none of `keepClear` (the
// rectangles on the screen the operator reads or clicks, each kept `gap`
// pixels away) inside `area`: the frame, as large as the room allows up to
// `wanted` (a room shorter or narrower than `wanted` gives it as much more
// of the other way as it has, up to `wanted`'s area) and never smaller
// than `least`, in the free room that holds the largest of it, at that
// room's bottom-right corner; of rooms that hold about as much (within a
// twentieth), the one nearest `wanted`'s shape, then right before left and
// bottom before top. A null rectangle where no room holds `least`.
QRect placeClear(const QRect &area, const QSize &wanted, const QSize &least, const QList<QRect> &keepClear, int gap);

// `frame` (a window's frame) moved into `area`, and made smaller where it is
// larger: a window the operator left off the screen comes back whole.
QRect clampedInto(const QRect &frame, const QRect &area);

class PopupCascade
{
public:
    static constexpr int Step = 32;

    // The top-left corner of a popup of frame size `size`, given the frame of
    // the popup opened last and still open (`previous`, null when none) and
    // the available area of the screen.
    static QPoint place(const QRect &available, const QRect &previous, const QSize &size);

    // Places a popup that is being shown (its size final) after the popups
    // placed before it and still open, and remembers it for the next one.
    static void placeAndTrack(QWidget *popup);
};

} // namespace zelto
