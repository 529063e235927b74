#include "platform/dialogs.h"
#include "platform/placement.h"
#include "platform/urlopener.h"

#include "messages.h"
#include "wait.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QPushButton>
#include <QTimer>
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
    EXPECT_EQ(d.alarms.count(), 1);
    EXPECT_EQ(d.notices.count(), 2);
    EXPECT_EQ(d.texts(Kind::Notice), QStringList({"Falha", "Gravados"}));

    d.alarms.closeAll();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(d.notices.openCount(), 2);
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
    test::WarningCollector warnings;
    // Causes are reported once per run: make this one new.
    const std::string cause = "database is locked " + QUuid::createUuid().toString().toStdString();
    int after = 0;
    for (int i = 0; i < 3; ++i)
        d.alarm(QStringLiteral("x"), [&] { throw std::runtime_error(cause); });
    d.alarm(QStringLiteral("y"), [&] { ++after; });
    EXPECT_NO_THROW(d.alarms.closeAll());
    EXPECT_EQ(after, 1);
    EXPECT_EQ(warnings.count(QString::fromStdString(cause)), 1);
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
