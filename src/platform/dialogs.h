#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QWidget;

namespace zelto {

// Work to run when a popup closes. It runs at most once; when it was bound
// to a context object that has been destroyed since, it does nothing. A
// failure inside it is caught and reported, never passed to the event loop.
class ClosingCallback
{
public:
    ClosingCallback() = default;
    ClosingCallback(QObject *context, std::function<void()> work);

    void operator()();
    bool isSpent() const { return m_spent; }

private:
    QPointer<QObject> m_context;
    bool m_bound = false;
    bool m_spent = false;
    std::function<void()> m_work;
};

// The messages the program shows the operator. Texts are always shown as
// plain text, never as markup.
class Dialogs
{
public:
    enum class Kind { Information, Confirm, Plain, Error, Alarm, Notice };

    virtual ~Dialogs();

    // A modal message with an OK button; returns when it is closed.
    virtual void information(QWidget *parent, const QString &text) = 0;
    // A modal question with Yes and No, No being the default; true only for Yes.
    virtual bool confirm(QWidget *parent, const QString &text) = 0;
    // A modal question whose answer changes what the operator typed (whether
    // to save it): Yes, the default, and No; closed without a click on
    // either (Escape, its own close button, the window manager's close,
    // Alt+F4) it is not answered, and nothing is to change.
    enum class Answer { Yes, No, None };
    virtual Answer ask(QWidget *parent, const QString &text);
    // A plain modal message with one OK button ("Senha incorreta!").
    virtual void plainMessage(QWidget *parent, const QString &text) = 0;
    // A modal error message with an OK button.
    virtual void error(QWidget *parent, const QString &text) = 0;

    // An alarm popup: application-modal, but the call returns at once.
    // `onClosed` runs when the popup is closed, whichever way; when `context`
    // is given and has been destroyed by then, it does nothing.
    void alarm(const QString &text, QObject *context, std::function<void()> onClosed)
    {
        showAlarm(text, ClosingCallback(context, std::move(onClosed)));
    }
    void alarm(const QString &text, std::function<void()> onClosed = {})
    {
        showAlarm(text, ClosingCallback(nullptr, std::move(onClosed)));
    }

    // Names a notice shown, so that the program can close it again; 0 names
    // none.
    using NoticeId = quint64;

    // A notice (connection failures, the state of the event store): shown
    // like an alarm popup, application-modal without blocking the caller;
    // `onClosed` runs as for an alarm. While a modal message of the program
    // waits for its answer (a question such as "Confirma a exclusão do
    // dispositivo?"), a notice waits too, and opens once it is answered: it
    // never takes the focus or the click meant for the message.
    NoticeId notice(const QString &text, QObject *context, std::function<void()> onClosed)
    {
        return showNotice(text, ClosingCallback(context, std::move(onClosed)), Prominence::Normal);
    }
    NoticeId notice(const QString &text) { return showNotice(text, ClosingCallback(), Prominence::Normal); }

    // A notice the operator must not miss (the state of the event store),
    // which blocks nothing: the main window and every other window keep
    // taking clicks and keys while it is up. It comes to the front when it
    // appears, with the focus unless a modal window waits for an answer
    // (which keeps it), and stays above the alarm popups and other notices
    // shown after it until it is closed.
    NoticeId foremostNotice(const QString &text) { return showNotice(text, ClosingCallback(), Prominence::Foremost); }

    // A notice of work under way that the operator cannot put away: no
    // button, and Escape or a close of its window does nothing. It blocks
    // nothing and takes no focus: the main window keeps taking clicks and
    // keys while it is up, and an alarm or a message shown later comes
    // above it. It stays until closeNotice().
    NoticeId lastingNotice(const QString &text) { return showNotice(text, ClosingCallback(), Prominence::Lasting); }
    // The text of notice `id` from now on (one waiting for a message to be
    // answered opens with it); nothing for one closed, or 0.
    virtual void setNoticeText(NoticeId id, const QString &text) = 0;

    // Closes a notice as the operator would (its closing work runs), one
    // still waiting for a message to be answered included. Does nothing when
    // it is closed already, or for 0.
    virtual void closeNotice(NoticeId id) = 0;

protected:
    enum class Prominence { Normal, Foremost, Lasting };

    virtual void showAlarm(const QString &text, ClosingCallback onClosed) = 0;
    virtual NoticeId showNotice(const QString &text, ClosingCallback onClosed, Prominence prominence) = 0;
};

// Message boxes. Every box carries the program's name as its title, except
// the alarm popups, which are titled "Information", and is wide enough to
// show its title. Alarms and notices open at the screen's centre, or
// cascaded from the last one still open; a foremost notice is a box that is
// not modal at all. A notice shown while a modal message is open opens when
// the last one is answered; a foremost notice that an alarm covered
// meanwhile comes to the front again then. A box shows at most a screen's
// worth of its text (shownText()).
class WidgetDialogs : public Dialogs
{
public:
    static QString title();
    static QString alarmTitle();

    void information(QWidget *parent, const QString &text) override;
    bool confirm(QWidget *parent, const QString &text) override;
    Answer ask(QWidget *parent, const QString &text) override;
    void plainMessage(QWidget *parent, const QString &text) override;
    void error(QWidget *parent, const QString &text) override;
    void setNoticeText(NoticeId id, const QString &text) override;
    void closeNotice(NoticeId id) override;

protected:
    void showAlarm(const QString &text, ClosingCallback onClosed) override;
    NoticeId showNotice(const QString &text, ClosingCallback onClosed, Prominence prominence) override;
};

// The dialogs the program uses: message boxes, unless setDialogs() installed
// others. setDialogs(nullptr) goes back to the message boxes. Not owned.
// While windows are refused (below) the modal messages go to the log instead.
Dialogs &dialogs();
void setDialogs(Dialogs *dialogs);

// Nobody may be there to answer a window (the exit by a signal has begun),
// and a modal loop opened now would hold the exit until somebody did. While
// windows are refused, a modal message of dialogs() is not shown: its text
// goes to the log and a question is answered No; runModal() opens no window.
// Alarms and notices, which wait for no answer, still open.
void refuseWindows(bool refused);

// Runs `window` modally and returns its result; while windows are refused it
// is not shown and QDialog::Rejected is returned at once.
int runModal(QDialog &window);

// The window the alarm popups and notices belong to: the main window, which
// they speak for. Each popup is a dialog of that window, so the window
// manager keeps it above the window (a click on the window never buries it)
// and never opens it behind. Without one (none set, or gone) popups are
// windows of their own. Not owned.
void setPopupOwner(QWidget *window);
QWidget *popupOwner();

} // namespace zelto
