#include "disksyncs.h"
#include "sqlite/vfs/otherjournal.h"
#include "writer_fixture.h"

#include "storage/eventlog/writer/storerecord.h"

#include <QScopeGuard>

#include <condition_variable>
#include <thread>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

using namespace zelto;
using namespace zelto::test;

// The store's state the writer hands out, and its words, in the cases where
// words worked out from the order of events went wrong: a wait that is over,
// the same reason a second time, news that hides a wait, rows let go, a file
// emptied under the program, different reasons at once.

namespace {

QString givenUpText(const QString &reason)
{
    return QStringLiteral("O banco de dados recusou 1 evento \"Saida\" do dispositivo 01 (motivo: "
                          "\"%1\"), que foi descartado nesta ocorrência.")
        .arg(reason);
}

const QString kOneNotStored = QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 1 evento "
                                             "do dispositivo 01 descartado (recusa da tabela).");

} // namespace

// Device 02's table refuses every row while device 01's refuses its "Saida"
// rows and gives one up. Both refusals end: once device 02's rows are
// stored and device 01 stores a "Saida" row again the words tell the end,
// with the exit's count; until then device 01 is told as refusing them.
TEST_F(BackgroundWriterTest, TheEndIsToldOnceTheLastWaitIsOverWhateverElseHappened)
{
    run("CREATE TRIGGER refuse2 BEFORE INSERT ON Vek_EquiMov2 BEGIN SELECT RAISE(ABORT, 'todos'); END");
    run(kRefuseSaida);
    log.startBackgroundWriter(settings());
    queueRows(3, {2});
    const QString waiting = refusedWaitText(QStringLiteral("do dispositivo 02"), QStringLiteral("todos"), false);
    ASSERT_TRUE(waitUntil([&] { return shown() == waiting; })) << shown().toStdString();
    log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] {
        return shown().startsWith(QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; eventos do "
                                                 "dispositivo 02 aguardam gravação (recusa da tabela); 1 evento do "
                                                 "dispositivo 01 descartado. "))
               && shown().endsWith(givenUpText("refused"));
    })) << shown().toStdString();

    runInWriter({"DROP TRIGGER refuse2", "DROP TRIGGER refuse"});
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(2); }));
    deliverReports();
    EXPECT_TRUE(shown().startsWith(QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; 1 evento "
                                                  "do dispositivo 01 descartado.")))
        << shown().toStdString();
    EXPECT_FALSE(storeWords(states.last()).dismissible);
    log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return shown() == kOneNotStored + QLatin1Char(' ') + givenUpText("refused"); }))
        << shown().toStdString();
    EXPECT_TRUE(storeWords(states.last()).dismissible);
    EXPECT_EQ(log.count(2), 3);
    EXPECT_EQ(log.stopBackgroundWriter().rows, 1) << "the exit's count is the end's";
}

// Device 01's table gives up its "Saida" rows for a reason, then refuses
// every row for the same reason: the wait is told, with that reason, while
// its rows wait; the rows its bound lets go meanwhile are told as rows that
// waited, with the table's reason, not as a disk that does not keep up; and
// the log says so.
TEST_F(BackgroundWriterTest, TheSameReasonASecondTimeIsToldAsWhatItDoesNow)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
        "SELECT RAISE(ABORT, 'bloqueado'); END");
    log.startBackgroundWriter(settings());
    log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] {
        return shown().startsWith(QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; 1 evento"));
    })) << shown().toStdString();

    // (Nothing is queued: the writer holds no lock meanwhile.)
    LogCapture logged;
    run("DROP TRIGGER refuse");
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(ABORT, 'bloqueado'); END");
    queueRows(3, {1});
    const QString waiting =
        QStringLiteral(
            "Eventos do dispositivo 01 aguardam gravação (recusa da tabela); 1 evento "
            "do dispositivo 01 recusado e descartado. Motivo da recusa da tabela do dispositivo 01: \"bloqueado\". ")
        + givenUpText("bloqueado");
    ASSERT_TRUE(waitUntil([&] { return shown() == waiting; })) << shown().toStdString();
    EXPECT_FALSE(storeWords(states.last()).dismissible);

    queueRows(EventLog::maxRows + 10, {1});
    queueRows(2, {4});
    ASSERT_TRUE(waitUntil([&] { return log.count(4) == 2; }));
    ASSERT_TRUE(waitUntil([&] {
        return shown().startsWith(QStringLiteral("Eventos do dispositivo 01 aguardam gravação (recusa da tabela); 14 "
                                                 "eventos do dispositivo 01 descartados (vários motivos)."))
               && shown().endsWith(QStringLiteral(" Dos eventos do dispositivo 01 que aguardavam gravação, os 13 "
                                                  "mais antigos foram descartados nesta ocorrência, pois a fila de "
                                                  "gravação guarda apenas os últimos 1000 eventos de cada "
                                                  "dispositivo."));
    })) << shown().toStdString();
    EXPECT_EQ(logged.containing(QStringLiteral("Eventos de Vek_EquiMov1 aguardam gravação")).size(), 1);
    EXPECT_FALSE(logged.containing(QStringLiteral("Vek_EquiMov1 descartado")).isEmpty());
    EXPECT_EQ(logged.containing(QStringLiteral("o disco não acompanha")), QStringList());
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 1 + 13 + EventLog::maxRows);
}

