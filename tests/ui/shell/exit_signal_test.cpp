// A signal (log-out, Ctrl+C) that arrives wherever the main window is: the
// exit path runs from the event loop in use, a modal window's own loop
// included, every loop ends, and the code that opened a modal window builds,
// connects and shows nothing after it returns.
#include "devicerows.h"
#include "diskreads.h"
#include "engines/engine.h"
#include "modal.h"
#include "panels/dashboard.h"
#include "platform/dialogs.h"
#include "platform/exitsignals.h"
#include "platform/tcpclient.h"
#include "platform/timer.h"
#include "registry/tfcadastro3.h"
#include "report/reportpreview.h"
#include "rowsmade.h"
#include "shell/tfeq1_monitor.h"
#include "shell/tfmenu.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/writer/eventwriter.h"
#include "storage/settings/configtable.h"
#include "storage/sqlite/database.h"
#include "wait.h"
#include "workfolder.h"

#include "logcapture.h"
#include "scripteddialogs.h"

#include <QCoreApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QMessageBox>
#include <QPushButton>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace zelto;
using zelto::test::whenModal;
using zelto::test::WorkFolder;

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The test's waits in milliseconds, for the calls that take them so.
constexpr int Wait = int(zelto::test::timeout::Background.count());

const QString kMissingDatabase = QStringLiteral("Arquivo de Equipamentos não encontrado, favor verificar!");
const QString kNoDevice = QStringLiteral("Nenhum dispositivo Zelto cadastrado.");
const QString kConfirmExit = QStringLiteral("Deseja fechar o software VEK Zelto?");

void registerDevices(const QString &databaseFile, int count)
{
    Database db;
    db.open(databaseFile);
    for (int n = 1; n <= count; ++n)
        DeviceTable(db).save(test::registeredDevice(n));
}

// The log-clear password as stored, scrambled ("" without a database).
QString storedPassword(const WorkFolder &folder)
{
    if (!QFile::exists(folder.databasePath()))
        return {};
    Database db;
    db.open(folder.databasePath());
    return ConfigTable(db).dtInicio();
}

// Raises the signal inside a modal window's loop. Should the loop outlive
// the exit, the window is closed after a while so that the test fails
// instead of hanging.
void signalInside(QWidget *window)
{
    QTimer::singleShot(Wait, window, [window] {
        ADD_FAILURE() << "the exit did not end the loop of " << window->metaObject()->className();
        window->close();
    });
    ::raise(SIGTERM);
}

// Nothing of the dashboard (if any) polls or connects any more.
void expectStopped(TFmenu &menu)
{
    Dashboard *dashboard = menu.dashboard();
    if (!dashboard)
        return;
    for (int slot = 1; slot <= dashboard->engine().slotCount(); ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(dashboard->TimerConectar(slot).enabled());
        EXPECT_FALSE(dashboard->engine().TimerLeitura(slot).enabled());
        EXPECT_FALSE(dashboard->engine().IdTCPClient(slot).isConnecting());
        EXPECT_FALSE(dashboard->engine().IdTCPClient(slot).isConnected());
    }
}

class ExitSignalTest : public ::testing::Test
{
protected:
    void SetUp() override { setDialogs(&script); }
    void TearDown() override
    {
        setDialogs(nullptr);
        // QCoreApplication::exit() makes every event loop started later end
        // at once, until the application's own loop has run: run it once so
        // that the next test's modal windows run normally.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }

    // Signals reach `menu` as main() wires them; each program gets its own.
    void watch(TFmenu &menu)
    {
        exitSignals.reset();
        exitSignals = std::make_unique<ExitSignals>();
        QObject::connect(exitSignals.get(), &ExitSignals::received, &menu, &TFmenu::exitOnSignal);
    }

    // Starts `menu` on one registered device with its writer's waits set,
    // then queues one event row that another connection's exclusive lock
    // holds back for as long as the returned connection stays open.
    std::unique_ptr<Database> startWithARowHeldBack(TFmenu &menu, const WorkFolder &folder, int busyTimeoutMs,
                                                    std::chrono::milliseconds stopWait)
    {
        registerDevices(folder.databasePath(), 1);
        watch(menu);
        menu.eventWriterSettings.busyTimeoutMs = busyTimeoutMs;
        menu.eventWriterSettings.stopWait = stopWait;
        menu.FormShow();
        if (!menu.eventLog())
            return nullptr;
        auto locker = std::make_unique<Database>();
        locker->open(folder.databasePath());
        if (!QSqlQuery(locker->connection()).exec(QStringLiteral("BEGIN EXCLUSIVE")))
            return nullptr;
        menu.eventLog()->GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("DISP1: E01 - ON"),
                                  QStringLiteral("127.0.0.1"), 5000, QStringLiteral("00001"), QStringLiteral("DISP1"));
        return locker;
    }

