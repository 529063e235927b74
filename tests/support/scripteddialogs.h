#pragma once

#include "platform/dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace zelto {

// Records every message and answers from a script.
class ScriptedDialogs : public Dialogs
{
public:
    struct Message {
        Kind kind;
        QString text;
        // The window a modal message was shown over (null for alarms and
        // notices, and for a message shown without one). To compare only:
        // the window may have gone since.
        const QWidget *parent = nullptr;
    };

    void information(QWidget *parent, const QString &text) override;
    bool confirm(QWidget *parent, const QString &text) override;
    // Recorded as a confirmation; answered from the same queue.
    Answer ask(QWidget *parent, const QString &text) override;
    void plainMessage(QWidget *parent, const QString &text) override;
    void error(QWidget *parent, const QString &text) override;
    // Closes the notice as Popups::close() does; a notice's id is its index + 1.
    void closeNotice(NoticeId id) override;
    // The notice's text changes (Popups::text() gives the one it was shown
    // with, Popups::texts() every one).
    void setNoticeText(NoticeId id, const QString &text) override;

    // Everything shown, alarms included, in order.
    const QList<Message> &messages() const { return m_messages; }
    QStringList texts(Kind kind) const;
    void clearMessages() { m_messages.clear(); }

    // Answers for confirm() and ask(), used in order. With none left the
    // answer is No; a question left unanswered (Answer::None) is No to
    // confirm().
    void queueConfirm(bool yes) { m_answers.append(yes ? Answer::Yes : Answer::No); }
    void queueAnswer(Answer answer) { m_answers.append(answer); }
    qsizetype pendingAnswers() const { return m_answers.size(); }

    // Popups of one kind (alarms, notices) as a test sees them: they stay
    // open until the test closes them. Indexes count every popup of the
    // kind shown, open or closed, from 0.
    class Popups
    {
    public:
        int count() const { return int(m_items.size()); }
        int openCount() const;
        // The text popup `index` was shown with.
        QString text(int index) const { return m_items.value(index).texts.value(0); }
        // Its texts as shown, the first one first, the latest last.
        QStringList texts(int index) const { return m_items.value(index).texts; }
        // Whether popup `index` was shown as a notice the operator cannot
        // put away (Dialogs::lastingNotice).
        bool isLasting(int index) const { return m_items.value(index).lasting; }
        bool isOpen(int index) const { return index >= 0 && index < m_items.size() && m_items[index].open; }
        // Whether popup `index` was shown as a foremost notice.
        bool isForemost(int index) const { return m_items.value(index).foremost; }
        // Closes popup `index` (any way counts as OK) and runs its closing work.
        void close(int index);
        void closeAll();

    private:
        friend class ScriptedDialogs;
        struct Item {
            QStringList texts;
            ClosingCallback onClosed;
            bool open = true;
            bool foremost = false;
            bool lasting = false;
        };
        QList<Item> m_items;
    };
    Popups alarms;
    Popups notices;

    // Called as a notice is shown, with its index among the notices.
    std::function<void(int)> onNotice;

    // Called whenever a modal message is shown, before it "closes" (lets a
    // test act while the caller waits in the message).
    std::function<void(const Message &)> onModal;

protected:
    void showAlarm(const QString &text, ClosingCallback onClosed) override;
    NoticeId showNotice(const QString &text, ClosingCallback onClosed, Prominence prominence) override;

private:
    void record(Kind kind, const QString &text, QWidget *parent = nullptr);

    QList<Message> m_messages;
    QList<Answer> m_answers;
};

} // namespace zelto
