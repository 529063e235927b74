#include "core/showntext.h"
#include "platform/dialogs.h"
#include "platform/placement.h"
#include "platform/translations.h"
#include "platform/urlopener.h"

#include "logcapture.h"
#include "recordingurlopener.h"
#include "scripteddialogs.h"
#include "wait.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QTranslator>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QUuid>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace zelto {
namespace {

using Kind = Dialogs::Kind;

TEST(ScriptedDialogs, RecordsMessagesAndAnswersFromTheScript)
{
    ScriptedDialogs d;
    d.queueConfirm(true);
    d.information(nullptr, QStringLiteral("Falha na conexão no dispositivo IP:10.0.0.5 Porta:5000"));
    EXPECT_TRUE(d.confirm(nullptr, QStringLiteral("Deseja sair?")));
    EXPECT_FALSE(d.confirm(nullptr, QStringLiteral("Deseja sair?"))) << "No when the script has no answer";
    d.plainMessage(nullptr, QStringLiteral("Senha incorreta!"));
    d.error(nullptr, QStringLiteral("erro"));

    ASSERT_EQ(d.messages().size(), 5);
    EXPECT_EQ(d.messages()[0].kind, Kind::Information);
    EXPECT_EQ(d.messages()[3].kind, Kind::Plain);
    EXPECT_EQ(d.texts(Kind::Confirm), QStringList({"Deseja sair?", "Deseja sair?"}));
    EXPECT_EQ(d.texts(Kind::Plain), QStringList{"Senha incorreta!"});
}

TEST(ScriptedDialogs, AlarmsWaitForTheTestAndCallBackOnce)
{
    ScriptedDialogs d;
    int first = 0;
    int second = 0;
    d.alarm(QStringLiteral("Entrada 1"), [&] { ++first; });
    d.alarm(QStringLiteral("Entrada 2"), [&] { ++second; });
    EXPECT_EQ(d.alarms.openCount(), 2);
    EXPECT_EQ(first + second, 0);

    d.alarms.close(1);
    d.alarms.close(1);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(d.alarms.isOpen(1));
    EXPECT_TRUE(d.alarms.isOpen(0));

    d.alarms.closeAll();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(d.alarms.openCount(), 0);
    EXPECT_EQ(d.texts(Kind::Alarm), QStringList({"Entrada 1", "Entrada 2"}));
}

TEST(ScriptedDialogs, NoticesAreKeptApartFromAlarms)
{
    ScriptedDialogs d;
    int closed = 0;
    d.alarm(QStringLiteral("Entrada 1"), [] {});
    d.notice(QStringLiteral("Falha"), nullptr, [&] { ++closed; });
    d.notice(QStringLiteral("Gravados"));
    d.foremostNotice(QStringLiteral("Aguardam"));
    EXPECT_EQ(d.alarms.count(), 1);
    EXPECT_EQ(d.notices.count(), 3);
    EXPECT_EQ(d.texts(Kind::Notice), QStringList({"Falha", "Gravados", "Aguardam"}));
    EXPECT_FALSE(d.notices.isForemost(0));
    EXPECT_FALSE(d.notices.isForemost(1));
    EXPECT_TRUE(d.notices.isForemost(2));

    d.alarms.closeAll();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(d.notices.openCount(), 3);
    d.notices.close(0);
    d.notices.close(0);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(d.notices.isOpen(0));
    EXPECT_TRUE(d.notices.isOpen(1));
    EXPECT_EQ(d.notices.text(1), QStringLiteral("Gravados"));
}

TEST(ScriptedDialogs, CallbackOfAGoneContextDoesNothing)
{
    ScriptedDialogs d;
    auto owner = std::make_unique<QObject>();
    QObject keeper;
    int gone = 0;
    int kept = 0;
    d.alarm(QStringLiteral("a"), owner.get(), [&] { ++gone; });
    d.alarm(QStringLiteral("b"), &keeper, [&] { ++kept; });
    owner.reset();
    d.alarms.closeAll();
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(kept, 1);
}

TEST(ScriptedDialogs, FailingCallbackIsContainedAndReportedOnce)
{
    ScriptedDialogs d;
    test::LogCapture warnings;
    // Causes are reported once per run: make this one new.
    const std::string cause = "database is locked " + QUuid::createUuid().toString().toStdString();
    int after = 0;
    for (int i = 0; i < 3; ++i)
        d.alarm(QStringLiteral("x"), [&] { throw std::runtime_error(cause); });
    d.alarm(QStringLiteral("y"), [&] { ++after; });
    EXPECT_NO_THROW(d.alarms.closeAll());
    EXPECT_EQ(after, 1);
    EXPECT_EQ(warnings.countWarnings(QStringLiteral("Falha ao concluir o fechamento de um popup: ")
                                     + QString::fromStdString(cause)),
              1);
}

TEST(ScriptedDialogs, CallbackMayOpenAnotherAlarm)
{
    ScriptedDialogs d;
    d.alarm(QStringLiteral("first"), [&] { d.alarm(QStringLiteral("second"), {}); });
    d.alarms.close(0);
    EXPECT_EQ(d.alarms.count(), 2);
    EXPECT_TRUE(d.alarms.isOpen(1));
    EXPECT_EQ(d.alarms.text(1), QStringLiteral("second"));
}

// ------------------------------------------------------------ message boxes

QList<QMessageBox *> openBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box->isVisible())
            boxes.append(box);
    }
    return boxes;
}

