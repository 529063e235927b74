/*
 * Stands in for real message windows: each call is recorded, and questions are answered from a
 * queue. Modal messages return as soon as onModal has run. Alarms and notices instead stay in
 * their Popups list as open items until close() runs their closing work. Closed items are not
 * removed, so an index keeps its meaning.
 */
#include "scripteddialogs.h"

#include <utility>

namespace zelto {

void ScriptedDialogs::record(Kind kind, const QString &text, QWidget *parent)
{
    m_messages.append({kind, text, parent});
    // The message is recorded and onModal called before confirm() or ask() reads the queue, so the
    // callback can still queue the answer.
    if (kind != Kind::Alarm && kind != Kind::Notice && onModal)
        onModal(m_messages.last());
}

void ScriptedDialogs::information(QWidget *parent, const QString &text)
{
    record(Kind::Information, text, parent);
}

bool ScriptedDialogs::confirm(QWidget *parent, const QString &text)
{
    record(Kind::Confirm, text, parent);
    return !m_answers.isEmpty() && m_answers.takeFirst() == Answer::Yes;
}

Dialogs::Answer ScriptedDialogs::ask(QWidget *parent, const QString &text)
{
    record(Kind::Confirm, text, parent);
    return m_answers.isEmpty() ? Answer::No : m_answers.takeFirst();
}

void ScriptedDialogs::plainMessage(QWidget *parent, const QString &text)
{
    record(Kind::Plain, text, parent);
}

void ScriptedDialogs::error(QWidget *parent, const QString &text)
{
    record(Kind::Error, text, parent);
}

QStringList ScriptedDialogs::texts(Kind kind) const
{
    QStringList result;
    for (const Message &m : m_messages) {
        if (m.kind == kind)
            result.append(m.text);
    }
    return result;
}

void ScriptedDialogs::showAlarm(const QString &text, ClosingCallback onClosed)
{
    record(Kind::Alarm, text);
    alarms.m_items.append({{text}, std::move(onClosed), true});
}

Dialogs::NoticeId ScriptedDialogs::showNotice(const QString &text, ClosingCallback onClosed, Prominence prominence)
{
    record(Kind::Notice, text);
    notices.m_items.append(
        {{text}, std::move(onClosed), true, prominence == Prominence::Foremost, prominence == Prominence::Lasting});
    if (onNotice)
        onNotice(notices.count() - 1);
    return NoticeId(notices.m_items.size());
}

void ScriptedDialogs::setNoticeText(NoticeId id, const QString &text)
{
    // Id 3 is index 2. Id 0, an id beyond the list and a closed notice change nothing.
    const auto index = qsizetype(id) - 1;
    if (id > 0 && index < notices.m_items.size() && notices.m_items[index].open)
        notices.m_items[index].texts.append(text);
}

void ScriptedDialogs::closeNotice(NoticeId id)
{
    if (id > 0)
        notices.close(int(id - 1));
}

int ScriptedDialogs::Popups::openCount() const
{
    int open = 0;
    for (const Item &item : m_items)
        open += item.open ? 1 : 0;
    return open;
}

void ScriptedDialogs::Popups::close(int index)
{
    if (!isOpen(index))
        return;
    // Marked closed before the work runs, so that a close() of the same popup from within it
    // returns early and the work runs once.
    m_items[index].open = false;
    // The work may show further popups (and grow the list): run it from a copy.
    ClosingCallback work = std::move(m_items[index].onClosed);
    work();
}

void ScriptedDialogs::Popups::closeAll()
{
    // The count is fixed first: popups that the closing work adds stay open.
    const int total = count();
    for (int i = 0; i < total; ++i)
        close(i);
}

} // namespace zelto
