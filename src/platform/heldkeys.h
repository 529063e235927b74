#pragma once

class QCoreApplication;
class QWidget;

namespace zelto {

// A key held down answers one window at most. Escape, Return and Enter
// close or answer the window they are pressed in (a message box, the
// password prompt, the viewer); the repeats of such a key held down, or
// left down in the X server (a press sent through XTEST whose release never
// came: `xdotool key --window <box> Return` presses the key by XTEST while
// the box has the focus and sends the release to the box's window, gone by
// then), would close every window that opens after it, a notice, the
// viewer, a menu, as soon as it opens. Those repeats are dropped for every
// window of `application`: the first press acts, the key must be released
// and pressed again to act again. Other keys repeat as usual, and so do
// Return and Enter in a window where they only move the focus
// (enterMovesFocusIn).
void answerOnePressPerKey(QCoreApplication &application);

// In `window` Return and Enter move the focus from field to field as Tab
// does, answering nothing: each repeat of the key held down moves it one
// field further. Escape still acts once per press there, and a message or
// a notice opened over the window still takes one press of each key.
void enterMovesFocusIn(QWidget &window);

} // namespace zelto