    // A signal, delivered by the event loop in use (here: the loop a message
    // box would run).
    static void signalAndWait(TFmenu &menu)
    {
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_TRUE(zelto::test::waitUntil([&] { return menu.terminated(); }, zelto::test::timeout::Background));
    }

    ScriptedDialogs script;
    std::unique_ptr<ExitSignals> exitSignals;
};

// The registry window runs its own event loop; when it returns after the exit
// the dashboard is neither rebuilt for the new count nor connected again.
TEST_F(ExitSignalTest, InTheRegistryWindowNothingIsRebuiltAfterwards)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    TFmenu menu;
    watch(menu);
    menu.FormShow();
    ASSERT_NE(menu.dashboard(), nullptr);
    const Dashboard *before = menu.dashboard();

    bool opened = false;
    whenModal<TFCadastro3>(
        [&](TFCadastro3 *window) {
            opened = true;
            // A device added while the window is open: a rebuild would show it.
            DeviceTable(*menu.database()).save(test::registeredDevice(2));
            signalInside(window);
        },
        Wait);
    menu.DispositivosClick();

    EXPECT_TRUE(opened);
    EXPECT_TRUE(menu.terminated());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(menu.EdNumEq(), 1);
    EXPECT_EQ(menu.dashboard(), before);
    expectStopped(menu);
    EXPECT_FALSE(menu.database()->isOpen());
    EXPECT_EQ(storedPassword(folder).size(), 8);
    EXPECT_TRUE(script.messages().isEmpty());
}

// The event-log viewer is opened from the dashboard, which is on the call
// stack while the viewer runs: it must outlive the viewer's loop.
TEST_F(ExitSignalTest, InTheEventLogViewerTheDashboardOutlivesTheViewer)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    TFmenu menu;
    watch(menu);
    menu.FormShow();
    ASSERT_NE(menu.dashboard(), nullptr);

    bool opened = false;
    whenModal<TFEq1_monitor>(
        [&](TFEq1_monitor *window) {
            opened = true;
            signalInside(window);
        },
        Wait);
    menu.dashboard()->BitEqN_impClick(1);

    EXPECT_TRUE(opened);
    EXPECT_TRUE(menu.terminated());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_NE(menu.dashboard(), nullptr);
    expectStopped(menu);
    EXPECT_EQ(storedPassword(folder).size(), 8);
    // A password entry checked after the exit clears nothing.
    EXPECT_EQ(menu.checkLogClearEntry(QDate::currentDate().toString(QStringLiteral("ddMMyyyy"))),
              PasswordCheck::Unchecked);
}

// A signal while a message is open: the exit runs, and what would have
// followed the message does not happen.
TEST_F(ExitSignalTest, InAMessageTheExitRunsAndWhatFollowedDoesNot)
{
    struct Case {
        const char *name;
        bool database;
        int devices;
        QByteArray modeFile; // empty: none
        Dialogs::Kind kind;  // the message the signal comes in
        std::function<void(TFmenu &)> act;
        bool passwordStored;
        bool dashboard; // built before the signal came
    };
    const auto start = [](TFmenu &menu) { menu.FormShow(); };
    const auto sair = [](TFmenu &menu) {
        menu.FormShow();
        // No answer is given: the question ends with the exit's loop.
        EXPECT_FALSE(menu.close());
    };
    const Case cases[] = {
        {"empty registry at start-up", true, 0, {}, Dialogs::Kind::Information, start, true, false},
        {"missing database", false, 0, {}, Dialogs::Kind::Information, start, false, false},
        // The start-up would open the database and build the dashboard next.
        {"unreadable mode file", true, 1, "<Vek><Parametro", Dialogs::Kind::Error, start, false, false},
        {"exit question", true, 1, {}, Dialogs::Kind::Confirm, sair, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{c.database, true, true, true});
        if (c.database)
            registerDevices(folder.databasePath(), c.devices);
        if (!c.modeFile.isEmpty()) {
            QFile mode(QStringLiteral("Dados/config.xml"));
            ASSERT_TRUE(mode.open(QIODevice::WriteOnly));
            mode.write(c.modeFile);
        }
        script.clearMessages();
        {
            TFmenu menu;
            watch(menu);
            int signalled = 0;
            script.onModal = [&](const ScriptedDialogs::Message &message) {
                if (message.kind == c.kind && signalled++ == 0)
                    signalAndWait(menu);
            };
            c.act(menu);
            script.onModal = nullptr;

            EXPECT_EQ(signalled, 1);
            EXPECT_TRUE(menu.terminated());
            EXPECT_EQ(script.messages().size(), 1) << "a message after the exit";
            EXPECT_TRUE(!menu.database() || !menu.database()->isOpen());
            EXPECT_EQ(menu.dashboard() != nullptr, c.dashboard);
            expectStopped(menu);
        }
        EXPECT_EQ(storedPassword(folder).size(), c.passwordStored ? 8 : 0);
        // Let the next case's loops run again.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
}

// Nobody may be there to answer a message during an exit by a signal: a
// failure of it goes to the log, and the exit goes on.
TEST_F(ExitSignalTest, AFailureOfTheExitIsLoggedNotShown)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    TFmenu menu;
    watch(menu);
    menu.FormShow();
    // The password cannot be stored any more.
    ASSERT_TRUE(QSqlQuery(menu.database()->connection()).exec(QStringLiteral("DROP TABLE VEK_CFG")));

    signalAndWait(menu);
    EXPECT_TRUE(script.messages().isEmpty());
    EXPECT_FALSE(menu.database()->isOpen());
}