QMessageBox *openAlarmBox()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box->isVisible())
            return box;
    }
    return nullptr;
}

using Show = void (*)(Dialogs &, const QString &, QObject *, std::function<void()>);
void showAlarm(Dialogs &d, const QString &t, QObject *c, std::function<void()> f)
{
    d.alarm(t, c, f);
}
void showNotice(Dialogs &d, const QString &t, QObject *c, std::function<void()> f)
{
    d.notice(t, c, f);
}

// Alarms and notices are the same kind of box: application-modal, plain
// text, and the call returns at once. Only the alarm popups are titled
// "Information"; the notices carry the program's name like every message.
TEST(WidgetDialogs, AlarmAndNoticeDoNotBlockAndShowPlainText)
{
    const struct {
        const char *name;
        Show show;
        const char *title;
    } kinds[] = {
        {"alarm", showAlarm, "Information"},
        {"notice", showNotice, "VEK Zelto"},
    };
    for (const auto &[name, show, title] : kinds) {
        SCOPED_TRACE(name);
        WidgetDialogs d;
        const QString text = QStringLiteral("Dispositivo: <b>Portão</b>\nIP: 10.0.0.5\nEntrada 1: Porta - Ativado");
        int closed = 0;
        QObject context;
        show(d, text, &context, [&] { ++closed; });

        QMessageBox *box = openAlarmBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), text);
        EXPECT_EQ(box->windowTitle(), QString::fromLatin1(title));
        EXPECT_EQ(closed, 0);

        box->close(); // closed by the window's own button: counts as OK
        EXPECT_TRUE(test::waitUntil([&] { return closed == 1; }));
        EXPECT_TRUE(test::waitUntil([&] { return openAlarmBox() == nullptr; }));
    }
}

// A notice of work under way (the start's check of the database) cannot be
// put away: it has no button, and Escape or a close of its window (the
// window manager's, Alt+F4) leaves it open. Its text follows the work, and
// the program alone closes it. It blocks nothing: the main window takes
// clicks meanwhile, and an alarm shown while it is up is the window that
// waits for the operator.
TEST(WidgetDialogs, ALastingNoticeStaysUntilTheProgramClosesIt)
{
    WidgetDialogs d;
    const Dialogs::NoticeId id = d.lastingNotice(QStringLiteral("Verificando; aguarde."));
    QMessageBox *box = openAlarmBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    d.alarm(QStringLiteral("Entrada 1 ativa"), nullptr, [] {});
    QCoreApplication::processEvents();
    QWidget *alarm = QApplication::activeModalWidget();
    ASSERT_NE(alarm, nullptr);
    EXPECT_NE(alarm, box);
    alarm->close();
    EXPECT_TRUE(test::waitUntil([] { return QApplication::activeModalWidget() == nullptr; }));
    EXPECT_TRUE(box->buttons().isEmpty());
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_FALSE(box->close());
    QCoreApplication::processEvents();
    ASSERT_EQ(openAlarmBox(), box) << "put away";
    d.setNoticeText(id, QStringLiteral("Verificando; aguarde.\n3 de 8 partes verificadas."));
    EXPECT_EQ(box->text(), QStringLiteral("Verificando; aguarde.\n3 de 8 partes verificadas."));
    d.closeNotice(id);
    EXPECT_TRUE(test::waitUntil([&] { return openAlarmBox() == nullptr; }));
}

TEST(WidgetDialogs, AlarmOutlivingItsContextDoesNothingWhenClosed)
{
    WidgetDialogs d;
    int closed = 0;
    auto context = std::make_unique<QObject>();
    d.alarm(QStringLiteral("x"), context.get(), [&] { ++closed; });
    context.reset();
    QMessageBox *box = openAlarmBox();
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(test::waitUntil([&] { return openAlarmBox() == nullptr; }));
    EXPECT_EQ(closed, 0);
}