// Storing is slow (a commit held) while device 03's table refuses every
// row, and device 02 overflows the queue's bound: the rows let go are told
// beside device 03's wait, which stays in the words while its rows wait.
TEST_F(BackgroundWriterTest, RowsLetGoNeverHideAnotherTablesWait)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov3 BEGIN SELECT RAISE(ABORT, 'todos'); END");
    log.startBackgroundWriter(settings());
    queueRows(2, {3});
    const QString waiting = refusedWaitText(QStringLiteral("do dispositivo 03"), QStringLiteral("todos"), false);
    const QString waits = QStringLiteral("Motivo da recusa da tabela do dispositivo 03: \"todos\".");
    ASSERT_TRUE(waitUntil([&] { return shown() == waiting; })) << shown().toStdString();

    holdCommit = true;
    queue(6);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(EventLog::maxRows + 20, {2});
    ASSERT_TRUE(waitUntil([&] { return shown() != waiting; }));
    EXPECT_TRUE(shown().startsWith(QStringLiteral("Eventos do dispositivo 03 aguardam gravação"))
                && shown().contains(waits))
        << shown().toStdString();
    EXPECT_TRUE(
        shown().contains(QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles chegam, "
                                        "e 1 evento do dispositivo 02 foi descartado")))
        << shown().toStdString();
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(2); }));
    ASSERT_TRUE(waitUntil([&] { return shown().contains(QStringLiteral("e 20 eventos do dispositivo 02 foram")); }))
        << shown().toStdString();
    EXPECT_TRUE(shown().startsWith(QStringLiteral("Eventos do dispositivo 03 aguardam gravação"))
                && shown().contains(waits))
        << shown().toStdString();
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 20 + 2);
}