// A signal before the start-up ran (the window not shown yet): the start-up
// never runs afterwards, so nothing is opened, built or connected.
TEST_F(ExitSignalTest, BeforeTheStartUpTheStartUpNeverRuns)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    TFmenu menu;
    watch(menu);
    signalAndWait(menu);

    menu.FormShow(); // as queued when the window is first shown
    EXPECT_EQ(menu.database(), nullptr);
    EXPECT_EQ(menu.dashboard(), nullptr);
    EXPECT_TRUE(script.messages().isEmpty());
    EXPECT_TRUE(storedPassword(folder).isEmpty());
}

// The start's checks read the whole file, which takes long on a large file
// or a slow disk: the window shows before they end, and a signal meanwhile
// stops them at once and ends the program, without taking the file for a
// damaged one. Checks made on the window's thread would hold both the
// window and the signal until they had read the whole file.
TEST_F(ExitSignalTest, ASignalDuringTheStartsChecksStopsThemAtOnce)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    const qint64 pages = zelto::test::fillEventTable(folder.databasePath(), 40000);
    ASSERT_GT(pages, 1000);
    // As the program starts (the checks begun before the window shows), and
    // as a start without them begins them itself.
    for (const bool beforeShowing : {true, false}) {
        SCOPED_TRACE(beforeShowing ? "begun before the window shows" : "begun by the start");
        script.clearMessages();
        const QByteArray bytesBefore = fileBytes(folder.databasePath());
        TFmenu menu;
        watch(menu);
        // Each read of the file takes 96 ms longer: the checks, which read
        // 16 pages in one (some pages / 16 reads for the whole file), would
        // take several seconds.
        test::diskreads::slowDown(folder.databasePath(), 96);
        const long long before = test::diskreads::count();
        if (beforeShowing) {
            menu.checkDatabaseBeforeShowing();
            EXPECT_FALSE(menu.terminated());
            EXPECT_LT(test::diskreads::count() - before, pages / 32) << "the window waited for the checks to end";
        }
        QTimer::singleShot(100, [] { ::raise(SIGTERM); });
        menu.FormShow();
        const long long reads = test::diskreads::count() - before;
        test::diskreads::endSlowing();
        EXPECT_TRUE(menu.terminated());
        EXPECT_LT(reads, pages / 32) << "the checks went on after the signal";
        // The window may have opened the file to show its devices, but
        // wrote nothing to a file its checks had not found sound.
        EXPECT_EQ(fileBytes(folder.databasePath()), bytesBefore) << "written before its checks had ended";
        EXPECT_TRUE(script.texts(Dialogs::Kind::Error).isEmpty())
            << script.texts(Dialogs::Kind::Error).join('\n').toStdString();
        // The file whose check was stopped is still taken for a sound one.
        Database db;
        EXPECT_NO_THROW(db.open(folder.databasePath()));
        // The next program's signals are its own.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
}

// Rows waiting for a database that another program holds locked: the exit
// waits for them with the event loop running and the window saying so, a
// signal meanwhile lets that exit finish, and the rows given up are counted
// in the exit status that ends the application's loop.
TEST_F(ExitSignalTest, TheExitWaitsForTheRowsWithTheWindowPainting)
{
    using namespace std::chrono_literals;
    struct Case {
        const char *name;
        bool signalDuringTheWait;
    };
    for (const Case &c : {Case{"Sair", false}, Case{"a signal during the wait of Sair", true}}) {
        SCOPED_TRACE(c.name);
        WorkFolder folder;
        script.clearMessages();
        TFmenu menu;
        const std::unique_ptr<Database> locker = startWithARowHeldBack(menu, folder, 200, 1500ms);
        ASSERT_NE(locker, nullptr);

        // Ticks while the exit waits: the event loop runs.
        int ticksDuringTheWait = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (script.notices.count() > 0 && !menu.terminated()) {
                if (++ticksDuringTheWait == 3 && c.signalDuringTheWait)
                    ::raise(SIGTERM);
            }
        });
        ticker.start(10);
        script.queueConfirm(true);
        // "Sair" from the application's own loop, as the menu runs it: the
        // loop ends with the exit status.
        bool closed = false;
        QTimer::singleShot(0, &menu, [&] { closed = menu.close(); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] {
            ADD_FAILURE() << "the exit did not end the application's loop";
            QCoreApplication::exit(-1);
        });
        guard.start(60000);
        const int status = QCoreApplication::exec();
        guard.stop();
        ticker.stop();

        EXPECT_TRUE(closed);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(menu.terminated());
        EXPECT_GE(ticksDuringTheWait, 3);
        // The first notice says what the exit waits for (the writer may tell
        // of the lock too).
        ASSERT_GE(script.notices.count(), 1);
        EXPECT_EQ(script.notices.text(0), TFmenu::eventsStoringText());
        // The signal does not begin the exit again: it waits once.
        EXPECT_EQ(script.texts(Dialogs::Kind::Notice).count(TFmenu::eventsStoringText()), 1);
        // The rows given up are told in a message after "Sair", after a
        // signal only in the log.
        EXPECT_EQ(script.texts(Dialogs::Kind::Error).contains(EventLog::Unstored{1, 0}.text()), !c.signalDuringTheWait);
        EXPECT_EQ(menu.exitStatus(), 1);
        EXPECT_FALSE(menu.database()->isOpen());
        QSqlQuery(locker->connection()).exec(QStringLiteral("ROLLBACK"));
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
}

