#pragma once

// A real X server of a test's own (Xvfb) and the window manager's close
// sent to a window on it, for the tests of a window's close on X11.

#include "wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace zelto::test {

// Starts Xvfb in `xvfb`, writing its display number to `displayFile`; the
// display's name, or empty where it did not start.
inline QString startXvfb(QProcess &xvfb, const QString &displayFile)
{
    xvfb.start(QStringLiteral("/bin/sh"),
               {QStringLiteral("-c"),
                QStringLiteral("exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>\"$1\" 2>/dev/null"),
                QStringLiteral("sh"), displayFile});
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeout::Process.count() && xvfb.state() != QProcess::NotRunning) {
        QFile f(displayFile);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray text = f.readAll();
            if (text.endsWith('\n'))
                return QLatin1Char(':') + QString::fromLatin1(text.trimmed());
        }
        QTest::qWait(20);
    }
    return {};
}

// What a window manager sends when the close button of `window` is clicked
// (WM_DELETE_WINDOW); true once the X server has it.
inline bool sendDelete(const QString &display, xcb_window_t window)
{
    xcb_connection_t *c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    auto intern = [c](const char *name) {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name),
                                                           nullptr);
        const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_NONE);
        std::free(r);
        return atom;
    };
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = window;
    m.type = intern("WM_PROTOCOLS");
    m.data.data32[0] = intern("WM_DELETE_WINDOW");
    m.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&m));
    xcb_flush(c);
    // A round trip: the message is with the X server before the connection goes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return true;
}

} // namespace zelto::test
