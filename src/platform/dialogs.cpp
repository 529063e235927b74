#include "platform/dialogs.h"

#include "core/failure.h"
#include "core/logging.h"
#include "core/showntext.h"
#include "platform/placement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QSet>
#include <QShowEvent>
#include <QSpacerItem>

#include <exception>
#include <memory>
#include <utility>

namespace zelto {

// ---------------------------------------------------------- ClosingCallback

ClosingCallback::ClosingCallback(QObject *context, std::function<void()> work)
    : m_context(context), m_bound(context != nullptr), m_work(std::move(work))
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
    const std::optional<QString> cause = failureOf(work);
    if (!cause)
        return;
    static QSet<QString> reported;
    if (!reported.contains(*cause)) {
        reported.insert(*cause);
        qCWarning(logUi, "Falha ao concluir o fechamento de um popup: %s", qUtf8Printable(*cause));
    }
}

Dialogs::~Dialogs() = default;

Dialogs::Answer Dialogs::ask(QWidget *parent, const QString &text)
{
    return confirm(parent, text) ? Answer::Yes : Answer::No;
}

// ------------------------------------------------------------ WidgetDialogs

namespace {

// The width a box needs to show its title. The window manager draws the
// title in its own font, often bold, between the frame's icon and its
// buttons (close, often minimise and maximise), each about a line and a half
// square; a line's room is kept around the title.
int widthForTitle(const QString &title)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics metrics(font);
    const int button = metrics.height() * 3 / 2;
    return metrics.horizontalAdvance(title) + 4 * button + 2 * metrics.height();
}

// A message box at least as wide as its title needs, so that a box with a
// short text ("Senha incorreta!") does not show its title cut. The box sizes
// itself to its layout whenever it is shown; the room is kept there.
class MessageBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *event) override
    {
        keepTitleVisible();
        QMessageBox::showEvent(event); // the box takes its final size here
    }

private:
    void keepTitleVisible()
    {
        auto *grid = qobject_cast<QGridLayout *>(layout());
        if (!grid)
            return;
        const QMargins margins = grid->contentsMargins();
        int width = widthForTitle(windowTitle());
        if (const QScreen *shownOn = screen())
            width = qMin(width, shownOn->availableGeometry().width());
        width = qMax(0, width - margins.left() - margins.right());
        // The box makes its layout anew when its icon or extra texts change.
        if (m_titleRoom && grid->indexOf(m_titleRoom) >= 0) {
            m_titleRoom->changeSize(width, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
            grid->invalidate();
            return;
        }
        m_titleRoom = new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
        grid->addItem(m_titleRoom, grid->rowCount(), 0, 1, grid->columnCount());
    }

    QSpacerItem *m_titleRoom = nullptr; // owned by the layout
};

// Modal messages of the program open now (nested: a message may open inside
// another one's loop).
int g_messagesOpen = 0;
void afterMessages();

// Counts a modal message while it is open; when the last one goes, the
// notices that waited for it open.
class MessageOpen
{
public:
    MessageOpen() { ++g_messagesOpen; }
    ~MessageOpen()
    {
        if (--g_messagesOpen == 0)
            afterMessages();
    }
    MessageOpen(const MessageOpen &) = delete;
    MessageOpen &operator=(const MessageOpen &) = delete;
};

int runBox(QWidget *parent, QMessageBox::Icon icon, const QString &text, QMessageBox::StandardButtons buttons,
           QMessageBox::StandardButton defaultButton)
{
    const MessageOpen open; // outlives the box: the notices open once it has gone
    // A message without a window of its own belongs to the main window.
    MessageBox box(icon, WidgetDialogs::title(), shownText(text), buttons, parent ? parent : popupOwner());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultButton);
    box.setEscapeButton(defaultButton);
    return box.exec();
}

// A question that a close without a click on Yes or No leaves unanswered:
// QMessageBox takes Escape and every close (its own close button, the window
// manager's, Alt+F4) for a click on No, its only button of that role.
class UnansweredBox : public MessageBox
{
public:
    using MessageBox::MessageBox;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->matches(QKeySequence::Cancel)) {
            reject();
            return;
        }
        MessageBox::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent *event) override
    {
        // (QDialog's own: the modal loop ends as rejected, no button
        // clicked.)
        QDialog::closeEvent(event); // NOLINT(bugprone-parent-virtual-call)
    }
};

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

Dialogs::Answer WidgetDialogs::ask(QWidget *parent, const QString &text)
{
    const MessageOpen open;
    UnansweredBox box(QMessageBox::Question, title(), shownText(text), QMessageBox::Yes | QMessageBox::No,
                      parent ? parent : popupOwner());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    default:
        return Answer::None;
    }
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