// Answers the next modal box by pressing `button`, or by Escape when null.
void answerNextBox(QMessageBox::StandardButton button, QMessageBox::StandardButton *defaultSeen)
{
    QTimer::singleShot(0, [=] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (defaultSeen && box->defaultButton())
            *defaultSeen = box->standardButton(box->defaultButton());
        if (button == QMessageBox::NoButton)
            box->reject();
        else
            box->button(button)->click();
    });
}

// Popups open at once do not hide each other: each new one is offset
// down-right from the last one still open, alarms and notices alike.
TEST(WidgetDialogs, PopupsOpenTogetherAreCascaded)
{
    WidgetDialogs d;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const Show shows[] = {showAlarm, showAlarm, showNotice};
    QList<QPointer<QMessageBox>> boxes;
    for (Show show : shows) {
        show(d, QStringLiteral("Dispositivo: PORTARIA\nIP: 10.0.0.5\nE1: Porta - Ativado"), nullptr, {});
        const QList<QMessageBox *> open = openBoxes();
        ASSERT_EQ(open.size(), boxes.size() + 1);
        for (QMessageBox *box : open)
            if (!boxes.contains(box))
                boxes.append(box);
    }
    const QPoint step(PopupCascade::Step, PopupCascade::Step);
    const QRect first = boxes[0]->frameGeometry();
    EXPECT_LE(std::abs(first.center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(first.center().y() - area.center().y()), 1);
    EXPECT_EQ(boxes[1]->frameGeometry().topLeft(), first.topLeft() + step);
    EXPECT_EQ(boxes[2]->frameGeometry().topLeft(), first.topLeft() + 2 * step);

    // The next one follows the last one still open.
    boxes[2]->close();
    ASSERT_TRUE(test::waitUntil([&] { return boxes[2].isNull(); }));
    showAlarm(d, QStringLiteral("E2: Janela - Ativado"), nullptr, {});
    QList<QMessageBox *> open = openBoxes();
    ASSERT_EQ(open.size(), 3);
    open.removeAll(boxes[0].data());
    open.removeAll(boxes[1].data());
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open[0]->frameGeometry().topLeft(), first.topLeft() + 2 * step);

    // With none open any more, a popup is centred again.
    for (QMessageBox *box : openBoxes())
        box->close();
    ASSERT_TRUE(test::waitUntil([&] { return openBoxes().isEmpty(); }));
    showNotice(d, QStringLiteral("Falha"), nullptr, {});
    ASSERT_EQ(openBoxes().size(), 1);
    EXPECT_LE(std::abs(openBoxes()[0]->frameGeometry().center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(openBoxes()[0]->frameGeometry().center().y() - area.center().y()), 1);
    openBoxes()[0]->close();
    ASSERT_TRUE(test::waitUntil([&] { return openBoxes().isEmpty(); }));
}

TEST(PopupCascade, StepsDownRightAndWrapsInsideTheScreen)
{
    const QRect area(0, 20, 1000, 700); // below a panel 20 high
    const QSize box(300, 150);
    const int s = PopupCascade::Step;
    const struct {
        const char *name;
        QRect previous;
        QPoint expected;
    } cases[] = {
        {"first: centred", {}, {350, 295}},
        {"after an open one", {QPoint(350, 295), box}, {350 + s, 295 + s}},
        {"right edge reached: back to the left", {QPoint(1000 - 300 - s + 1, 100), box}, {0, 100 + s}},
        {"just fits at the right edge", {QPoint(1000 - 300 - s, 100), box}, {1000 - 300, 100 + s}},
        {"bottom reached: back to the top", {QPoint(100, 720 - 150 - s + 1), box}, {100 + s, 20}},
        {"both edges reached", {QPoint(900, 650), box}, {0, 20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PopupCascade::place(area, c.previous, box), c.expected);
    }
    // A popup larger than the screen is put at its top-left corner.
    EXPECT_EQ(PopupCascade::place(area, {}, QSize(1200, 800)), area.topLeft());
}

TEST(WidgetDialogs, ConfirmIsTrueOnlyForYesAndDefaultsToNo)
{
    WidgetDialogs d;
    QMessageBox::StandardButton defaultSeen = QMessageBox::NoButton;
    answerNextBox(QMessageBox::Yes, &defaultSeen);
    EXPECT_TRUE(d.confirm(nullptr, QStringLiteral("Confirma?")));
    EXPECT_EQ(defaultSeen, QMessageBox::No);

    answerNextBox(QMessageBox::No, nullptr);
    EXPECT_FALSE(d.confirm(nullptr, QStringLiteral("Confirma?")));

    answerNextBox(QMessageBox::NoButton, nullptr);
    EXPECT_FALSE(d.confirm(nullptr, QStringLiteral("Confirma?")));
}

// Keys pressed in each box as the operator presses them (to the widget
// with the focus): Return and the keypad's Enter press its default button,
// Escape its cancel, where it has one; a question that asks to save has
// "Sim" for its default and is left unanswered by Escape and by its close
// (its own close button, Alt+F4: the window manager's close).
TEST(WidgetDialogs, ReturnAndEnterPressTheDefaultButtonAndEscapeCancels)
{
    enum class Key { Return, Enter, Escape, Close };
    enum class Box { Information, Confirm, Ask };
    const struct {
        const char *name;
        Box box;
        Key key;
        Dialogs::Answer expected; // Yes for an information box closed
    } cases[] = {
        {"information, Return", Box::Information, Key::Return, Dialogs::Answer::Yes},
        {"information, the keypad's Enter", Box::Information, Key::Enter, Dialogs::Answer::Yes},
        {"information, Escape", Box::Information, Key::Escape, Dialogs::Answer::Yes},
        {"confirmation, Return: No, its default", Box::Confirm, Key::Return, Dialogs::Answer::No},
        {"confirmation, the keypad's Enter", Box::Confirm, Key::Enter, Dialogs::Answer::No},
        {"confirmation, Escape", Box::Confirm, Key::Escape, Dialogs::Answer::No},
        {"save question, Return: Sim, its default", Box::Ask, Key::Return, Dialogs::Answer::Yes},
        {"save question, the keypad's Enter", Box::Ask, Key::Enter, Dialogs::Answer::Yes},
        {"save question, Escape: unanswered", Box::Ask, Key::Escape, Dialogs::Answer::None},
        {"save question, closed: unanswered", Box::Ask, Key::Close, Dialogs::Answer::None},
    };
    WidgetDialogs d;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool shown = false;
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            shown = true;
            QWidget *focus = QApplication::focusWidget() && box->isAncestorOf(QApplication::focusWidget())
                                 ? QApplication::focusWidget()
                                 : box;
            switch (c.key) {
            case Key::Return:
                QTest::keyClick(focus, Qt::Key_Return);
                break;
            case Key::Enter:
                QTest::keyClick(focus, Qt::Key_Enter, Qt::KeypadModifier);
                break;
            case Key::Escape:
                QTest::keyClick(focus, Qt::Key_Escape);
                break;
            case Key::Close:
                box->windowHandle()->close();
                break;
            }
            if (box->isVisible()) {
                ADD_FAILURE() << "the key left the box open";
                box->defaultButton()->click();
            }
        });
        Dialogs::Answer answer = Dialogs::Answer::Yes;
        switch (c.box) {
        case Box::Information:
            d.information(nullptr, QStringLiteral("Informações salvas com sucesso!"));
            break;
        case Box::Confirm:
            answer = d.confirm(nullptr, QStringLiteral("Confirma?")) ? Dialogs::Answer::Yes : Dialogs::Answer::No;
            break;
        case Box::Ask:
            answer = d.ask(nullptr, QStringLiteral("Alguns dados foram alterados, deseja salvar?"));
            break;
        }
        EXPECT_TRUE(shown);
        EXPECT_EQ(answer, c.expected);
    }
}