namespace {

// A function for another program's trigger on the writer's connection: each
// call takes `pauseMs`, and a call made while `hold` is set waits until it is
// cleared (`holding` meanwhile).
struct SlowTrigger {
    std::atomic<int> pauseMs{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool holding = false;

    static void call(sqlite3_context *context, int, sqlite3_value **)
    {
        auto *slow = static_cast<SlowTrigger *>(sqlite3_user_data(context));
        std::this_thread::sleep_for(std::chrono::milliseconds(slow->pauseMs.load()));
        std::unique_lock lock(slow->mutex);
        slow->holding = slow->hold;
        slow->changed.notify_all();
        slow->changed.wait(lock, [slow] { return !slow->hold; });
        slow->holding = false;
        sqlite3_result_null(context);
    }
    void setHold(bool on)
    {
        std::lock_guard lock(mutex);
        hold = on;
        changed.notify_all();
    }
    bool isHolding()
    {
        std::lock_guard lock(mutex);
        return holding;
    }
};

} // namespace

// Another program's trigger makes every insert into device 05's table slow,
// and the writer falls behind device 01's rows: the rows the queue's bound
// lets go are told as held back by device 05's table, which is named, never
// as a disk that does not keep up. (Decided by the share of the batches'
// time the table's statements took, whatever the machine's pace.)
TEST_F(BackgroundWriterTest, RowsLetGoBehindASlowTableNameIt)
{
    // (Outlives the writer, which may still call it as a failed test ends.)
    static SlowTrigger slow;
    slow.pauseMs = 50;
    const auto released = qScopeGuard([] {
        slow.pauseMs = 0;
        slow.setHold(false);
    });
    run("CREATE TRIGGER slow AFTER INSERT ON Vek_EquiMov5 BEGIN SELECT slow_insert(); END");
    EventLog::WriterSettings s = settings();
    s.open = [open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
        open(database, file, options);
        const QVariant handle = database.connection().driver()->handle();
        sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
        ASSERT_EQ(sqlite3_create_function(connection, "slow_insert", 0, SQLITE_UTF8, &slow, SlowTrigger::call, nullptr,
                                          nullptr),
                  SQLITE_OK);
    };
    log.startBackgroundWriter(s);
    // Every device's rows, device 05's a fifth of them.
    queueRows(50, {1, 2, 3, 4, 5});
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(log.count(5), 10);

    // Device 05's next insert is in progress while device 01's rows flood in.
    slow.setHold(true);
    queue(5);
    ASSERT_TRUE(waitUntil([&] { return slow.isHolding(); }));
    queueRows(EventLog::maxRows + 20, {1});
    ASSERT_TRUE(waitUntil([&] { return shown().contains(QStringLiteral("descartado")); }));
    EXPECT_TRUE(shown().contains(QStringLiteral("aguardam gravação (tabela lenta do dispositivo 05)")))
        << shown().toStdString();
    slow.pauseMs = 0;
    slow.setHold(false);
    ASSERT_TRUE(log.flush(60s));
    deliverReports();
    EXPECT_EQ(shown(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 20 eventos do "
                                      "dispositivo 01 descartados (limite da fila, tabela lenta do dispositivo 05). A "
                                      "tabela do dispositivo 05 grava lentamente (por um gatilho de outro programa, "
                                      "por exemplo) e atrasa a gravação de todos os dispositivos, e 20 eventos do "
                                      "dispositivo 01 foram descartados nesta ocorrência."));
    for (const QString &text : told)
        EXPECT_FALSE(text.contains(QStringLiteral("disco"))) << text.toStdString();
}

// Another program cuts the database file to nothing under the writer: every
// table is missing, which is a fault of the whole file, told as such, not
// one device's trouble.
TEST_F(BackgroundWriterTest, AnEmptiedFileIsAFaultOfTheWholeFile)
{
    log.startBackgroundWriter(settings());
    queueRows(5, {1, 2, 3, 4, 5});
    ASSERT_TRUE(log.flush(60s));
    ASSERT_TRUE(QFile(Database::defaultPath()).resize(0));
    queueRows(5, {1, 2, 3, 4, 5});
    const QString emptied = faultWaitText(QStringLiteral("de 5 dispositivos"), QStringLiteral("arquivo vazio"),
                                          QStringLiteral("o arquivo do banco de dados foi truncado e está vazio"));
    ASSERT_TRUE(waitUntil([&] { return shown() == emptied; })) << shown().toStdString();
    const int attempts = log.failedAttempts();
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= attempts + 3; }));
    deliverReports();
    EXPECT_EQ(told, QStringList{emptied}) << "told as one device's trouble";
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 5);
}

// Another program removes the file while the writer has it open: SQLite
// refuses to write to a file that is no longer where it was, and every
// table's rows wait behind that fault of the whole file.
TEST_F(BackgroundWriterTest, ARemovedFileIsAFaultOfTheWholeFile)
{
    log.startBackgroundWriter(settings());
    queueRows(5, {1, 2, 3, 4, 5});
    ASSERT_TRUE(log.flush(60s));
    ASSERT_TRUE(QFile::remove(Database::defaultPath()));
    queueRows(5, {1, 2, 3, 4, 5});
    const QString removed = faultWaitText(QStringLiteral("de 5 dispositivos"), QStringLiteral("arquivo inacessível"),
                                          QStringLiteral("o arquivo do banco de dados não pode ser aberto"));
    ASSERT_TRUE(waitUntil([&] { return shown() == removed; })) << shown().toStdString();
    deliverReports();
    EXPECT_EQ(told, QStringList{removed}) << "told as one device's trouble";
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 5);
}

// Table 1 is a view, and the triggers of tables 5 and 6 call functions that
// do not exist: each table's own reason is told (one sentence per reason),
// and logged.
TEST_F(BackgroundWriterTest, DifferentReasonsAreToldApart)
{
    run("DROP TABLE Vek_EquiMov1");
    run("CREATE VIEW Vek_EquiMov1 AS SELECT * FROM Vek_EquiMov2");
    for (int k : {5, 6})
        run(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT nada%1(); END").arg(k));
    LogCapture logged;
    log.startBackgroundWriter(settings());
    queueRows(8, {1, 5, 6, 2});
    ASSERT_TRUE(waitUntil([&] { return log.count(2) == 2; }));
    const QString expected = QStringLiteral(
        "Eventos dos dispositivos 01, 05 e 06 aguardam gravação (recusa das tabelas). Motivo da recusa da tabela do "
        "dispositivo 01: \"cannot modify Vek_EquiMov1 because it is a view\". Motivo da recusa da tabela do "
        "dispositivo 05: \"no such function: nada5\". Motivo da recusa da tabela do dispositivo 06: \"no such "
        "function: nada6\". Os eventos dos outros dispositivos continuam sendo gravados.");
    ASSERT_TRUE(waitUntil([&] { return shown() == expected; })) << shown().toStdString();
    for (const auto &[k, reason] : {std::pair{1, "because it is a view"}, std::pair{5, "nada5"}, {6, "nada6"}}) {
        const QStringList lines = logged.containing(QStringLiteral("Eventos de Vek_EquiMov%1 aguardam").arg(k));
        ASSERT_EQ(lines.size(), 1) << k;
        EXPECT_TRUE(lines[0].contains(QLatin1String(reason))) << lines[0].toStdString();
    }
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 6);
}

