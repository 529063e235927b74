#pragma once

#include <functional>

class QWidget;

namespace zelto {

// The window manager's close of a modal window (its close button, Alt+F4:
// WM_DELETE_WINDOW on X11) while a modal window shown after it blocks it: a
// message of its own waiting for an answer, or an alarm popup or notice of
// the main window. Qt drops such a close without a word (only the window on
// top of the modal windows may be closed), so the operator's click on the
// close button would do nothing; and Qt decides that only when it delivers
// the close, after the keys read with it, whose handlers may have opened a
// message meanwhile. For a window given here, every such close of the
// window's runs `close` instead (from the event loop, soon after the request
// came), which is to close the window whatever blocks it by then, and to
// close it as its own close does where nothing does. Only X11 sends such
// closes: on other platforms (offscreen included) this does nothing. The
// window is forgotten when it is destroyed.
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