// Runs `inspect` on the next modal box once it is on the screen, then
// closes it with its default button.
void inspectNextBox(std::function<void(QMessageBox *)> inspect)
{
    QTimer::singleShot(0, [inspect = std::move(inspect)] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        inspect(box);
        box->defaultButton()->click();
    });
}

// A text of another program's or a device's making, however long: a box
// lays out at most a screen's worth of it, cut with "…".
TEST(WidgetDialogs, ABoxShowsAtMostAScreensWorthOfItsText)
{
    const QString line = QStringLiteral("linha\n");
    const struct {
        const char *name;
        QString text;
        QString shown;
    } texts[] = {
        {"one long line", QString(100'000, QLatin1Char('x')),
         QString(kShownTextSize, QLatin1Char('x')) + QChar(0x2026)},
        {"many lines", line.repeated(10'000), line.repeated(kShownTextLines - 1) + QStringLiteral("linha…")},
        {"a short text", QStringLiteral("Dispositivo: CASA"), QStringLiteral("Dispositivo: CASA")},
        {"a long value before the question", QString(5'000, QLatin1Char('x')) + QStringLiteral("\nDeseja continuar?"),
         QString(kShownTextSize - 19, QLatin1Char('x')) + QStringLiteral("…\nDeseja continuar?")},
        {"lines, the last one kept", line.repeated(100) + QStringLiteral("Deseja continuar?"),
         line.repeated(kShownTextLines - 2) + QStringLiteral("linha…\nDeseja continuar?")},
    };
    for (const auto &t : texts) {
        SCOPED_TRACE(t.name);
        WidgetDialogs d;
        for (Show show : {showAlarm, showNotice}) {
            show(d, t.text, nullptr, [] {});
            QMessageBox *box = openAlarmBox();
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text(), t.shown);
            box->close();
            EXPECT_TRUE(test::waitUntil([&] { return openAlarmBox() == nullptr; }));
        }
        QString seen;
        inspectNextBox([&seen](QMessageBox *box) { seen = box->text(); });
        d.error(nullptr, t.text);
        EXPECT_EQ(seen, t.shown);
    }
}

// The window manager writes a box's title in its own font, often bold,
// between the frame's icon and up to three buttons; Qt sizes a box to its
// text and leaves only a little room for the title. Every box leaves room
// for the title and four frame items a line and a half wide each.
TEST(WidgetDialogs, EveryBoxIsWideEnoughForItsTitle)
{
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    const QFontMetrics metrics(titleFont);
    const auto needed = [&](const QString &title) { return metrics.horizontalAdvance(title) + 6 * metrics.height(); };

    // The fixture shows the fault: a plain box as Qt sizes it is narrower.
    {
        QMessageBox plain(QMessageBox::NoIcon, WidgetDialogs::title(), QStringLiteral("Senha incorreta!"),
                          QMessageBox::Ok);
        plain.show();
        ASSERT_LT(plain.width(), needed(WidgetDialogs::title()));
    }

    WidgetDialogs d;
    const struct {
        const char *name;
        std::function<void()> show;
    } modal[] = {
        {"plain message", [&] { d.plainMessage(nullptr, QStringLiteral("Senha incorreta!")); }},
        {"information", [&] { d.information(nullptr, QStringLiteral("Ok")); }},
        {"error", [&] { d.error(nullptr, QStringLiteral("Erro")); }},
        {"question", [&] { d.confirm(nullptr, QStringLiteral("Sair?")); }},
    };
    for (const auto &[name, show] : modal) {
        SCOPED_TRACE(name);
        int width = 0;
        QString title;
        inspectNextBox([&](QMessageBox *box) {
            width = box->frameGeometry().width();
            title = box->windowTitle();
        });
        show();
        EXPECT_EQ(title, WidgetDialogs::title());
        EXPECT_GE(width, needed(title));
    }

    d.alarm(QStringLiteral("E1"), {});
    d.notice(QStringLiteral("Falha"));
    const QList<QMessageBox *> popups = openBoxes();
    ASSERT_EQ(popups.size(), 2);
    for (QMessageBox *box : popups) {
        SCOPED_TRACE(box->text().toStdString());
        EXPECT_GE(box->width(), needed(box->windowTitle()));
        box->close();
    }
    ASSERT_TRUE(test::waitUntil([] { return openBoxes().isEmpty(); }));

    // A long text still makes the box wider than its title needs.
    const QString longText(200, QLatin1Char('x'));
    int width = 0;
    inspectNextBox([&](QMessageBox *box) { width = box->width(); });
    d.information(nullptr, longText.left(60));
    EXPECT_GT(width, needed(WidgetDialogs::title()));
}

// Qt's own texts speak Portuguese once its translations are installed: the
// exit question's standard buttons, the file dialog of "Exportar PDF". The
// alarm popup keeps its title.
TEST(WidgetDialogs, QtsOwnTextsArePortugueseWithItsTranslations)
{
    QTranslator *translator = installQtTranslations();
    if (!translator)
        GTEST_SKIP() << "Qt's translations are not installed (scripts/setup installs them)";
    const std::unique_ptr<QTranslator> remove(translator);
    const std::unique_ptr<void, void (*)(void *)> uninstall(
        translator, [](void *t) { QCoreApplication::removeTranslator(static_cast<QTranslator *>(t)); });

    WidgetDialogs d;
    QString yes;
    QString no;
    inspectNextBox([&](QMessageBox *box) {
        yes = box->button(QMessageBox::Yes)->text();
        no = box->button(QMessageBox::No)->text();
    });
    EXPECT_FALSE(d.confirm(nullptr, QStringLiteral("Deseja fechar o software VEK Zelto?")));
    EXPECT_EQ(yes.remove(QLatin1Char('&')), QStringLiteral("Sim"));
    EXPECT_EQ(no.remove(QLatin1Char('&')), QStringLiteral("Não"));

    QFileDialog files(nullptr, QStringLiteral("Exportar PDF"));
    files.setOption(QFileDialog::DontUseNativeDialog);
    files.setAcceptMode(QFileDialog::AcceptSave);
    QStringList labels;
    for (const QLabel *label : files.findChildren<QLabel *>())
        labels.append(label->text());
    EXPECT_TRUE(labels.contains(QStringLiteral("Procurar em:"))) << labels.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(labels.contains(QStringLiteral("Look in:")));
    const QPushButton *save = files.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save);
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text().remove(QLatin1Char('&')), QStringLiteral("Salvar"));

    d.alarm(QStringLiteral("E1"), {});
    ASSERT_EQ(openBoxes().size(), 1);
    EXPECT_EQ(openBoxes()[0]->windowTitle(), QStringLiteral("Information"));
    openBoxes()[0]->close();
    ASSERT_TRUE(test::waitUntil([] { return openBoxes().isEmpty(); }));
}

// The stacking of the program's top-level boxes as the window system sees
// it: a box goes on top when it is shown or raised.
class Stacking : public QObject
{
public:
    Stacking() { qApp->installEventFilter(this); }
    ~Stacking() override { qApp->removeEventFilter(this); }

    QMessageBox *top() const
    {
        for (qsizetype i = m_order.size() - 1; i >= 0; --i)
            if (m_order[i] && m_order[i]->isVisible())
                return m_order[i];
        return nullptr;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (box && box->isWindow() && (event->type() == QEvent::Show || event->type() == QEvent::ZOrderChange)) {
            m_order.removeAll(box);
            m_order.append(box);
        }
        return false;
    }

private:
    QList<QPointer<QMessageBox>> m_order;
};

// A click at the middle of `widget` as the window system delivers it: a
// window that a modal one blocks does not get it.
void clickAsOperator(QWidget *widget)
{
    QWidget *window = widget->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, widget->mapTo(window, widget->rect().center()));
}

