#pragma once

// A real X server of a test's own (Xvfb) and the window manager's close
// sent to a window on it, for the tests of a window's close on X11.

#include "wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>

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

// A key of `keycode` pressed and released in `window` as the X server
// passes them on (to the window's focused control); true once the X server
// has them.
inline bool sendKey(const QString &display, xcb_window_t window, xcb_keycode_t keycode)
{
    xcb_connection_t *c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    for (const uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
        xcb_key_press_event_t key{};
        key.response_type = type;
        key.detail = keycode;
        key.time = XCB_CURRENT_TIME;
        key.root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        key.event = window;
        key.child = XCB_NONE;
        key.same_screen = 1;
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE,
                       reinterpret_cast<const char *>(&key));
    }
    xcb_flush(c);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return true;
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

// A probe program of a test, run on an X server of its own (Xvfb) with
// Qt's X11 platform; both end with the object. The probe writes what it
// sees to its output, which the test waits for.
class ProbeOnXvfb
{
public:
    ProbeOnXvfb() = default;
    ProbeOnXvfb(const ProbeOnXvfb &) = delete;
    ProbeOnXvfb &operator=(const ProbeOnXvfb &) = delete;
    ~ProbeOnXvfb()
    {
        for (QProcess *p : {&m_probe, &m_xvfb}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    // Starts the X server (its display number written to `displayFile`)
    // and `program` on it with `arguments`; the display's name, or empty
    // where either did not start.
    QString start(const QString &program, const QStringList &arguments, const QString &displayFile)
    {
        const QString display = startXvfb(m_xvfb, displayFile);
        if (display.isEmpty())
            return {};
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("XAUTHORITY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), display);
        m_probe.setProcessEnvironment(environment);
        m_probe.setProcessChannelMode(QProcess::MergedChannels);
        m_probe.start(program, arguments);
        return m_probe.waitForStarted(int(timeout::Process.count())) ? display : QString();
    }

    // Runs until the probe's output matches `pattern` (or the probe ends,
    // or timeout::Process passes); the match, or none.
    QRegularExpressionMatch waitForOutput(const QRegularExpression &pattern)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            m_output += m_probe.readAll();
            const QRegularExpressionMatch m = pattern.match(QString::fromUtf8(m_output));
            if (m.hasMatch() || waited.elapsed() > timeout::Process.count()
                || m_probe.state() == QProcess::NotRunning) {
                m_output += m_probe.readAll();
                return pattern.match(QString::fromUtf8(m_output));
            }
            m_probe.waitForReadyRead(100);
        }
    }

    // The probes say "bloqueado 0x<window>" once the window under test is
    // blocked, and "fechado abertas <n>" once it has closed with n modal
    // windows left open. Sends the window manager's close to the blocked
    // window; false when the probe never said which or the close could not
    // be sent.
    bool closeBlockedWindow(const QString &display) { return sendToBlockedWindow(display, {}); }
    // The same, the key of `keycode` typed into the window first: the X
    // server passes both on at once.
    bool closeBlockedWindow(const QString &display, xcb_keycode_t keycode)
    {
        return sendToBlockedWindow(display, keycode);
    }
    // The modal windows left open once the window has closed; -1 when it
    // did not close.
    int stillOpenOnceClosed()
    {
        const QRegularExpressionMatch closed = waitForOutput(
            QRegularExpression(QStringLiteral("fechado\\s+abertas (\\d+)")));
        return closed.hasMatch() ? closed.captured(1).toInt() : -1;
    }
    // The probe ended by itself with status 0.
    bool endedWell() { return m_probe.waitForFinished(int(timeout::Process.count())) && m_probe.exitCode() == 0; }

    QProcess &probe() { return m_probe; }
    // Everything the probe wrote so far.
    const QByteArray &output() const { return m_output; }

private:
    bool sendToBlockedWindow(const QString &display, std::optional<xcb_keycode_t> keycode)
    {
        const QRegularExpressionMatch blocked = waitForOutput(
            QRegularExpression(QStringLiteral("bloqueado 0x([0-9a-f]+)")));
        bool ok = false;
        const auto window = xcb_window_t(blocked.captured(1).toULongLong(&ok, 16));
        if (!blocked.hasMatch() || !ok)
            return false;
        return (!keycode || sendKey(display, window, *keycode)) && sendDelete(display, window);
    }

    QProcess m_xvfb;
    QProcess m_probe;
    QByteArray m_output;
};

} // namespace zelto::test