// A box that does not block its caller: application-modal (an alarm, a
// notice), or blocking nothing at all (a foremost or a lasting notice). Boxes open at the
// same time are cascaded so that none hides another.
class PopupBox : public MessageBox
{
public:
    PopupBox(const QString &title, const QString &text, std::shared_ptr<ClosingCallback> onClosed, Dialogs::NoticeId id,
             bool blocksNothing, bool lasting = false)
        : MessageBox(QMessageBox::Information, title, text, lasting ? QMessageBox::NoButton : QMessageBox::Ok,
                     popupOwner()),
          m_onClosed(std::move(onClosed)), m_id(id), m_lasting(lasting)
    {
        setTextFormat(Qt::PlainText);
        if (lasting)
            setStandardButtons(QMessageBox::NoButton); // (no OK added as it shows)
        setWindowModality(blocksNothing ? Qt::NonModal : Qt::ApplicationModal);
        setAttribute(Qt::WA_DeleteOnClose);
        connect(this, &QDialog::finished, this, [this] { (*m_onClosed)(); });
    }

    // A copy of the box shown where it is, in its place: it comes in front
    // of every window of the program (a window shown again would keep the
    // window manager's notion of its age). An application-modal box comes
    // with the focus, as the modal window shown last, the one the operator
    // can use; one that blocks nothing takes no focus from the window that
    // has it. The box itself goes without closing.
    PopupBox *renew()
    {
        const bool blocksNothing = windowModality() == Qt::NonModal;
        auto *copy = new PopupBox(windowTitle(), text(), m_onClosed, m_id, blocksNothing, m_lasting);
        copy->m_placed = true;
        copy->setAttribute(Qt::WA_ShowWithoutActivating, blocksNothing);
        copy->setGeometry(geometry()); // the window itself: the new one has no frame yet
        disconnect(this, &QDialog::finished, this, nullptr);
        hide();
        deleteLater();
        copy->show();
        return copy;
    }

    // The notice's id (0 for an alarm).
    Dialogs::NoticeId id() const { return m_id; }
    // Closes the box, a lasting one included.
    void closeByProgram()
    {
        m_closingByProgram = true;
        close();
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (m_lasting && event->matches(QKeySequence::Cancel))
            return;
        MessageBox::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent *event) override
    {
        if (!m_lasting) {
            MessageBox::closeEvent(event);
            return;
        }
        if (!m_closingByProgram) {
            event->ignore();
            return;
        }
        // (QMessageBox's own refuses a close without a button to take it for.)
        QDialog::closeEvent(event); // NOLINT(bugprone-parent-virtual-call)
    }
    void showEvent(QShowEvent *event) override
    {
        MessageBox::showEvent(event);
        if (!event->spontaneous() && !m_placed)
            PopupCascade::placeAndTrack(this);
    }

private:
    std::shared_ptr<ClosingCallback> m_onClosed;
    Dialogs::NoticeId m_id = 0;
    bool m_lasting = false;
    bool m_closingByProgram = false;
    bool m_placed = false;
};

// Foremost notices still open, oldest first.
QList<QPointer<PopupBox>> &foremostBoxes()
{
    static QList<QPointer<PopupBox>> boxes;
    return boxes;
}

// Set when a popup opened while a modal message was open and may cover a
// foremost notice: the notices come to the front again after the message.
bool g_frontLost = false;

// The foremost notices in front of every other window of the program, the
// newest on top. Blocking nothing, they take no focus from a window that
// waits for the operator (a popup, a message, a modal window).
void raiseForemost()
{
    foremostBoxes().removeIf([](const QPointer<PopupBox> &box) { return !box || !box->isVisible(); });
    for (QPointer<PopupBox> &box : foremostBoxes())
        box = box->renew();
}

// Keeps the foremost notices in front after `shown` was shown: a popup shown
// later would cover them. A foremost notice takes the focus as it appears
// unless a modal window waits for an answer. While a modal message is open
// it stays on top: the notices come to the front once it is answered.
void keepForemostInFront(PopupBox *shown, bool shownIsForemost)
{
    QList<QPointer<PopupBox>> &boxes = foremostBoxes();
    boxes.removeIf([](const QPointer<PopupBox> &box) { return !box || !box->isVisible(); });
    if (shownIsForemost) {
        boxes.append(shown);
        shown->raise();
        if (!QApplication::activeModalWidget())
            shown->activateWindow();
        return;
    }
    if (g_messagesOpen > 0) {
        g_frontLost = !boxes.isEmpty();
        return;
    }
    raiseForemost();
}

void showOpenBox(const QString &title, const QString &text, ClosingCallback onClosed, bool foremost,
                 Dialogs::NoticeId id = 0, bool lasting = false)
{
    auto *box = new PopupBox(title, shownText(text), std::make_shared<ClosingCallback>(std::move(onClosed)), id,
                             foremost || lasting, lasting);
    // A box that blocks nothing leaves the focus with a modal window that
    // waits for an answer; a lasting one, with the window that has it.
    box->setAttribute(Qt::WA_ShowWithoutActivating, lasting || (foremost && QApplication::activeModalWidget()));
    box->show();
    keepForemostInFront(box, foremost);
}

