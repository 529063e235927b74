#include "platform/dialogs.h"

#include "platform/placement.h"

#include <QMessageBox>
#include <QShowEvent>
#include <QSet>

#include <exception>
#include <memory>

namespace zelto {

// ---------------------------------------------------------- ClosingCallback

ClosingCallback::ClosingCallback(QObject *context, std::function<void()> work)
    : m_context(context)
    , m_bound(context != nullptr)
    , m_work(std::move(work))
{
}

void ClosingCallback::operator()()
{
    if (m_spent)
        return;
    m_spent = true;
    std::function<void()> work = std::move(m_work);
    m_work = nullptr;
    if (!work || (m_bound && !m_context))
        return;
    QString cause;
    try {
        work();
        return;
    } catch (const std::exception &e) {
        cause = QString::fromUtf8(e.what());
    } catch (...) {
        cause = QStringLiteral("unknown error");
    }
    static QSet<QString> reported;
    if (!reported.contains(cause)) {
        reported.insert(cause);
        qWarning("Popup closing work failed: %s", qUtf8Printable(cause));
    }
}

Dialogs::~Dialogs() = default;

// ------------------------------------------------------------ WidgetDialogs

namespace {

int runBox(QWidget *parent, QMessageBox::Icon icon, const QString &text, QMessageBox::StandardButtons buttons,
           QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, WidgetDialogs::title(), text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultButton);
    box.setEscapeButton(defaultButton);
    return box.exec();
}

} // namespace

QString WidgetDialogs::title()
{
    return QStringLiteral("VEK Zelto");
}

void WidgetDialogs::information(QWidget *parent, const QString &text)
{
    runBox(parent, QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool WidgetDialogs::confirm(QWidget *parent, const QString &text)
{
    return runBox(parent, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
           == QMessageBox::Yes;
}

void WidgetDialogs::plainMessage(QWidget *parent, const QString &text)
{
    runBox(parent, QMessageBox::NoIcon, text, QMessageBox::Ok, QMessageBox::Ok);
}

void WidgetDialogs::error(QWidget *parent, const QString &text)
{
    runBox(parent, QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok);
}

namespace {

// An application-modal box that does not block its caller. Boxes open at the
// same time are cascaded so that none hides another.
class PopupBox : public QMessageBox
{
public:
    PopupBox(const QString &title, const QString &text)
        : QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok)
    {
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QMessageBox::showEvent(event); // the box takes its final size here
        if (!event->spontaneous())
            PopupCascade::placeAndTrack(this);
    }
};

void showOpenBox(const QString &title, const QString &text, ClosingCallback onClosed)
{
    auto *box = new PopupBox(title, text);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto callback = std::make_shared<ClosingCallback>(std::move(onClosed));
    QObject::connect(box, &QDialog::finished, box, [callback] { (*callback)(); });
    box->show();
}

} // namespace

QString WidgetDialogs::alarmTitle()
{
    return QStringLiteral("Information");
}

void WidgetDialogs::showAlarm(const QString &text, ClosingCallback onClosed)
{
    showOpenBox(alarmTitle(), text, std::move(onClosed));
}

void WidgetDialogs::showNotice(const QString &text, ClosingCallback onClosed)
{
    showOpenBox(title(), text, std::move(onClosed));
}

// ---------------------------------------------------------- ScriptedDialogs

void ScriptedDialogs::record(Kind kind, const QString &text)
{
    m_messages.append({kind, text});
    if (kind != Kind::Alarm && kind != Kind::Notice && onModal)
        onModal(m_messages.last());
}

void ScriptedDialogs::information(QWidget *, const QString &text)
{
    record(Kind::Information, text);
}

bool ScriptedDialogs::confirm(QWidget *, const QString &text)
{
    record(Kind::Confirm, text);
    return m_answers.isEmpty() ? false : m_answers.takeFirst();
}

void ScriptedDialogs::plainMessage(QWidget *, const QString &text)
{
    record(Kind::Plain, text);
}

void ScriptedDialogs::error(QWidget *, const QString &text)
{
    record(Kind::Error, text);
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
    alarms.m_items.append({text, std::move(onClosed), true});
}

void ScriptedDialogs::showNotice(const QString &text, ClosingCallback onClosed)
{
    record(Kind::Notice, text);
    notices.m_items.append({text, std::move(onClosed), true});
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
    m_items[index].open = false;
    // The work may show further popups (and grow the list): run it from a copy.
    ClosingCallback work = std::move(m_items[index].onClosed);
    work();
}

void ScriptedDialogs::Popups::closeAll()
{
    const int total = count();
    for (int i = 0; i < total; ++i)
        close(i);
}

// ------------------------------------------------------------------ access

namespace {
Dialogs *g_installed = nullptr;
} // namespace

Dialogs &dialogs()
{
    if (g_installed)
        return *g_installed;
    static WidgetDialogs system;
    return system;
}

void setDialogs(Dialogs *dialogs)
{
    g_installed = dialogs;
}

} // namespace zelto
