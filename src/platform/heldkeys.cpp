#include "platform/heldkeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QObject>
#include <QVariant>
#include <QWidget>

namespace zelto {

namespace {

const char *const kEnterMovesFocus = "zeltoEnterMovesFocus";

// Whether `key` pressed now closes or answers the window it goes to: Escape
// always; Return and Enter unless the window with the focus only moves the
// focus on them (enterMovesFocusIn). The press reaches the focused widget
// of the active window, through its window first.
bool closesOrAnswers(int key)
{
    if (key == Qt::Key_Escape)
        return true;
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    const QWidget *focused = QApplication::focusWidget();
    const QWidget *window = focused ? focused->window() : QApplication::activeWindow();
    return !window || !window->property(kEnterMovesFocus).toBool();
}

// Sees every key event of the application before its window does. A
// repeat is a press that Qt marks as such, or one that comes at the very
// time of the release of the same key before it: the X server repeats a
// key held down as a release and a press at one time, and Qt tells it
// only when it has the press at hand as it takes the release.
class HeldKeyRepeats : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyRelease) {
            const auto *key = static_cast<const QKeyEvent *>(event);
            m_lastRelease = {key->key(), key->timestamp()};
        } else if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<const QKeyEvent *>(event);
            // Events made without a time (time 0: sent by a program, not
            // by the keyboard) are never taken for a repeat by their time.
            const bool repeat = key->isAutoRepeat()
                                || (key->timestamp() != 0 && m_lastRelease.key == key->key()
                                    && m_lastRelease.timestamp == key->timestamp());
            if (repeat && closesOrAnswers(key->key()))
                return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    struct Release {
        int key = 0;
        quint64 timestamp = 0;
    };
    Release m_lastRelease;
};

} // namespace

void answerOnePressPerKey(QCoreApplication &application)
{
    // Once: a second filter would see the same events.
    static const char *const installed = "zeltoHeldKeyRepeatsDropped";
    if (application.property(installed).toBool())
        return;
    application.setProperty(installed, true);
    application.installEventFilter(new HeldKeyRepeats(&application));
}

void enterMovesFocusIn(QWidget &window)
{
    window.setProperty(kEnterMovesFocus, true);
}

} // namespace zelto