// After a commit that held the file, the writer leaves it to the other
// connections for a while (as long as it held it, up to a bound) before it
// begins its next transaction, even with rows already waiting: another
// program's write or read gets its turn between two of the writer's.
TEST_F(BackgroundWriterTest, AfterACommitTheFileIsLeftToTheOthersBeforeTheNextTransaction)
{
    using Clock = std::chrono::steady_clock;
    std::mutex timesMutex;
    std::vector<Clock::time_point> reached, left; // each commit's hook: entered, returned
    EventLog::WriterSettings s = settings();
    s.beforeCommit = [&, inner = s.beforeCommit](int rows) {
        {
            std::lock_guard lock(timesMutex);
            reached.push_back(Clock::now());
        }
        inner(rows);
        std::lock_guard lock(timesMutex);
        left.push_back(Clock::now());
    };
    holdAtCommit = 1;
    log.startBackgroundWriter(s);
    queue(1);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queue(2); // waits while the first transaction holds the file
    std::this_thread::sleep_for(100ms);
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return commitsReached.load() >= 2; }));
    std::lock_guard lock(timesMutex);
    ASSERT_GE(reached.size(), 2u);
    ASSERT_GE(left.size(), 1u);
    // The first transaction held the file for 100 ms and more: the second
    // begins no sooner than that after the first's commit.
    EXPECT_GE(reached[1] - left[0], 90ms);
}

// Another program that writes between the writer's transactions, never
// meeting its lock (an operator's sqlite3 shell writing while the writer
// is between its commits), gets more of the file: the room after the
// writer's next commit grows to twice the time that commit held the file,
// two seconds at least and three at most, also after a commit that
// held it longer than the writer remembers another program (a commit beside
// a slow disk holds it for seconds).
TEST_F(BackgroundWriterTest, AnotherProgramThatWroteBetweenTheWritersCommitsGetsALongerRoom)
{
    using Clock = std::chrono::steady_clock;
    struct Hold {
        std::atomic<bool> holding{false};
        std::promise<void> release;
        std::shared_future<void> gate{release.get_future().share()};
    };
    std::array<Hold, 3> holds;
    std::atomic<int> armed{-1}; // the hold the writer's next commit waits at
    EventLog::WriterSettings s = settings();
    s.beforeCommit = [&, inner = s.beforeCommit](int rows) {
        inner(rows);
        if (const int k = armed.exchange(-1); k >= 0) {
            holds[k].holding = true;
            holds[k].gate.wait();
        }
    };
    // (The writer ends before what its hook uses, the test passed or not.)
    const auto stopWriter = qScopeGuard([&] {
        for (Hold &hold : holds)
            if (hold.gate.wait_for(0s) != std::future_status::ready)
                hold.release.set_value();
        log.stopBackgroundWriter(0ms);
    });
    log.startBackgroundWriter(s);
    queue(1);
    ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 0; }));
    run("CREATE TABLE other_program(n INTEGER)");
    // Between two of the writer's transactions, while it has nothing to
    // write: another program's commit. Then a transaction held `held`, with
    // a row queued behind it: how long that row took to be stored once the
    // transaction was let go (the room after its commit, and more).
    const auto heldTransaction = [&](int k, std::chrono::milliseconds held) -> Clock::duration {
        run("INSERT INTO other_program VALUES (1)");
        armed = k;
        queue(2);
        EXPECT_TRUE(waitUntil([&] { return holds[k].holding.load(); }));
        queue(3);
        std::this_thread::sleep_for(held);
        holds[k].release.set_value();
        const auto released = Clock::now();
        EXPECT_TRUE(waitUntil([&] { return log.pendingRows() == 0; }));
        return Clock::now() - released;
    };
    // The transactions held the file for a moment, 1.3 s and 5.2 s and
    // more: the next is stored no sooner than twice that after their
    // commits, 2 s at least and 3 s at most (150 ms, the room left to any
    // other connection, where the other program's commit goes unseen or is
    // remembered from the try's start; a quick commit's own length and a
    // second at most, the room before).
    EXPECT_GE(heldTransaction(0, 0ms), 1950ms);
    EXPECT_GE(heldTransaction(1, 1300ms), 2500ms);
    EXPECT_GE(heldTransaction(2, 5200ms), 2900ms);
}