// Notices that wait for the modal messages to be answered, oldest first.
struct WaitingNotice {
    Dialogs::NoticeId id;
    QString text;
    ClosingCallback onClosed;
    bool foremost;
    bool lasting;
};
QList<WaitingNotice> g_waiting;

void afterMessages()
{
    const QList<WaitingNotice> waiting = std::exchange(g_waiting, {});
    const bool frontLost = std::exchange(g_frontLost, false);
    for (const WaitingNotice &notice : waiting)
        showOpenBox(WidgetDialogs::title(), notice.text, notice.onClosed, notice.foremost, notice.id, notice.lasting);
    if (waiting.isEmpty() && frontLost)
        raiseForemost();
}

Dialogs::NoticeId g_lastNotice = 0;

} // namespace

QString WidgetDialogs::alarmTitle()
{
    return QStringLiteral("Information");
}

void WidgetDialogs::showAlarm(const QString &text, ClosingCallback onClosed)
{
    showOpenBox(alarmTitle(), text, std::move(onClosed), false);
}

Dialogs::NoticeId WidgetDialogs::showNotice(const QString &text, ClosingCallback onClosed, Prominence prominence)
{
    const NoticeId id = ++g_lastNotice;
    const bool foremost = prominence == Prominence::Foremost;
    const bool lasting = prominence == Prominence::Lasting;
    if (g_messagesOpen > 0)
        g_waiting.append({id, text, std::move(onClosed), foremost, lasting});
    else
        showOpenBox(title(), text, std::move(onClosed), foremost, id, lasting);
    return id;
}

void WidgetDialogs::setNoticeText(NoticeId id, const QString &text)
{
    if (id == 0)
        return;
    for (WaitingNotice &waiting : g_waiting)
        if (waiting.id == id)
            waiting.text = text;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *box = dynamic_cast<PopupBox *>(window);
        if (box && box->id() == id && box->isVisible())
            box->setText(shownText(text));
    }
}

void WidgetDialogs::closeNotice(NoticeId id)
{
    if (id == 0)
        return;
    for (qsizetype i = 0; i < g_waiting.size(); ++i) {
        if (g_waiting[i].id == id) {
            ClosingCallback work = std::move(g_waiting[i].onClosed);
            g_waiting.removeAt(i);
            work();
            return;
        }
    }
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *box = dynamic_cast<PopupBox *>(window);
        if (box && box->id() == id && box->isVisible()) {
            box->closeByProgram();
            return;
        }
    }
}

// ------------------------------------------------------------------ access

namespace {
Dialogs *g_installed = nullptr;
QPointer<QWidget> g_popupOwner;
bool g_windowsRefused = false;

// The dialogs while windows are refused: the modal messages are written to
// the log, a question is answered No (its default button); alarms and
// notices go to the dialogs in use, so that a notice shown before can still
// be closed.
class RefusingDialogs : public Dialogs
{
public:
    Dialogs *inUse = nullptr;

    void information(QWidget *, const QString &text) override { log(text); }
    bool confirm(QWidget *, const QString &) override { return false; }
    void plainMessage(QWidget *, const QString &text) override { log(text); }
    void error(QWidget *, const QString &text) override { log(text); }
    void setNoticeText(NoticeId id, const QString &text) override { inUse->setNoticeText(id, text); }
    void closeNotice(NoticeId id) override { inUse->closeNotice(id); }

protected:
    void showAlarm(const QString &text, ClosingCallback onClosed) override
    {
        inUse->alarm(text, [work = std::make_shared<ClosingCallback>(std::move(onClosed))] { (*work)(); });
    }
    NoticeId showNotice(const QString &text, ClosingCallback onClosed, Prominence prominence) override
    {
        if (prominence == Prominence::Foremost)
            return inUse->foremostNotice(text);
        if (prominence == Prominence::Lasting)
            return inUse->lastingNotice(text);
        return inUse->notice(text, nullptr,
                             [work = std::make_shared<ClosingCallback>(std::move(onClosed))] { (*work)(); });
    }

private:
    static void log(const QString &text) { qCWarning(logUi).noquote() << text; }
};
} // namespace

void setPopupOwner(QWidget *window)
{
    g_popupOwner = window;
}

QWidget *popupOwner()
{
    return g_popupOwner;
}

Dialogs &dialogs()
{
    static WidgetDialogs system;
    Dialogs &inUse = g_installed ? *g_installed : system;
    if (!g_windowsRefused)
        return inUse;
    static RefusingDialogs refusing;
    refusing.inUse = &inUse;
    return refusing;
}

void setDialogs(Dialogs *dialogs)
{
    g_installed = dialogs;
}

void refuseWindows(bool refused)
{
    g_windowsRefused = refused;
}

int runModal(QDialog &window)
{
    if (g_windowsRefused)
        return QDialog::Rejected;
    return window.exec();
}

} // namespace zelto
