#pragma once

#include <functional>

class QWidget;

namespace zelto {

// The window manager's close of a modal window (its close button, Alt+F4:
// WM_DELETE_WINDOW on X11) while a modal window shown after it blocks it: a
// message of its own waiting for an answer, or an alarm popup or notice of
// the main window. Qt drops such a close without a word (only the window on
// top of the modal windows may be closed), so the operator's click on the
// close button would do nothing. For a window given here, that close runs
// `close` instead (from the event loop, soon after the request came), which
// is to close the window whatever blocks it; a close while nothing blocks the
// window goes its usual way. Only X11 sends such closes: on other platforms
// (offscreen included) this does nothing. The window is forgotten when it is
// destroyed.
void closeEvenWhenBlocked(QWidget *window, std::function<void()> close);

// Every modal window that belongs to `window` (one whose parent chain leads
// to it, as its messages do) is answered as by its Escape key (a question:
// No), the innermost first. Windows of others (the main window's popups)
// stay open.
void dismissItsModalWindows(QWidget *window);

// What `close` usually does: dismissItsModalWindows(window), then `window`
// is closed itself.
void closeWithItsModalWindows(QWidget *window);

} // namespace zelto
