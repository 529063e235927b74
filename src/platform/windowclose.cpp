#include "platform/windowclose.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

namespace zelto {

namespace {

#if QT_CONFIG(xcb)

xcb_atom_t intern(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_NONE);
    std::free(reply);
    return atom;
}

// Sees the window manager's WM_DELETE_WINDOW before Qt does, and takes
// every one for a watched window. Qt would drop one that a modal window
// blocks when Qt delivers it, and that is decided only then: after the
// events read with it, whose handlers may open a message first (a key
// refused, a field left), so nothing known when the request is read tells
// whether Qt would drop it.
class BlockedCloses : public QAbstractNativeEventFilter
{
public:
    struct Watched {
        QPointer<QWidget> window;
        std::function<void()> close;
    };

    // Made and installed with the first window watched, on X11 only.
    static BlockedCloses *instance()
    {
        static BlockedCloses *closes = make();
        return closes;
    }

    void watch(QWidget *window, std::function<void()> close)
    {
        forgetGone();
        m_watched.push_back({window, std::move(close)});
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto *request = reinterpret_cast<const xcb_client_message_event_t *>(event);
        if (request->format != 32 || request->type != m_protocols || request->data.data32[0] != m_delete)
            return false;
        forgetGone();
        for (const Watched &watched : m_watched) {
            QWidget *window = watched.window;
            QWindow *handle = window ? window->windowHandle() : nullptr;
            if (!handle || !window->isVisible() || xcb_window_t(handle->winId()) != request->window)
                continue;
            QMetaObject::invokeMethod(window, watched.close, Qt::QueuedConnection);
            return true;
        }
        return false;
    }

private:
    static BlockedCloses *make()
    {
        auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection())
            return nullptr;
        auto *closes = new BlockedCloses; // for the program's life
        closes->m_protocols = intern(x11->connection(), "WM_PROTOCOLS");
        closes->m_delete = intern(x11->connection(), "WM_DELETE_WINDOW");
        QCoreApplication::instance()->installNativeEventFilter(closes);
        return closes;
    }

    void forgetGone()
    {
        m_watched.erase(std::remove_if(m_watched.begin(), m_watched.end(),
                                       [](const Watched &watched) { return watched.window.isNull(); }),
                        m_watched.end());
    }

    xcb_atom_t m_protocols = XCB_NONE;
    xcb_atom_t m_delete = XCB_NONE;
    std::vector<Watched> m_watched;
};

#endif

// The window's own parent chain leads to `owner`.
bool belongsTo(const QWidget *widget, const QWidget *owner)
{
    for (const QWidget *w = widget->parentWidget(); w; w = w->parentWidget())
        if (w == owner)
            return true;
    return false;
}

// How deep `widget` sits below the top-level windows: a message shown over
// another message of the same window is deeper.
int depth(const QWidget *widget)
{
    int n = 0;
    for (const QWidget *w = widget->parentWidget(); w; w = w->parentWidget())
        ++n;
    return n;
}

// Closes a dialog as its Escape key does; hidden, its event loop ends too.
void dismiss(QWidget *window)
{
    QPointer<QWidget> guard(window);
    if (auto *dialog = qobject_cast<QDialog *>(window))
        dialog->reject();
    else
        window->close();
    if (guard && guard->isVisible())
        guard->hide();
}

} // namespace

void closeEvenWhenBlocked(QWidget *window, std::function<void()> close)
{
#if QT_CONFIG(xcb)
    if (BlockedCloses *closes = QGuiApplication::platformName() == QLatin1String("xcb") ? BlockedCloses::instance()
                                                                                        : nullptr)
        closes->watch(window, std::move(close));
#else
    Q_UNUSED(window);
    Q_UNUSED(close);
#endif
}

void dismissItsModalWindows(QWidget *window)
{
    QList<QPointer<QWidget>> own;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != window && w->isVisible() && w->isModal() && belongsTo(w, window))
            own.append(w);
    std::sort(own.begin(), own.end(),
              [](const QPointer<QWidget> &a, const QPointer<QWidget> &b) { return depth(a) > depth(b); });
    for (const QPointer<QWidget> &w : own)
        if (w && w->isVisible())
            dismiss(w);
}

void closeWithItsModalWindows(QWidget *window)
{
    QPointer<QWidget> guard(window);
    dismissItsModalWindows(window);
    if (guard && guard->isVisible())
        dismiss(guard);
}

} // namespace zelto