namespace {

// A statement that takes `ms` milliseconds: another program's slow trigger.
void sleepFor(sqlite3_context *context, int, sqlite3_value **values)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(sqlite3_value_int(values[0])));
    sqlite3_result_int(context, 0);
}

} // namespace

// What holds the rows back is told while the attempt it holds still runs,
// not once it ends: another program's lock (before the attempt's whole
// busy wait is over), a table whose statements take the batch's time (the
// only table sending rows: named, never the disk), a commit that takes the
// time (the disk), under the journal layer or SQLite's own journal handling
// alike. Rows keep coming meanwhile, as devices send them.
TEST_F(BackgroundWriterTest, AWaitIsToldWhileTheAttemptItHoldsRuns)
{
    enum class Hold { Lock, SlowTable, SlowCommit };
    struct Case {
        const char *name;
        Hold hold;
        QString summary; // of the state told while the attempt runs
        // The SQLite's journal as the journal layer does not know it: the
        // openings under SQLite's own handling (journalprobe.h).
        bool ownJournalHandling = false;
    };
    const QList<Case> cases{
        {"another program's lock", Hold::Lock,
         QStringLiteral("Eventos do dispositivo 05 aguardam gravação (bloqueio de outro programa).")},
        {"a slow table, alone", Hold::SlowTable,
         QStringLiteral("Eventos do dispositivo 05 aguardam gravação (tabela lenta do dispositivo 05).")},
        {"a slow commit", Hold::SlowCommit,
         QStringLiteral("Eventos do dispositivo 05 aguardam gravação (disco lento).")},
        {"a slow commit under SQLite's own journal handling", Hold::SlowCommit,
         QStringLiteral("Eventos do dispositivo 05 aguardam gravação (disco lento)."), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ProbedThrough> probed;
        if (c.ownJournalHandling) {
            probed.emplace(otherJournalVfs(OtherJournal::OtherSectorSize));
            (void)journalprobe::layerHolds(); // (probed here, its syncs not slowed)
        }
        states.clear();
        told.clear();
        commits.clear();
        commitsReached = 0;
        auto s = settings();
        s.busyTimeoutMs = 5000; // (the program's: one attempt waits that long for a lock)
        const auto open = s.open;
        s.open = [open](Database &database, const QString &file, const DatabaseOptions &options) {
            disksyncs::markWriterThread();
            open(database, file, options);
            const QVariant handle = database.connection().driver()->handle();
            sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
            sqlite3_create_function(connection, "sleep_ms", 1, SQLITE_UTF8, nullptr, sleepFor, nullptr, nullptr);
        };
        if (c.hold == Hold::SlowTable)
            run("CREATE TRIGGER slow AFTER INSERT ON Vek_EquiMov5 BEGIN SELECT sleep_ms(40); END");
        if (c.hold == Hold::Lock)
            lock();
        // (A slow commit: the disk's syncs, each longer than the wait before
        // the cause is told.)
        if (c.hold == Hold::SlowCommit)
            disksyncs::setWriterDelayMs(int(writer::StoreRecord::kTellAfter.count()) + 500);
        log.startBackgroundWriter(s);
        queueRows(c.hold == Hold::SlowTable ? 60 : 3, {5});
        // Told before the attempt failed or reached its commit.
        const auto toldNow = [&] { return !states.isEmpty() && storeWords(states.last()).summary == c.summary; };
        for (int i = 0; i < 100 && !toldNow(); ++i) {
            queue(5);
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(toldNow()) << shown().toStdString();
        EXPECT_EQ(log.failedAttempts(), 0) << "told only once the attempt failed";
        // (Behind the lock no batch is written; a slow table's batch may
        // follow a quick first one.)
        if (c.hold == Hold::Lock) {
            EXPECT_EQ(commitsReached.load(), 0) << "told only once the batch was written";
        }
        for (const StoreState &state : states)
            EXPECT_TRUE(c.hold != Hold::SlowTable || state.pace.kind != StoreWhy::Kind::SlowDisk)
                << "a slow table told as the disk";
        if (c.hold == Hold::Lock)
            unlock();
        disksyncs::setWriterDelayMs(0);
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(5); }, 30s));
        if (c.hold == Hold::SlowTable)
            run("DROP TRIGGER slow");
        log.stopBackgroundWriter();
    }
}