// A signal while the exit of "Sair" shows its outcome (rows given up) in a
// message box: nobody may be there to answer it, so it closes and the exit
// ends every loop with its status. The notice that said the rows were being
// stored is gone before the outcome is shown.
TEST_F(ExitSignalTest, ASignalWhileTheOutcomeIsShownClosesItAndTheExitEnds)
{
    using namespace std::chrono_literals;
    setDialogs(nullptr); // the program's own message boxes
    WorkFolder folder;
    TFmenu menu;
    const std::unique_ptr<Database> locker = startWithARowHeldBack(menu, folder, 200, 500ms);
    ASSERT_NE(locker, nullptr);

    const auto visibleBox = [](const QString &text) {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(window);
            if (box && box->isVisible() && box->text() == text)
                return box;
        }
        return static_cast<QMessageBox *>(nullptr);
    };
    const QString outcome = EventLog::Unstored{1, 0}.text();
    bool storingSeen = false;
    bool storingAtOutcome = true;
    bool signalled = false;
    QTimer operatorAndSystem;
    QObject::connect(&operatorAndSystem, &QTimer::timeout, [&] {
        storingSeen = storingSeen || visibleBox(TFmenu::eventsStoringText());
        if (QMessageBox *question = visibleBox(kConfirmExit))
            question->button(QMessageBox::Yes)->click();
        if (visibleBox(outcome) && !signalled) {
            signalled = true;
            storingAtOutcome = visibleBox(TFmenu::eventsStoringText()) != nullptr;
            ::raise(SIGTERM);
        }
    });
    operatorAndSystem.start(10);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        ADD_FAILURE() << "the exit did not end the loops";
        if (QMessageBox *box = visibleBox(outcome))
            box->close();
        QTimer::singleShot(0, [] { QCoreApplication::exit(-1); });
    });
    guard.start(Wait);
    QTimer::singleShot(0, &menu, [&] { menu.close(); });
    const int status = QCoreApplication::exec();
    guard.stop();
    operatorAndSystem.stop();

    EXPECT_TRUE(storingSeen);
    EXPECT_TRUE(signalled);
    EXPECT_FALSE(storingAtOutcome) << "the storing notice is still open under the outcome";
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(menu.terminated());
    EXPECT_EQ(visibleBox(outcome), nullptr);
    EXPECT_FALSE(menu.database()->isOpen());
    QSqlQuery(locker->connection()).exec(QStringLiteral("ROLLBACK"));
}

