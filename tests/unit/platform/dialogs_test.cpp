#include "platform/dialogs.h"
#include "platform/urlopener.h"

#include "messages.h"
#include "wait.h"

#include <QApplication>
#include <QMessageBox>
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
    EXPECT_EQ(d.openAlarmCount(), 2);
    EXPECT_EQ(first + second, 0);

    d.closeAlarm(1);
    d.closeAlarm(1);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(d.isAlarmOpen(1));
    EXPECT_TRUE(d.isAlarmOpen(0));

    d.closeAllAlarms();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(d.openAlarmCount(), 0);
    EXPECT_EQ(d.texts(Kind::Alarm), QStringList({"Entrada 1", "Entrada 2"}));
}

TEST(ScriptedDialogs, NoticesAreKeptApartFromAlarms)
{
    ScriptedDialogs d;
    int closed = 0;
    d.alarm(QStringLiteral("Entrada 1"), [] {});
    d.notice(QStringLiteral("Falha"), nullptr, [&] { ++closed; });
    d.notice(QStringLiteral("Gravados"));
    EXPECT_EQ(d.alarmCount(), 1);
    EXPECT_EQ(d.noticeCount(), 2);
    EXPECT_EQ(d.texts(Kind::Notice), QStringList({"Falha", "Gravados"}));

    d.closeAllAlarms();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(d.openNoticeCount(), 2);
    d.closeNotice(0);
    d.closeNotice(0);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(d.isNoticeOpen(0));
    EXPECT_TRUE(d.isNoticeOpen(1));
    EXPECT_EQ(d.noticeText(1), QStringLiteral("Gravados"));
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
    d.closeAllAlarms();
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
    EXPECT_NO_THROW(d.closeAllAlarms());
    EXPECT_EQ(after, 1);
    EXPECT_EQ(warnings.count(QString::fromStdString(cause)), 1);
}

TEST(ScriptedDialogs, CallbackMayOpenAnotherAlarm)
{
    ScriptedDialogs d;
    d.alarm(QStringLiteral("first"), [&] { d.alarm(QStringLiteral("second"), {}); });
    d.closeAlarm(0);
    EXPECT_EQ(d.alarmCount(), 2);
    EXPECT_TRUE(d.isAlarmOpen(1));
    EXPECT_EQ(d.alarmText(1), QStringLiteral("second"));
}

// ------------------------------------------------------------ message boxes

QMessageBox *openAlarmBox()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box->isVisible())
            return box;
    }
    return nullptr;
}

// Alarms and notices are the same kind of box: application-modal, plain
// text, and the call returns at once.
TEST(WidgetDialogs, AlarmAndNoticeDoNotBlockAndShowPlainText)
{
    using Show = void (*)(Dialogs &, const QString &, QObject *, std::function<void()>);
    const std::pair<const char *, Show> kinds[] = {
        {"alarm", [](Dialogs &d, const QString &t, QObject *c, std::function<void()> f) { d.alarm(t, c, f); }},
        {"notice", [](Dialogs &d, const QString &t, QObject *c, std::function<void()> f) { d.notice(t, c, f); }},
    };
    for (const auto &[name, show] : kinds) {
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
        EXPECT_EQ(box->windowTitle(), QStringLiteral("VEK Zelto"));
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