// A foremost notice (the event store's state) comes to the front when it
// appears and stays there while alarm popups and other notices open after
// it; an ordinary notice does not. It blocks nothing: each popup opened
// after it keeps the focus and takes the operator's answer, and the notice
// waits, where it opened, for its own button.
TEST(WidgetDialogs, ForemostNoticeStaysInFrontOfLaterPopups)
{
    // Shows foremost notices with closing work, to count their closing.
    struct Counting : WidgetDialogs {
        void foremost(const QString &text, std::function<void()> onClosed)
        {
            showNotice(text, ClosingCallback(nullptr, std::move(onClosed)), Prominence::Foremost);
        }
    } d;
    Stacking stacking;
    const auto findBox = [](const QString &text) -> QMessageBox * {
        for (QMessageBox *box : openBoxes())
            if (box->text() == text)
                return box;
        return nullptr;
    };
    const auto inFront = [&](const QString &text) {
        return test::waitUntil([&] {
            QMessageBox *box = findBox(text);
            return box && stacking.top() == box;
        });
    };
    // The box the operator answers now: the modal one shown last.
    const auto answering = [&](const QString &text) {
        return test::waitUntil([&] {
            QMessageBox *box = findBox(text);
            return box && QApplication::activeModalWidget() == box;
        });
    };
    const auto answer = [&](const QString &text) {
        clickAsOperator(findBox(text)->button(QMessageBox::Ok));
        return test::waitUntil([&] { return findBox(text) == nullptr; });
    };
    const QString waiting = QStringLiteral("Aguardam");
    const QString stored = QStringLiteral("Gravados");

    d.alarm(QStringLiteral("E1 antes"), {});
    int waitingClosed = 0;
    d.foremost(waiting, [&] { ++waitingClosed; });
    EXPECT_TRUE(inFront(waiting));
    EXPECT_EQ(findBox(waiting)->windowModality(), Qt::NonModal);
    EXPECT_TRUE(answering(QStringLiteral("E1 antes"))) << "the alarm waits for its answer";
    const QPoint placedAt = findBox(waiting)->pos();

    const struct {
        const char *text;
        Show show;
    } later[] = {{"E1", showAlarm}, {"E2", showAlarm}, {"Falha", showNotice}};
    qsizetype open = 2;
    for (const auto &[text, show] : later) {
        SCOPED_TRACE(text);
        show(d, QString::fromLatin1(text), nullptr, {});
        ASSERT_NE(findBox(QString::fromLatin1(text)), nullptr);
        EXPECT_TRUE(inFront(waiting));
        EXPECT_TRUE(answering(QString::fromLatin1(text)));
        EXPECT_EQ(findBox(waiting)->pos(), placedAt) << "kept where it opened";
        EXPECT_EQ(openBoxes().size(), ++open) << "the notice is not doubled";
    }
    EXPECT_EQ(waitingClosed, 0);

    // A second foremost notice goes in front of the first one.
    int storedClosed = 0;
    d.foremost(stored, [&] { ++storedClosed; });
    EXPECT_TRUE(inFront(stored));
    showAlarm(d, QStringLiteral("E3"), nullptr, {});
    EXPECT_TRUE(inFront(stored));
    EXPECT_TRUE(answering(QStringLiteral("E3")));

    // The popups are answered, the newest first, the notices in front all
    // the while; then the operator closes the notices.
    for (const char *text : {"E3", "Falha", "E2", "E1", "E1 antes"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(answering(QString::fromLatin1(text)));
        ASSERT_TRUE(answer(QString::fromLatin1(text)));
        EXPECT_TRUE(inFront(stored));
    }
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(answer(stored));
    EXPECT_EQ(storedClosed, 1);
    EXPECT_TRUE(inFront(waiting));
    ASSERT_TRUE(answer(waiting));
    EXPECT_EQ(waitingClosed, 1);

    // Once they are gone, popups stack as they open.
    d.notice(QStringLiteral("Comum"));
    EXPECT_TRUE(inFront(QStringLiteral("Comum")));
    EXPECT_TRUE(answering(QStringLiteral("Comum")));
    showAlarm(d, QStringLiteral("E4"), nullptr, {});
    EXPECT_TRUE(inFront(QStringLiteral("E4")));
    EXPECT_TRUE(answering(QStringLiteral("E4")));

    for (QMessageBox *box : openBoxes())
        box->close();
    ASSERT_TRUE(test::waitUntil([] { return openBoxes().isEmpty(); }));
}

// A foremost notice blocks nothing: while it is up, the main window takes
// the operator's clicks (a dashboard's print button), and so does a modal
// window opened from there (the viewer) when a new notice comes over it.
// The notice waits for its own button.
TEST(WidgetDialogs, AForemostNoticeBlocksNothing)
{
    WidgetDialogs d;
    QWidget main;
    main.resize(400, 300);
    QPushButton print(QStringLiteral("Imprimir"), &main);
    int clicks = 0;
    QObject::connect(&print, &QPushButton::clicked, [&] { ++clicks; });
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    setPopupOwner(&main);
    const auto findBox = [](const QString &text) -> QMessageBox * {
        for (QMessageBox *box : openBoxes())
            if (box->text() == text)
                return box;
        return nullptr;
    };

    d.foremostNotice(QStringLiteral("Aguardam"));
    ASSERT_TRUE(test::waitUntil([&] { return findBox(QStringLiteral("Aguardam")) != nullptr; }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    clickAsOperator(&print);
    EXPECT_EQ(clicks, 1) << "the click did not reach the main window";

    QDialog viewer(&main);
    QPushButton clear(QStringLiteral("Limpar"), &viewer);
    int cleared = 0;
    QObject::connect(&clear, &QPushButton::clicked, [&] { ++cleared; });
    QTimer::singleShot(0, [&] {
        d.foremostNotice(QStringLiteral("Gravados"));
        ASSERT_TRUE(test::waitUntil([&] { return findBox(QStringLiteral("Gravados")) != nullptr; }));
        EXPECT_EQ(QApplication::activeModalWidget(), &viewer);
        clickAsOperator(&clear);
        viewer.accept();
    });
    viewer.exec();
    EXPECT_EQ(cleared, 1) << "the click did not reach the modal window";

    for (const char *text : {"Gravados", "Aguardam"}) {
        SCOPED_TRACE(text);
        clickAsOperator(findBox(QString::fromLatin1(text))->button(QMessageBox::Ok));
        EXPECT_TRUE(test::waitUntil([&] { return findBox(QString::fromLatin1(text)) == nullptr; }));
    }
    setPopupOwner(nullptr);
}

// A notice that comes while a question waits for its answer ("Confirma a
// exclusão do dispositivo?") opens only once it is answered: the question
// keeps the focus and takes the operator's click. A notice the program
// closes meanwhile never opens; then the foremost one is in front, and the
// popup shown after it takes the answer.
TEST(WidgetDialogs, NoticesWaitUntilTheOpenQuestionIsAnswered)
{
    WidgetDialogs d;
    Stacking stacking;
    const QString question = QStringLiteral("Confirma a exclusão do dispositivo?");
    const auto findBox = [](const QString &text) -> QMessageBox * {
        for (QMessageBox *box : openBoxes())
            if (box->text() == text)
                return box;
        return nullptr;
    };
    bool questionKeptTheFocus = false;
    bool noticesShownMeanwhile = true;
    int replacedClosed = 0;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_TRUE(box && box->text() == question);
        const Dialogs::NoticeId replaced = d.notice(QStringLiteral("Aguardam"), nullptr, [&] { ++replacedClosed; });
        d.closeNotice(replaced);
        d.foremostNotice(QStringLiteral("Gravados"));
        d.notice(QStringLiteral("Falha"));
        QTest::qWait(50);
        questionKeptTheFocus = test::waitUntil(
            [&] { return QApplication::activeModalWidget() == box && QApplication::activeWindow() == box; });
        noticesShownMeanwhile = openBoxes().size() != 1;
        box->button(QMessageBox::Yes)->click();
    });
    EXPECT_TRUE(d.confirm(nullptr, question)) << "the click did not reach the question";
    EXPECT_TRUE(questionKeptTheFocus);
    EXPECT_FALSE(noticesShownMeanwhile);
    EXPECT_EQ(replacedClosed, 1);

    ASSERT_TRUE(test::waitUntil([&] { return findBox(QStringLiteral("Falha")) != nullptr; }));
    EXPECT_EQ(findBox(QStringLiteral("Aguardam")), nullptr);
    // The foremost notice in front; the other one, modal, takes the answer.
    EXPECT_TRUE(test::waitUntil([&] {
        QMessageBox *stored = findBox(QStringLiteral("Gravados"));
        return stored && stacking.top() == stored
               && QApplication::activeModalWidget() == findBox(QStringLiteral("Falha"));
    }));

    for (QMessageBox *box : openBoxes())
        box->close();
    ASSERT_TRUE(test::waitUntil([] { return openBoxes().isEmpty(); }));
}

// Alarms and notices speak for the main window: each is a dialog of it, so
// that the window manager keeps it above that window (a click on the window
// never buries it) and never opens it behind. A message shown without a
// window of its own belongs to the main window as well.
TEST(WidgetDialogs, PopupsAndMessagesBelongToTheMainWindow)
{
    WidgetDialogs d;
    QWidget main;
    main.resize(400, 300);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    setPopupOwner(&main);
    const auto ownedByMain = [&](QMessageBox *box) {
        return box->parentWidget() == &main && box->isWindow() && box->windowHandle()
               && box->windowHandle()->transientParent() == main.windowHandle();
    };

    d.alarm(QStringLiteral("E1"), {});
    d.notice(QStringLiteral("Falha"));
    d.foremostNotice(QStringLiteral("Aguardam"));
    bool messageOwned = false;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        messageOwned = ownedByMain(box);
        // A notice that waits for the message opens owned too.
        d.notice(QStringLiteral("Depois"));
        box->button(QMessageBox::Ok)->click();
    });
    d.information(nullptr, QStringLiteral("Sem janela"));
    EXPECT_TRUE(messageOwned);

    ASSERT_TRUE(test::waitUntil([] { return openBoxes().size() == 4; }));
    for (QMessageBox *box : openBoxes()) {
        SCOPED_TRACE(box->text().toStdString());
        EXPECT_TRUE(ownedByMain(box));
        // The foremost notice blocks nothing; the other popups block the
        // program's windows, as the messages do.
        EXPECT_EQ(box->windowModality(),
                  box->text() == QStringLiteral("Aguardam") ? Qt::NonModal : Qt::ApplicationModal);
    }

    // Without a main window they are windows of their own, as before one is set.
    setPopupOwner(nullptr);
    d.alarm(QStringLiteral("E2"), {});
    ASSERT_TRUE(test::waitUntil([] { return openBoxes().size() == 5; }));
    for (QMessageBox *box : openBoxes()) {
        if (box->text() == QStringLiteral("E2")) {
            EXPECT_EQ(box->parentWidget(), nullptr);
        }
    }
    for (QMessageBox *box : openBoxes())
        box->close();
    ASSERT_TRUE(test::waitUntil([] { return openBoxes().isEmpty(); }));
}

TEST(PlatformAccess, DialogsAndUrlOpenerCanBeReplaced)
{
    ScriptedDialogs scripted;
    setDialogs(&scripted);
    dialogs().plainMessage(nullptr, QStringLiteral("Senha incorreta!"));
    setDialogs(nullptr);
    EXPECT_EQ(scripted.texts(Kind::Plain), QStringList{"Senha incorreta!"});
    EXPECT_NE(dynamic_cast<WidgetDialogs *>(&dialogs()), nullptr);

    RecordingUrlOpener opener;
    setUrlOpener(&opener);
    EXPECT_TRUE(openUrl(QUrl(QStringLiteral("http://www.example.com/"))));
    setUrlOpener(nullptr);
    EXPECT_EQ(opener.urls(), QList<QUrl>{QUrl(QStringLiteral("http://www.example.com/"))});
}

} // namespace
} // namespace zelto