// A table made slow by another program's trigger is named while its rows
// wait, however short each batch is (the batch's time bound cuts them) and
// however few rows its device sends: one row every 150 ms, each 250 ms long,
// falls behind at once.
TEST_F(BackgroundWriterTest, ASlowTableIsNamedWhileItsRowsWaitAlsoWhenItSendsFew)
{
    auto s = settings();
    s.batchTime = 500ms; // (the program's)
    const auto open = s.open;
    s.open = [open](Database &database, const QString &file, const DatabaseOptions &options) {
        open(database, file, options);
        const QVariant handle = database.connection().driver()->handle();
        sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
        sqlite3_create_function(connection, "sleep_ms", 1, SQLITE_UTF8, nullptr, sleepFor, nullptr, nullptr);
    };
    run("CREATE TRIGGER slow AFTER INSERT ON Vek_EquiMov5 BEGIN SELECT sleep_ms(250); END");
    log.startBackgroundWriter(s);
    const QString named = QStringLiteral("(tabela lenta do dispositivo 05)");
    const auto toldNow = [&] { return !states.isEmpty() && storeWords(states.last()).summary.contains(named); };
    // (At most 60 rows: the rows of more than 8 s.)
    for (int i = 0; i < 60 && !toldNow(); ++i) {
        queue(5);
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(toldNow()) << shown().toStdString();
    run("DROP TRIGGER slow");
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(5); }));
}

// Rows the queue's bound lets go while the writer's attempt waits for
// another program's lock are told as held by that lock, also before the
// attempt's whole busy wait is over: never as a disk that does not keep up.
TEST_F(BackgroundWriterTest, RowsLetGoDuringAnotherProgramsLockAreToldAsHeldByIt)
{
    auto s = settings();
    s.busyTimeoutMs = 30000; // one attempt outlasts the test's lock
    lock();
    log.startBackgroundWriter(s);
    queue(3);
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return !states.isEmpty() && states.last().fault.kind == StoreWhy::Kind::Busy;
    }));
    queueRows(EventLog::maxRows + 50, {3});
    deliverReports();
    unlock();
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(3); }));
    deliverReports();
    ASSERT_FALSE(states.isEmpty());
    const StoreState::Losses &letGo = states.last().table(3).letGo;
    ASSERT_FALSE(letGo.isEmpty()) << shown().toStdString();
    for (const StoreState::Loss &loss : letGo)
        EXPECT_EQ(loss.why.kind, StoreWhy::Kind::Busy) << loss.why.cause.toStdString();
}

// Another program that writes in bursts (its lock held, let go for a
// moment, taken again) holds the writer at each burst: the wait is told
// while the bursts go on, and its end once they are over, every row stored.
// Each burst lasts until the writer has told the wait, or met the burst
// after one of its commits, and the next one begins as soon as the writer
// has committed in the moment between (its room after that commit keeps
// the next burst ahead of its next batch): the bursts follow the writer's
// states, not the machine's pace. Whether they read as one wait is the
// record's (StoreRecordTest.AnotherProgramsBurstsAreToldAsOneWaitEndedOnce-
// TheyAreOver, on a clock of the test's own).
TEST_F(BackgroundWriterTest, AnotherProgramsBurstsAreToldAsAWaitEndedOnceTheyAreOver)
{
    auto s = settings();
    s.busyTimeoutMs = 30000; // (a burst never outlasts an attempt)
    log.startBackgroundWriter(s);
    queue(1);
    ASSERT_TRUE(log.flush(30s));
    sqlite3 *other = nullptr;
    sqlite3_open_v2(Database::defaultPath().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(other, 30000);
    const auto closeOther = qScopeGuard([&] { sqlite3_close(other); });
    const auto busyTold = [&] {
        QCoreApplication::processEvents();
        return !states.isEmpty() && states.last().fault.kind == StoreWhy::Kind::Busy;
    };
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    queue(2);
    ASSERT_TRUE(waitUntil(busyTold)) << "the first burst's wait told";
    for (int burst = 0; burst < 3; ++burst) {
        const int committed = commitsReached.load();
        ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_TRUE(waitUntil([&] { return commitsReached.load() > committed; })) << burst;
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << burst;
        queue(2);
        ASSERT_TRUE(waitUntil(busyTold)) << burst << ": " << told.join(QLatin1Char('\n')).toStdString();
    }
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    const QString ended = QStringLiteral("Os eventos pendentes foram gravados");
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return shown().startsWith(ended);
    })) << "the end told once the bursts are over: "
        << told.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(log.hasPendingRows(2));
    EXPECT_EQ(log.count(2), 4);
}

