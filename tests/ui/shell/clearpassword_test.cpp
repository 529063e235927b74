// "Limpar" in the event-log viewer of the running program, when the log
// password has still to be made and the database refuses it.
#include "devicerows.h"
#include "modal.h"
#include "panels/dashboard.h"
#include "platform/dialogs.h"
#include "scripteddialogs.h"
#include "shell/tfeq1_monitor.h"
#include "shell/tfmenu.h"
#include "shell/tfsenha.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "wait.h"
#include "workfolder.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

using namespace zelto;
using zelto::test::whenModal;
using zelto::test::WorkFolder;

namespace {

class ClearPasswordTest : public ::testing::Test
{
protected:
    void SetUp() override { setDialogs(&script); }
    void TearDown() override { setDialogs(nullptr); }

    static void registerOneDevice(const QString &databaseFile)
    {
        Database db;
        db.open(databaseFile);
        DeviceTable(db).save(test::registeredDevice(1));
    }

    ScriptedDialogs script;
};

} // namespace

// The password cannot be made under another program's exclusive lock: the
// operator reads once that the clear was not done and why, never that the
// entry was wrong (nothing was compared), and the rows stay.
TEST_F(ClearPasswordTest, APasswordThatCannotBeMadeIsOneRefusalNotAWrongEntry)
{
    WorkFolder folder;
    registerOneDevice(folder.databasePath());
    {
        Database db;
        db.open(folder.databasePath());
        EventLog(db).GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("DISP1: E01: PORTA - ON"),
                              QStringLiteral("127.0.0.1"), 5000, QStringLiteral("00001"), QStringLiteral("DISP1"));
    }
    TFmenu menu;
    menu.FormShow();
    ASSERT_NE(menu.dashboard(), nullptr);
    script.clearMessages();

    std::optional<Database> locker; // another program's connection
    bool viewerOpened = false;
    QString countAfterRefusal;
    whenModal<TFEq1_monitor>([&](TFEq1_monitor *viewer) {
        viewerOpened = true;
        // The opening's read is done before the other program takes its lock.
        EXPECT_TRUE(zelto::test::waitUntil([&] { return viewer->EdNum->text() == QLatin1String("1"); },
                                           zelto::test::timeout::EventLoop));
        locker.emplace();
        locker->open(folder.databasePath());
        EXPECT_TRUE(QSqlQuery(locker->connection()).exec(QStringLiteral("BEGIN EXCLUSIVE")));
        whenModal<TFsenha>([](TFsenha *prompt) {
            QTest::keyClicks(prompt->EdtSenha, QStringLiteral("12345678"));
            QTest::mouseClick(prompt->Button1, Qt::LeftButton);
        });
        QTest::mouseClick(viewer->Bitlimpar, Qt::LeftButton);
        countAfterRefusal = viewer->EdNum->text();
        locker.reset();
        viewer->reject();
    });
    menu.dashboard()->BitEqN_impClick(1);

    ASSERT_TRUE(viewerOpened);
    EXPECT_EQ(countAfterRefusal, QStringLiteral("1"));
    EXPECT_EQ(script.texts(Dialogs::Kind::Error),
              QStringList{QStringLiteral("Os registros de eventos não foram apagados: não foi possível criar a senha "
                                         "de limpeza dos registros.\nO banco de dados está ocupado por outro "
                                         "programa; tente novamente.")});
    EXPECT_EQ(script.texts(Dialogs::Kind::Plain), QStringList{});
    EXPECT_EQ(menu.eventLog()->count(1), 1);
}