// A further signal while the exit by a signal waits for the database (Ctrl+C
// pressed twice, a terminal closing after a SIGTERM) ends that wait at once,
// and the exit still runs to its end: the rows given up are counted in the
// log once, the database is closed and every loop ends with status 1. During
// the exit of "Sair" the first signal lets the wait run, the next one ends
// it; one more changes nothing.
TEST_F(ExitSignalTest, AFurtherSignalEndsTheWaitAndTheRowsGivenUpAreCounted)
{
    using namespace std::chrono_literals;
    struct Case {
        const char *name;
        std::vector<int> first;  // signals that begin the exit (none: "Sair")
        std::vector<int> during; // signals raised once the exit waits
        // The signals come while a modal window opened in the wait runs its
        // loop (one the exit would not open itself, such as Qt's own file
        // dialog): the loop ends all the same.
        bool inAModalWindow = false;
    };
    const Case cases[] = {
        {"SIGTERM, then SIGINT", {SIGTERM}, {SIGINT}},
        {"SIGTERM, then SIGHUP and SIGINT", {SIGTERM}, {SIGHUP, SIGINT}},
        {"SIGTERM and SIGINT at once", {SIGTERM, SIGINT}, {}},
        {"Sair, then SIGTERM and SIGINT", {}, {SIGTERM, SIGINT}},
        {"SIGTERM, then SIGINT in a modal window", {SIGTERM}, {SIGINT}, true},
        {"Sair, then SIGTERM and SIGINT in a modal window", {}, {SIGTERM, SIGINT}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder;
        script.clearMessages();
        zelto::test::LogCapture log;
        TFmenu menu;
        // Without the further signal the exit would wait for ten minutes.
        const std::unique_ptr<Database> locker = startWithARowHeldBack(menu, folder,
                                                                       EventWriterSettings().busyTimeoutMs, 10min);
        ASSERT_NE(locker, nullptr);

        bool raised = c.during.empty();
        bool windowEnded = !c.inAModalWindow;
        // The exit waits once it shows its notice (the notices of the cases
        // before stay counted).
        const int noticesBefore = script.notices.count();
        QTimer system;
        QObject::connect(&system, &QTimer::timeout, [&] {
            if (raised || script.notices.count() == noticesBefore)
                return;
            raised = true;
            const auto raiseDuring = [&] {
                for (const int signal : c.during)
                    ::raise(signal);
            };
            if (!c.inAModalWindow) {
                raiseDuring();
                return;
            }
            QDialog window;
            QTimer::singleShot(0, &window, raiseDuring);
            window.exec();
            windowEnded = true;
        });
        system.start(10);
        // Should the wait not end, the lock goes, the row is stored and the
        // exit ends its wait that way: the test fails instead of hanging.
        QTimer guard;
        guard.setSingleShot(true);
        bool guardFired = false;
        QObject::connect(&guard, &QTimer::timeout, [&] {
            guardFired = true;
            if (QWidget *window = QApplication::activeModalWidget())
                window->close();
            QSqlQuery(locker->connection()).exec(QStringLiteral("ROLLBACK"));
        });
        guard.start(60000);
        if (c.first.empty()) {
            script.queueConfirm(true);
            QTimer::singleShot(0, &menu, [&] { menu.close(); });
        }
        for (const int signal : c.first)
            ::raise(signal);
        const int status = QCoreApplication::exec();
        guard.stop();
        system.stop();

        EXPECT_FALSE(guardFired) << "the further signal did not end the wait";
        EXPECT_TRUE(raised);
        EXPECT_TRUE(windowEnded);
        EXPECT_TRUE(menu.terminated());
        EXPECT_EQ(status, 1);
        EXPECT_EQ(menu.exitStatus(), 1);
        EXPECT_EQ(log.countWarnings(EventLog::Unstored{1, 0}.text()), 1) << log.warnings().join(u'\n').toStdString();
        // Nobody is asked anything once a signal came.
        EXPECT_TRUE(script.texts(Dialogs::Kind::Error).isEmpty());
        EXPECT_FALSE(menu.database()->isOpen());
        QSqlQuery(locker->connection()).exec(QStringLiteral("ROLLBACK"));
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
}

// A further signal while the writer ends after the exit's wait (its wait ran
// out with a commit under way on a slow disk, held here) still ends the exit
// at once: the writer is abandoned in that commit, its row counted as never
// stored, status 1.
TEST_F(ExitSignalTest, AFurtherSignalAfterTheWaitEndsTheExitDuringACommit)
{
    using namespace std::chrono_literals;
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    zelto::test::LogCapture log;
    TFmenu menu;
    watch(menu);
    // Shared with the writer's thread, which may outlive the test in its
    // commit.
    struct Held {
        std::promise<void> release;
        std::shared_future<void> gate{release.get_future().share()};
        std::atomic<bool> holding{false};
    };
    const auto held = std::make_shared<Held>();
    menu.eventWriterSettings.beforeCommit = [held](int) {
        held->holding = true;
        held->gate.wait();
    };
    menu.eventWriterSettings.stopWait = 0ms; // the wait runs out at once
    menu.FormShow();
    ASSERT_NE(menu.eventLog(), nullptr);
    ASSERT_TRUE(
        zelto::test::waitUntil([&] { return menu.eventLog()->pendingRows() == 0; }, zelto::test::timeout::Background));
    menu.eventLog()->GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("DISP1: E01 - ON"),
                              QStringLiteral("127.0.0.1"), 5000, QStringLiteral("00001"), QStringLiteral("DISP1"));
    ASSERT_TRUE(zelto::test::waitUntil([&] { return held->holding.load(); }, zelto::test::timeout::Background));

    // Should the exit wait for the commit, it is let go after a while: the
    // test fails instead of hanging (the window's thread may be blocked).
    std::promise<void> ended;
    std::atomic<bool> letGoByTheGuard{false};
    std::thread guard([&, done = ended.get_future()] {
        if (done.wait_for(60s) != std::future_status::ready) {
            letGoByTheGuard = true;
            held->release.set_value();
        }
    });
    const int noticesBefore = script.notices.count();
    bool further = false;
    QTimer system;
    QObject::connect(&system, &QTimer::timeout, [&] {
        if (further || script.notices.count() == noticesBefore)
            return;
        further = true;
        ::raise(SIGINT);
    });
    system.start(10);
    signalAndWait(menu);
    system.stop();
    ended.set_value();
    guard.join();

    EXPECT_TRUE(further);
    EXPECT_FALSE(letGoByTheGuard) << "the exit waited for the commit in progress";
    EXPECT_TRUE(menu.writerAbandoned());
    EXPECT_EQ(menu.exitStatus(), 1);
    EXPECT_EQ(log.countWarnings(EventLog::Unstored{1, 0}.text()), 1) << log.warnings().join(u'\n').toStdString();
    if (!letGoByTheGuard)
        held->release.set_value();
    // The abandoned writer ends its commit now; the process, which goes on
    // with other tests, must not end while its thread still runs.
    EXPECT_TRUE(zelto::test::waitUntil([] { return EventWriter::abandonedStillRunning() == 0; },
                                       zelto::test::timeout::Background));
}

// The exit's commits after its wait for the rows: the writer's attempt
// under way when the wait runs out (its commit held here, as a slow disk
// holds it) is the one waited for, and the log password, missing, is then
// left for the next opportunity rather than a second commit on that disk;
// a commit that ends within the wait leaves the password to the exit. The
// row is stored either way, status 0.
TEST_F(ExitSignalTest, AfterAWaitTheWriterOutlastedTheExitMakesNoCommitOfItsOwn)
{
    using namespace std::chrono_literals;
    struct Case {
        const char *name;
        std::chrono::milliseconds stopWait;
        bool passwordStored;
    };
    const Case cases[] = {
        {"the commit outlasts the wait", 0ms, false},
        {"the commit ends within the wait", 10min, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder;
        registerDevices(folder.databasePath(), 1);
        script.clearMessages();
        zelto::test::LogCapture log;
        {
            TFmenu menu;
            watch(menu);
            struct Held {
                std::promise<void> release;
                std::shared_future<void> gate{release.get_future().share()};
                std::atomic<bool> holding{false};
            };
            const auto held = std::make_shared<Held>();
            menu.eventWriterSettings.beforeCommit = [held](int) {
                held->holding = true;
                held->gate.wait();
            };
            menu.eventWriterSettings.stopWait = c.stopWait;
            menu.FormShow();
            ASSERT_NE(menu.eventLog(), nullptr);
            ASSERT_TRUE(zelto::test::waitUntil([&] { return menu.eventLog()->pendingRows() == 0; },
                                               zelto::test::timeout::Background));
            menu.eventLog()->GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("DISP1: E01 - ON"),
                                      QStringLiteral("127.0.0.1"), 5000, QStringLiteral("00001"),
                                      QStringLiteral("DISP1"));
            ASSERT_TRUE(zelto::test::waitUntil([&] { return held->holding.load(); }, zelto::test::timeout::Background));

            // The commit goes on once the exit waits for it: within the wait,
            // or, once the wait has run out, after the writer was asked to end.
            const int noticesBefore = script.notices.count();
            bool released = false;
            QTimer disk;
            QObject::connect(&disk, &QTimer::timeout, [&] {
                const bool waiting = script.notices.count() > noticesBefore;
                if (released || !waiting || (c.stopWait == 0ms && !menu.eventLog()->writerEndedAfterAnAttempt()))
                    return;
                released = true;
                held->release.set_value();
            });
            disk.start(5);
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, [&] {
                ADD_FAILURE() << "the commit was never let go";
                if (!std::exchange(released, true))
                    held->release.set_value();
            });
            guard.start(Wait);
            signalAndWait(menu);
            disk.stop();
            guard.stop();

            EXPECT_TRUE(released);
            EXPECT_EQ(menu.exitStatus(), 0); // (no row given up)
            EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join(u'\n').toStdString();
        }
        EXPECT_EQ(storedPassword(folder).size(), c.passwordStored ? 8 : 0);
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
}

// A question asked during the exit by a signal (the operator's "Excluir"
// in the registration window while the exit waits for the writer) is
// answered "Não" without being shown: nobody may be there to answer, and
// what "Sim" would do (the device deleted) does not happen. The exit ends
// with only the row held back given up.
TEST_F(ExitSignalTest, AQuestionDuringTheExitIsAnsweredNo)
{
    using namespace std::chrono_literals;
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    zelto::test::LogCapture log;
    TFmenu menu;
    watch(menu);
    menu.eventWriterSettings.stopWait = 10min; // ended by the further signal
    menu.FormShow();
    ASSERT_NE(menu.eventLog(), nullptr);
    Database locker;
    locker.open(folder.databasePath());

    bool clicked = false;
    bool enabledAfterTheClick = false;
    bool queuedByTheClick = true;
    whenModal<TFCadastro3>(
        [&](TFCadastro3 *shown) {
            // A row the exit waits for, held back by another program's lock.
            ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("BEGIN IMMEDIATE")));
            ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("DELETE FROM VEK_CFG WHERE 0")));
            menu.eventLog()->GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("DISP1: E01 - ON"),
                                      QStringLiteral("127.0.0.1"), 5000, QStringLiteral("00001"),
                                      QStringLiteral("DISP1"));
            const int noticesBefore = script.notices.count();
            // Once the exit waits: the click, as an operator at the screen
            // would answer the question "Sim", then the further signal.
            auto *system = new QTimer(shown);
            QObject::connect(system, &QTimer::timeout, [&, shown, system, noticesBefore] {
                if (clicked || script.notices.count() == noticesBefore)
                    return;
                clicked = true;
                system->stop();
                script.queueConfirm(true);
                shown->EDdispositivo->setCurrentIndex(0);
                const std::uint64_t mark = menu.eventLog()->queueMark();
                QTest::mouseClick(shown->Bitexcluir, Qt::LeftButton);
                // "Sim" would queue the deletion for the writer and leave
                // the window waiting for it.
                queuedByTheClick = menu.eventLog()->queueMark() != mark;
                enabledAfterTheClick = shown->isEnabled();
                ::raise(SIGINT);
            });
            system->start(10);
            ::raise(SIGTERM);
        },
        Wait);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { ::raise(SIGINT); });
    guard.start(60000);
    menu.DispositivosClick();
    guard.stop();

    EXPECT_TRUE(clicked) << "the exit did not wait";
    EXPECT_TRUE(menu.terminated());
    EXPECT_FALSE(queuedByTheClick);
    EXPECT_TRUE(enabledAfterTheClick);
    EXPECT_TRUE(script.texts(Dialogs::Kind::Confirm).isEmpty()) << "the question was shown";
    EXPECT_EQ(script.pendingAnswers(), 1);
    // Only the row held back is given up.
    EXPECT_TRUE(log.warnings().contains(EventLog::Unstored{1, 0}.text())) << log.warnings().join(u'\n').toStdString();
    QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK"));
    EXPECT_TRUE(DeviceTable(locker).findByNumero(test::registeredDevice(1).Numero));
}