namespace {

// Another program, in a process of its own, whose transaction reads before
// it writes: told to read, it begins a transaction and reads a table; told
// to write, its INSERT and COMMIT follow, and it ends with the INSERT's
// SQLite result as its exit status.
class ReadingProcess
{
public:
    explicit ReadingProcess(const QString &file)
    {
        int told[2];
        int ready[2];
        if (::pipe(told) != 0 || ::pipe(ready) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(told[1]);
            ::close(ready[0]);
            sqlite3 *other = nullptr;
            if (sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
                ::_exit(100);
            sqlite3_busy_timeout(other, 5000);
            char c = 0;
            if (::read(told[0], &c, 1) != 1)
                ::_exit(101);
            sqlite3_exec(other, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_exec(other, "SELECT count(*) FROM Vek_EquiMov5", nullptr, nullptr, nullptr);
            (void)!::write(ready[1], "r", 1);
            if (::read(told[0], &c, 1) != 1)
                ::_exit(101);
            const int insert = sqlite3_exec(other, "INSERT INTO other_program VALUES (1)", nullptr, nullptr, nullptr);
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            ::_exit(insert);
        }
        ::close(told[0]);
        ::close(ready[1]);
        m_told = told[1];
        m_ready = ready[0];
    }
    ~ReadingProcess()
    {
        if (m_pid > 0)
            (void)written();
    }
    ReadingProcess(const ReadingProcess &) = delete;
    ReadingProcess &operator=(const ReadingProcess &) = delete;

    // Its read begun, once it has.
    bool read()
    {
        char c = 0;
        return m_pid > 0 && ::write(m_told, "r", 1) == 1 && ::read(m_ready, &c, 1) == 1;
    }
    // Its INSERT's result, once it has ended.
    int written()
    {
        (void)!::write(m_told, "w", 1);
        ::close(m_told);
        ::close(m_ready);
        int status = 0;
        const bool ended = ::waitpid(std::exchange(m_pid, -1), &status, 0) > 0 && WIFEXITED(status);
        return ended ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_told = -1;
    int m_ready = -1;
};

} // namespace

// Another program whose transaction reads before it writes (BEGIN; a
// SELECT; its INSERT; COMMIT) and reads long: the writer's COMMIT waits for
// that read to end, told as another program's lock while it lasts, and
// keeps nothing out meanwhile once the read has outlasted the COMMIT's busy
// wait: a read begun then goes through without any busy wait of its own,
// and so does the reading program's INSERT. The batch is written again once
// the read is over (not at each busy wait), and every row is stored.
TEST_F(BackgroundWriterTest, ACommitWaitingForAnotherProgramsReadKeepsNoReaderNorItsWriteOut)
{
    auto s = settings();
    s.busyTimeoutMs = 30000; // (one attempt outlasts the read)
    run("CREATE TABLE other_program (n)");
    ReadingProcess other(Database::defaultPath());
    log.startBackgroundWriter(s);
    queue(1);
    ASSERT_TRUE(log.flush(30s));
    const std::size_t commitsBefore = commits.size();
    ASSERT_TRUE(other.read());
    queueRows(3, {5});
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return !states.isEmpty() && states.last().fault.kind == StoreWhy::Kind::Busy;
    })) << told.join(QLatin1Char('\n')).toStdString();

    sqlite3 *reader = nullptr;
    sqlite3_open_v2(Database::defaultPath().toUtf8().constData(), &reader, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(reader, 0);
    const int read = sqlite3_exec(reader, "SELECT count(*) FROM Vek_EquiMov1", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    EXPECT_EQ(read, SQLITE_OK) << "a read begun while the writer waits for the other program's";

    EXPECT_EQ(other.written(), SQLITE_OK) << "the reading program's write, while the writer waits for its read";
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(5); }, 30s));
    // (The three rows come in one batch or, on a loaded machine, in up to
    // three; the one that met the read is written again after it. Written
    // anew at each busy wait of the writer's, it would make dozens.)
    EXPECT_LE(commits.size() - commitsBefore, 4U);
    EXPECT_EQ(log.failedAttempts(), 0);
    expectStoredInQueueOrder();
}

