// The registration window and the program's own event writer share the
// database file: the window waits for the writer's commits, however long the
// disk takes to sync them, and never reports them as another program's lock.
#include "disksyncs.h"
#include "engines/engine.h"
#include "modal.h"
#include "panels/dashboard.h"
#include "platform/dialogs.h"
#include "platform/tcpclient.h"
#include "registry/tfcadastro3.h"
#include "registry/windowstep.h"
#include "scripteddialogs.h"
#include "shell/tfmenu.h"
#include "simdevices.h"
#include "simprocess.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/settings/configtable.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/locks/ownwriterlock.h"
#include "storage/sqlite/transaction.h"
#include "wait.h"
#include "workfolder.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QPointer>
#include <QSqlQuery>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace zelto;
using zelto::test::SimProcess;
using zelto::test::WorkFolder;

namespace {

// The disk syncs made on the application's thread, the window's.
std::atomic<int> windowThreadSyncs{0};

void countWindowThreadSync(int)
{
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        ++windowThreadSyncs;
}

// A disk sync of the window's own write (on a thread neither the window's
// nor the event writer's) is held until the window's thread has answered a
// timer meanwhile, at most a few seconds: a window's thread that blocks
// during its own write leaves the sync unanswered (and the syncs after it
// are let through at once).
std::atomic<int> ownWriteSyncs{0};
std::atomic<int> ownWriteSyncsUnanswered{0};
std::atomic<bool> ownWriteSyncWaits{false};
std::atomic<bool> windowAnswered{false};

void holdOwnWriteSyncUntilTheWindowAnswers(int)
{
    if (!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread()
        || test::disksyncs::onWriterThread() || ownWriteSyncsUnanswered > 0)
        return;
    ++ownWriteSyncs;
    windowAnswered = false;
    ownWriteSyncWaits = true;
    const QDeadlineTimer deadline(test::timeout::EventLoop);
    while (!windowAnswered && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ownWriteSyncWaits = false;
    if (!windowAnswered)
        ++ownWriteSyncsUnanswered;
}

} // namespace

namespace {

// The test's waits in milliseconds, for the calls that take them so.
constexpr int Wait = int(zelto::test::timeout::Background.count());

bool connected(TFmenu &menu)
{
    Dashboard *dashboard = menu.dashboard();
    return dashboard && dashboard->engine().IdTCPClient(1).isLinkOpen();
}

// The devices stored, read on a connection of the test's own that waits
// long for any lock: on a loaded machine the writer's next commit (a row of
// the device's own, after the flush) may outlast the window's wait.
int storedDevices(const QString &file)
{
    Database db;
    DatabaseOptions options;
    options.check = DatabaseOptions::Check::Database;
    options.busyTimeoutMs = 30000;
    db.open(file, options);
    return DeviceTable(db).count();
}

// At the next opening of "Dispositivos", the window registers device "NOVO"
// (a ZELTO44 at 127.0.0.1:5000) and saves it (`around` runs the save), then
// closes.
void saveANewDeviceAtTheNextOpening(
    TFmenu &menu, const std::function<void(const std::function<void()> &)> &around =
                      [](const std::function<void()> &save) { save(); })
{
    const auto openWindow = menu.openRegistry;
    menu.openRegistry = [openWindow, around](TFmenu &m) {
        test::whenModal<TFCadastro3>(
            [around](TFCadastro3 *w) {
                w->BitCadastrar->click();
                w->EDApelido->setText(QStringLiteral("NOVO"));
                w->EDIP->setText(QStringLiteral("127.0.0.1"));
                w->EdPorta->setText(QStringLiteral("5000"));
                w->EDModelo->setCurrentIndex(w->EDModelo->findText(QStringLiteral("ZELTO44")));
                w->Ednumserie->setText(QStringLiteral("00001"));
                w->Edordem->setCurrentIndex(0);
                around([w] { w->BitSalvar->click(); });
                w->close();
            },
            Wait);
        openWindow(m);
    };
}

// "Dispositivos" opened and closed many times in a row while the device
// disconnects (as the window opens) and connects again (as it closes), with
// every commit of the event writer held up by slow disk syncs: each opening
// and each closing meets a commit of the "Desconexao" or "Conexao" row it
// caused. The window opens every time and nothing is refused: there is no
// other program. Also where a commit outlasts the connection's wait for the
// writer (which bounds the statements made outside the window's steps): the
// window's steps wait for the commit however long the disk takes.
struct SlowCommitCase {
    const char *name;
    int ownWriterWaitMs;
    int rounds;
};

class OwnWriterRounds : public ::testing::TestWithParam<SlowCommitCase>
{
};

TEST_P(OwnWriterRounds, TheRegistrationWindowIsNeverRefusedBecauseOfTheProgramsOwnWriter)
{
    const SlowCommitCase c = GetParam();
    SimProcess sim;
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00001"), 100}}));
    WorkFolder folder;
    {
        Database db;
        db.open(folder.databasePath());
        DeviceTable(db).save(test::simulatedDevice(1, sim.port(0)));
    }
    ScriptedDialogs script;
    setDialogs(&script);
    {
        TFmenu menu;
        menu.ownWriterWaitMs = c.ownWriterWaitMs;
        menu.eventWriterSettings.open = [](Database &db, const QString &file, const DatabaseOptions &options) {
            test::disksyncs::markWriterThread();
            db.open(file, options);
        };
        menu.FormShow();
        ASSERT_TRUE(zelto::test::waitUntil([&] { return connected(menu); }, zelto::test::timeout::Background));
        ASSERT_TRUE(menu.eventLog()->flush());
        // A commit syncs the disk four times: each commit now holds the lock
        // longer than the window's 300 ms wait for another program's, as on
        // a disk another program keeps busy.
        test::disksyncs::setWriterDelayMs(100);

        const auto openWindow = menu.openRegistry;
        int shown = 0;
        menu.openRegistry = [&](TFmenu &m) {
            // The window opens once the registry is read: after the writer's
            // commit, while the window's thread answers its events.
            test::whenModal<TFCadastro3>(
                [&](TFCadastro3 *w) {
                    ++shown;
                    w->close();
                },
                Wait);
            openWindow(m);
        };
        const int rounds = c.rounds;
        for (int round = 1; round <= rounds; ++round) {
            SCOPED_TRACE(round);
            menu.Dispositivos->trigger();
            ASSERT_NE(menu.dashboard(), nullptr);
            // The automatic connection, at once instead of after its timer:
            // the next opening meets the commit of its "Conexao".
            menu.dashboard()->TimerConectarTimer(1);
            ASSERT_TRUE(zelto::test::waitUntil([&] { return connected(menu); }, zelto::test::timeout::Background));
        }
        ASSERT_TRUE(menu.eventLog()->flush());
        test::disksyncs::setWriterDelayMs(0);
        EXPECT_EQ(shown, rounds);
        // The window's thread never waited inside SQLite for the writer's
        // commit (reading the log password, the registry at the opening and
        // at the close, the dashboard's registry after it): it waited in
        // short slices, answering its events.
        EXPECT_EQ(menu.database()->ownWriter()->waitsForRelease(), 0);
        EXPECT_GT(WindowStep::slicesWaited(), 0);
        QStringList told;
        for (const auto &message : script.messages())
            told << message.text;
        EXPECT_TRUE(told.isEmpty()) << told.join(QLatin1Char('\n')).toStdString();
        // The window never kept the writer from committing either: every
        // "Conexao" and "Desconexao" is stored at its first attempt.
        EXPECT_EQ(menu.eventLog()->failedAttempts(), 0);
        QStringList events;
        for (const EventRow &row : menu.eventLog()->rows(1))
            events << row.Evento;
        EXPECT_EQ(events.count(QStringLiteral("Desconexao")), rounds);
        EXPECT_EQ(events.count(QStringLiteral("Conexao")), rounds + 1);
    }
    setDialogs(nullptr);
}

INSTANTIATE_TEST_SUITE_P(OwnWriter, OwnWriterRounds,
                         ::testing::Values(
                             // However long a loaded machine's disk keeps a commit: what is
                             // checked is whose lock the window is told it met.
                             SlowCommitCase{"ConnectionWaitingLongerThanAnyCommit", 10 * 60 * 1000, 30},
                             // Every commit (five syncs 100 ms longer) outlasts this.
                             SlowCommitCase{"CommitsOutlastingTheConnectionsWait", 50, 5}),
                         [](const ::testing::TestParamInfo<SlowCommitCase> &param) {
                             return std::string(param.param.name);
                         });

// Opening "Dispositivos" waits for the program's own writer once: the log
// password and the registry the window shows are read in one step. A
// transaction the writer begins after that step (its rows queued
// meanwhile) does not hold the window back: the window shows while that
// transaction's commit is still held, well before a timer lets it go.
TEST(OwnWriter, TheRegistrationWindowWaitsForTheWriterOnceAsItOpens)
{
    WorkFolder folder;
    ScriptedDialogs script;
    setDialogs(&script);
    {
        TFmenu menu;
        std::atomic<bool> holding{false};
        std::atomic<int> commitsHeld{0}, released{0};
        menu.eventWriterSettings.beforeCommit = [&](int) {
            if (!holding)
                return;
            const int n = ++commitsHeld;
            const QDeadlineTimer deadline(test::timeout::Background);
            while (released < n && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        menu.FormShow();
        ASSERT_TRUE(menu.eventLog()->flush());
        const auto row = [&menu] {
            menu.eventLog()->GravaMov(2, QStringLiteral("Entrada"), QStringLiteral("DISP2: E01 - ON"),
                                      QStringLiteral("127.0.0.2"), 5002, QStringLiteral("00002"),
                                      QStringLiteral("DISP2"));
        };
        holding = true;
        row(); // its commit held: the opening's step waits for it
        ASSERT_TRUE(zelto::test::waitUntil([&] { return commitsHeld == 1; }, zelto::test::timeout::Background));
        row(); // the writer's next transaction, begun once the step is over
        QTimer::singleShot(100, &menu, [&] { released = 1; });
        bool releasedByTimer = false;
        QTimer::singleShot(10'000, &menu, [&] {
            releasedByTimer = released < 2;
            released = 2;
        });
        bool shown = false;
        const auto openWindow = menu.openRegistry;
        menu.openRegistry = [&](TFmenu &m) {
            // Longer than the writer leaves the file to others after a
            // commit: as a loaded machine builds the window.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            test::whenModal<TFCadastro3>(
                [&](TFCadastro3 *w) {
                    shown = true;
                    EXPECT_FALSE(releasedByTimer) << "the window waited for the writer's next commit";
                    released = 2;
                    w->close();
                },
                Wait);
            openWindow(m);
        };
        menu.Dispositivos->trigger();
        EXPECT_TRUE(shown);
        released = 2;
        ASSERT_TRUE(menu.eventLog()->flush());
        EXPECT_EQ(menu.eventLog()->rows(2).size(), 2);
    }
    setDialogs(nullptr);
}

// A later opening of "Dispositivos" (the log password made already) reads
// the registry beside a transaction of the writer's that has not come to
// its commit: SQLite's readers read on, and the window shows while that
// transaction is still held, well before a timer lets it go. The writer's
// row is stored once it is.
TEST(OwnWriter, ALaterOpeningReadsBesideTheWritersTransaction)
{
    WorkFolder folder;
    ScriptedDialogs script;
    setDialogs(&script);
    {
        TFmenu menu;
        std::atomic<bool> holding{false};
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
        menu.eventWriterSettings.beforeCommit = [&](int) {
            if (!holding)
                return;
            held = true;
            const QDeadlineTimer deadline(test::timeout::Background);
            while (!released && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        menu.FormShow();
        const auto openWindow = menu.openRegistry;
        bool shown = false;
        bool releasedByTimer = false;
        menu.openRegistry = [&](TFmenu &m) {
            test::whenModal<TFCadastro3>(
                [&](TFCadastro3 *w) {
                    shown = true;
                    EXPECT_FALSE(releasedByTimer) << "the window waited for the writer's transaction";
                    released = true; // (the dashboard's rebuild after the close waits for it)
                    w->close();
                },
                Wait);
            openWindow(m);
        };
        menu.Dispositivos->trigger(); // the first opening makes the log password
        ASSERT_TRUE(shown);
        ASSERT_TRUE(menu.eventLog()->flush());
        released = false;
        holding = true;
        menu.eventLog()->GravaMov(2, QStringLiteral("Entrada"), QStringLiteral("DISP2: E01 - ON"),
                                  QStringLiteral("127.0.0.2"), 5002, QStringLiteral("00002"), QStringLiteral("DISP2"));
        ASSERT_TRUE(zelto::test::waitUntil([&] { return held.load(); }, zelto::test::timeout::Background));
        QTimer::singleShot(8'000, &menu, [&] {
            releasedByTimer = !released;
            released = true;
        });
        shown = false;
        menu.Dispositivos->trigger();
        EXPECT_TRUE(shown);
        released = true;
        ASSERT_TRUE(menu.eventLog()->flush());
        EXPECT_EQ(menu.eventLog()->rows(2).size(), 1);
    }
    setDialogs(nullptr);
}

// What the window writes (the log password made at the first opening of
// "Dispositivos", a device saved) is written on a connection and thread of
// its own: the window's thread makes no disk sync, so a slow disk never holds
// it.
TEST(OwnWriter, TheWindowsOwnWritesAreSyncedOffItsThread)
{
    WorkFolder folder;
    ScriptedDialogs script;
    setDialogs(&script);
    {
        TFmenu menu;
        menu.FormShow();
        ASSERT_TRUE(menu.eventLog()->flush());
        saveANewDeviceAtTheNextOpening(menu);
        windowThreadSyncs = 0;
        test::disksyncs::setObserver(countWindowThreadSync);
        menu.Dispositivos->trigger();
        test::disksyncs::setObserver(nullptr);
        EXPECT_EQ(windowThreadSyncs.load(), 0);
        ASSERT_TRUE(menu.eventLog()->flush());
        EXPECT_EQ(storedDevices(menu.database()->fileName()), 1) << "the device saved";
        EXPECT_FALSE(ConfigTable(*menu.database()).dtInicio().isEmpty()) << "the password made";
    }
    setDialogs(nullptr);
}

// The window's thread never blocks during its own write: while the syncs
// of a device saved (and of the log password made at the first opening)
// take long, the window's thread answers its events, a timer among them.
TEST(OwnWriter, TheWindowsThreadAnswersWhileItsOwnWriteSyncs)
{
    WorkFolder folder;
    ScriptedDialogs script;
    setDialogs(&script);
    {
        TFmenu menu;
        menu.eventWriterSettings.open = [](Database &db, const QString &file, const DatabaseOptions &options) {
            test::disksyncs::markWriterThread();
            db.open(file, options);
        };
        menu.FormShow();
        ASSERT_TRUE(menu.eventLog()->flush());
        saveANewDeviceAtTheNextOpening(menu);
        QTimer answering;
        answering.setInterval(1);
        QObject::connect(&answering, &QTimer::timeout, [] {
            if (ownWriteSyncWaits)
                windowAnswered = true;
        });
        answering.start();
        ownWriteSyncs = 0;
        ownWriteSyncsUnanswered = 0;
        test::disksyncs::setObserver(holdOwnWriteSyncUntilTheWindowAnswers);
        menu.Dispositivos->trigger();
        test::disksyncs::setObserver(nullptr);
        answering.stop();
        EXPECT_GT(ownWriteSyncs.load(), 0) << "no sync of the window's own write was seen";
        EXPECT_EQ(ownWriteSyncsUnanswered.load(), 0) << "the window's thread was blocked during its own write";
        ASSERT_TRUE(menu.eventLog()->flush());
        EXPECT_EQ(storedDevices(menu.database()->fileName()), 1) << "the device saved";
    }
    setDialogs(nullptr);
}

// A read of the registry tried beside the writer's transaction that meets
// its pages going to the file (a lock beyond the write lock: the cache
// spilled, as at a commit) fails at once, and is made again as a step: that
// failed try waited for nothing, and leaves the read again, and those after
// it in the same pass of the event loop, to read (here the transaction is
// over by then, and the step waits for nothing either).
TEST(OwnWriter, AReadThatMeetsTheWritersPagesGoingOutIsReadAgainAsAStep)
{
    WorkFolder folder;
    Database db;
    db.open(folder.databasePath());
    DeviceTable(db).save(test::simulatedDevice(1, 5001));
    const auto lock = std::make_shared<OwnWriterLock>();
    db.waitForOwnWriter(lock);
    std::mutex mutex;
    std::condition_variable changed;
    bool spilled = false;
    bool go = false;
    std::thread writer([&] {
        Database own;
        own.announceTransactionsTo(lock);
        own.open(folder.databasePath());
        {
            Transaction transaction(own);
            QSqlQuery query(own.connection());
            EXPECT_TRUE(query.exec(QStringLiteral("CREATE TABLE \"Spill\" (x)")));
            EXPECT_TRUE(query.exec(QStringLiteral("INSERT INTO \"Spill\" VALUES (zeroblob(8000000))")));
            std::unique_lock held(mutex);
            spilled = true;
            changed.notify_all();
            changed.wait(held, [&] { return go; });
        } // rolled back
        own.close();
    });
    {
        std::unique_lock held(mutex);
        changed.wait(held, [&] { return spilled; });
    }
    int tries = 0;
    const auto read = [&] {
        if (++tries > 1)
            return DeviceTable(db).rows(DeviceTable::Ordering::Local);
        try {
            return DeviceTable(db).rows(DeviceTable::Ordering::Local);
        } catch (const StorageError &) {
            {
                std::lock_guard held(mutex);
                go = true;
                changed.notify_all();
            }
            writer.join();
            throw;
        }
    };
    QList<DeviceRow> rows;
    EXPECT_NO_THROW(rows = besideOwnWriter(db, read));
    EXPECT_EQ(tries, 2) << "the lock met at once";
    EXPECT_EQ(rows.size(), 1);
    EXPECT_NO_THROW(EXPECT_EQ(besideOwnWriter(db, [&] { return DeviceTable(db).count(); }), 1));
    if (writer.joinable()) {
        {
            std::lock_guard held(mutex);
            go = true;
            changed.notify_all();
        }
        writer.join();
    }
}

// A save that a slow disk drags out far past the writer's wait for a hold of
// the window's (each sync of the save 1.2 s longer, while a row comes for the
// writer): the writer knows the save as the program's own for as long as it
// runs. It waits for it, never meets its lock, and tells nothing of another
// program; the row is stored once the save is done.
std::atomic<bool> slowSaves{false};
std::atomic<int> saveSyncs{0};
std::function<void()> onFirstSaveSync;
// What the call of onFirstSaveSync belongs to: a call still queued when it
// goes is dropped with it.
QPointer<QObject> saveSyncContext;

void slowTheWindowsOwnConnection(int)
{
    const QThread *window = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
    if (!slowSaves || test::disksyncs::onWriterThread() || QThread::currentThread() == window)
        return;
    if (saveSyncs++ == 0)
        QMetaObject::invokeMethod(saveSyncContext.data(), onFirstSaveSync, Qt::QueuedConnection);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
}

TEST(OwnWriter, TheWritersWaitForASlowSaveOfTheWindowLastsAsLongAsTheSave)
{
    // The writer's connection open before the save (a program that has
    // stored rows), or opened for the row that comes during the save.
    for (const bool writerOpen : {true, false}) {
        SCOPED_TRACE(writerOpen ? "the writer's connection open" : "the writer's connection opened meanwhile");
        WorkFolder folder;
        ScriptedDialogs script;
        setDialogs(&script);
        {
            TFmenu menu;
            // One attempt of the writer gives up on a lock well before the save ends.
            menu.eventWriterSettings.busyTimeoutMs = 500;
            menu.eventWriterSettings.open = [](Database &db, const QString &file, const DatabaseOptions &options) {
                test::disksyncs::markWriterThread();
                db.open(file, options);
            };
            menu.FormShow();
            const auto row = [&menu] {
                menu.eventLog()->GravaMov(2, QStringLiteral("Entrada"), QStringLiteral("DISP2: E01 - ON"),
                                          QStringLiteral("127.0.0.2"), 5002, QStringLiteral("00002"),
                                          QStringLiteral("DISP2"));
            };
            if (writerOpen)
                row();
            ASSERT_TRUE(menu.eventLog()->flush());
            script.clearMessages();
            saveANewDeviceAtTheNextOpening(menu, [](const std::function<void()> &save) {
                saveSyncs = 0;
                slowSaves = true;
                save();
                slowSaves = false;
            });
            // The row comes once the save syncs: the writer finds the save's
            // transaction in its commit.
            onFirstSaveSync = row;
            saveSyncContext = &menu;
            test::disksyncs::setObserver(slowTheWindowsOwnConnection);
            menu.Dispositivos->trigger();
            test::disksyncs::setObserver(nullptr);
            EXPECT_GE(saveSyncs.load(), 2) << "the save synced its journal and its file";
            ASSERT_TRUE(menu.eventLog()->flush());
            EXPECT_EQ(storedDevices(menu.database()->fileName()), 1) << "the device saved";
            EXPECT_EQ(menu.eventLog()->failedAttempts(), 0);
            EXPECT_EQ(menu.eventLog()->rows(2).size(), writerOpen ? 2 : 1) << "the row stored after the save";
            QStringList told;
            for (const auto &message : script.messages())
                if (message.text != QStringLiteral("Informações salvas com sucesso!"))
                    told << message.text;
            EXPECT_TRUE(told.isEmpty()) << told.join(QLatin1Char('\n')).toStdString();
        }
        setDialogs(nullptr);
    }
}

} // namespace