// An answer that comes while the exit by a signal waits for the writer (the
// read of "Imprimir" clicked just before the signal or as the exit waits, a
// deletion refused under another program's lock) opens no message box and
// no window: nobody may be there to answer it, and its modal loop would hold
// the exit. A failure goes to the log, and a further signal ends the exit
// with the rows given up and status 1.
TEST_F(ExitSignalTest, AnAnswerThatComesDuringTheExitOpensNothing)
{
    using namespace std::chrono_literals;
    enum class Window { Viewer, Registry };
    struct Case {
        const char *name;
        Window window;
        const char *lock;              // another program's lock, taken just before the signal
        QString logged;                // the answer in the log; empty: none (the print preview)
        bool clickedInTheWait = false; // "Imprimir" clicked as the exit waits, not before the signal
    };
    const Case cases[] = {
        {"Imprimir, its read failing on an exclusive lock", Window::Viewer, "BEGIN EXCLUSIVE",
         QStringLiteral("Não foi possível ler os registros de eventos deste dispositivo.")},
        // A read that works may come before the signal: the click comes once
        // the exit waits.
        {"Imprimir, its read done: the print preview", Window::Viewer, "BEGIN IMMEDIATE", {}, true},
        {"a deletion refused under a write lock", Window::Registry, "BEGIN IMMEDIATE",
         QStringLiteral("Não foi possível excluir o dispositivo.")},
    };
    const QString stored = QStringLiteral("GRAVADO POR OUTRO PROGRAMA");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder;
        {
            // A device that does not connect: no row enters its log but the test's.
            Database db;
            db.open(folder.databasePath());
            DeviceRow device = test::registeredDevice(1);
            device.Conectar_aut = false;
            DeviceTable(db).save(device);
        }
        script.clearMessages();
        zelto::test::LogCapture log;
        TFmenu menu;
        watch(menu);
        menu.eventWriterSettings.stopWait = 10min; // ended by the further signal
        // The refusal comes well after the signal.
        menu.eventWriterSettings.removeWait = 2s;
        menu.FormShow();
        ASSERT_NE(menu.dashboard(), nullptr);
        Database locker;
        locker.open(folder.databasePath());

        // In the window: the lock, a row the writer cannot store (the exit
        // waits for it; another device's, which the print-out does not wait
        // for), the action, then the signal.
        QPointer<QWidget> window;
        bool windowShown = false;
        QPointer<TFEq1_monitor> viewer;
        qsizetype messagesBefore = -1;
        const auto holdBackARowAndSignal = [&] {
            ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QString::fromLatin1(c.lock)));
            ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("DELETE FROM VEK_CFG WHERE 0")));
            menu.eventLog()->GravaMov(2, QStringLiteral("Entrada"), QStringLiteral("DISP2: E01 - ON"),
                                      QStringLiteral("127.0.0.2"), 5002, QStringLiteral("00002"),
                                      QStringLiteral("DISP2"));
        };
        if (c.window == Window::Viewer) {
            whenModal<TFEq1_monitor>(
                [&](TFEq1_monitor *shown) {
                    window = viewer = shown;
                    windowShown = true;
                    ASSERT_TRUE(zelto::test::waitUntil([&] { return !shown->EdNum->text().isEmpty(); },
                                                       zelto::test::timeout::Background));
                    // A row the print-out's read finds, which the grid has
                    // not read yet: it shows when that read is in.
                    EventLog::append(locker,
                                     EventLog::PendingRow{1, QStringLiteral("Entrada"), stored,
                                                          QStringLiteral("127.0.0.1"), 5001, QStringLiteral("00001"),
                                                          QStringLiteral("DISP1"), QDateTime::currentDateTime()});
                    holdBackARowAndSignal();
                    if (!c.clickedInTheWait)
                        shown->BitImprimirClick();
                    messagesBefore = script.messages().size();
                    ::raise(SIGTERM);
                },
                Wait);
        } else {
            whenModal<TFCadastro3>(
                [&](TFCadastro3 *shown) {
                    window = shown;
                    windowShown = true;
                    holdBackARowAndSignal();
                    script.queueConfirm(true);
                    shown->EDdispositivo->setCurrentIndex(0); // the device to delete
                    QTest::mouseClick(shown->Bitexcluir, Qt::LeftButton);
                    ASSERT_EQ(script.texts(Dialogs::Kind::Confirm).size(), 1);
                    messagesBefore = script.messages().size();
                    ::raise(SIGTERM);
                },
                Wait);
        }

        // The answer has come once it is in the log, once a message or a
        // window shows it, or (the print-out's read) once the grid shows
        // the row that read found: a further signal then.
        QStringList opened;
        bool further = false;
        const auto modalMessagesSinceSignal = [&] {
            QStringList texts;
            for (qsizetype i = std::max<qsizetype>(messagesBefore, 0); i < script.messages().size(); ++i) {
                const ScriptedDialogs::Message &m = script.messages().at(i);
                if (m.kind != Dialogs::Kind::Notice && m.kind != Dialogs::Kind::Alarm)
                    texts << m.text;
            }
            return texts;
        };
        bool clicked = !c.clickedInTheWait;
        const int noticesBefore = script.notices.count();
        QTimer system;
        QObject::connect(&system, &QTimer::timeout, [&] {
            if (messagesBefore < 0 || further)
                return;
            // The exit waits once it shows its notice.
            if (!clicked && viewer && script.notices.count() > noticesBefore) {
                clicked = true;
                viewer->BitImprimirClick();
            }
            QWidget *modal = QApplication::activeModalWidget();
            if (modal && modal != window && !opened.contains(QString::fromLatin1(modal->metaObject()->className())))
                opened << QString::fromLatin1(modal->metaObject()->className());
            bool answered = !opened.isEmpty() || !modalMessagesSinceSignal().isEmpty();
            if (!c.logged.isEmpty())
                answered = answered || log.countWarnings(c.logged) > 0;
            else if (viewer)
                answered = answered
                           || std::any_of(viewer->model()->rows().begin(), viewer->model()->rows().end(),
                                          [&](const EventRow &row) { return row.Status == stored; });
            if (answered) {
                further = true;
                ::raise(SIGINT);
            }
        });
        system.start(10);
        QTimer guard;
        guard.setSingleShot(true);
        bool guardFired = false;
        QObject::connect(&guard, &QTimer::timeout, [&] {
            guardFired = true;
            if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != window)
                modal->close();
            ::raise(SIGINT);
        });
        guard.start(60000);
        if (c.window == Window::Viewer)
            menu.dashboard()->BitEqN_impClick(1);
        else
            menu.DispositivosClick();
        guard.stop();
        system.stop();

        EXPECT_TRUE(windowShown);
        EXPECT_TRUE(clicked);
        EXPECT_TRUE(further) << "no answer came during the exit";
        EXPECT_FALSE(guardFired) << "the further signal did not end the exit";
        EXPECT_TRUE(opened.isEmpty()) << opened.join(u' ').toStdString();
        EXPECT_TRUE(modalMessagesSinceSignal().isEmpty()) << modalMessagesSinceSignal().join(u'|').toStdString();
        if (!c.logged.isEmpty()) {
            EXPECT_EQ(log.countWarnings(c.logged), 1) << log.warnings().join(u'\n').toStdString();
        }
        EXPECT_TRUE(menu.terminated());
        EXPECT_EQ(menu.exitStatus(), 1);
        EXPECT_EQ(log.countWarnings(EventLog::Unstored{1, 0}.text()), 1);
        EXPECT_FALSE(menu.database()->isOpen());
        QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK"));
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
}

} // namespace
