#pragma once

class QCoreApplication;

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
// and pressed again to act again. Other keys repeat as usual.
void answerOnePressPerKey(QCoreApplication &application);

} // namespace zelto