// A writer held by the start's check writes nothing: its rows are told as
// waiting for the check, never for the disk, and those the queue's bound
// lets go meanwhile are counted as they go (no attempt comes to hand the
// count out), as held by the check. Let write, it stores every row left
// and tells the end with the count.
TEST_F(BackgroundWriterTest, RowsHeldByTheStartsCheckWaitForItAndAreCountedAsTheyGo)
{
    EventLog::WriterSettings s = settings();
    s.startsHeld = true;
    log.startBackgroundWriter(s);
    queueRows(10, {2});
    ASSERT_TRUE(waitUntil([&] {
        deliverReports();
        return shown().contains(QStringLiteral("aguardam"));
    }));
    EXPECT_TRUE(shown().startsWith(QStringLiteral("Eventos do dispositivo 02 aguardam a verificação do banco de "
                                                  "dados. O banco de dados ainda está sendo verificado")))
        << shown().toStdString();
    // The count follows the rows let go, the last one too.
    const struct {
        int more;
        const char *letGo;
    } steps[] = {{EventLog::maxRows - 9, "1 evento do dispositivo 02 descartado"},
                 {39, "40 eventos do dispositivo 02 descartados"}};
    for (const auto &step : steps) {
        queueRows(step.more, {2});
        ASSERT_TRUE(waitUntil([&] {
            deliverReports();
            return shown().contains(QLatin1String(step.letGo));
        })) << shown().toStdString();
        EXPECT_TRUE(shown().startsWith(QStringLiteral("Eventos do dispositivo 02 aguardam a verificação do banco de "
                                                      "dados")))
            << shown().toStdString();
        EXPECT_FALSE(shown().contains(QStringLiteral("disco"))) << shown().toStdString();
    }
    EXPECT_EQ(log.count(2), 0);
    log.letWrite();
    ASSERT_TRUE(log.flush(60s));
    deliverReports();
    EXPECT_EQ(log.count(2), EventLog::maxRows);
    EXPECT_TRUE(shown().startsWith(QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 40 "
                                                  "eventos do dispositivo 02 descartados (limite da fila)")))
        << shown().toStdString();
}

// While nothing can be stored (the start's check here, as a disk that cannot
// commit), the queue holds two minutes of the expansion maximum of each table
// (queuedRowsPerTable rows): none is let go up to that bound, the first past
// it is, and told as any row let go. Once the file can be written every row
// held is stored, each seen by another program's audit trigger, in order.
TEST_F(BackgroundWriterTest, TheQueueHoldsTwoMinutesOfEachTableAndLetsGoOnlyPastThem)
{
    run("CREATE TABLE audit (k INTEGER, status TEXT)");
    for (int k : {1, 2})
        run(QStringLiteral("CREATE TRIGGER audit%1 AFTER INSERT ON Vek_EquiMov%1 BEGIN "
                           "INSERT INTO audit VALUES (%1, NEW.Status); END")
                .arg(k));
    EventLog::WriterSettings s = settings();
    s.queuedRows = queuedRowsPerTable; // the program's bound
    s.batchLimit = EventLog::WriterSettings().batchLimit;
    s.startsHeld = true;
    log.startBackgroundWriter(s);
    queueRows(2 * queuedRowsPerTable, {1, 2});
    deliverReports();
    EXPECT_EQ(log.pendingRows(), 2 * queuedRowsPerTable);
    EXPECT_FALSE(shown().contains(QStringLiteral("descartado"))) << shown().toStdString();

    queueRows(1, {1});
    ASSERT_TRUE(waitUntil([&] {
        deliverReports();
        return shown().contains(QStringLiteral("1 evento do dispositivo 01 descartado"));
    })) << shown().toStdString();
    // (Told by the queue's bound, not by the log's own bound of its rows.)
    EXPECT_TRUE(
        shown().endsWith(QStringLiteral("o mais antigo foi descartado nesta ocorrência, pois a fila de gravação "
                                        "guarda apenas os últimos %1 eventos de cada dispositivo.")
                             .arg(queuedRowsPerTable)))
        << shown().toStdString();
    EXPECT_EQ(log.pendingRows(), 2 * queuedRowsPerTable);

    log.letWrite();
    ASSERT_TRUE(log.flush(120s));
    EXPECT_EQ(log.stopBackgroundWriter().rows, 1) << "the one let go";
    for (int k : {1, 2}) {
        SCOPED_TRACE(k);
        QStringList audited, expected;
        QSqlQuery query = run(QStringLiteral("SELECT status FROM audit WHERE k = %1 ORDER BY rowid").arg(k));
        while (query.next())
            audited << query.value(0).toString();
        // (Row i of the queue went to table 1 + i % 2; the first of table 1
        // was let go.)
        for (int i = k == 1 ? 2 : 1; i <= 2 * queuedRowsPerTable; i += 2)
            expected << QStringLiteral("evento %1").arg(i);
        EXPECT_EQ(audited.size(), expected.size());
        EXPECT_EQ(audited, expected);
    }
}
