#include "storage/configtable.h"
#include "storage/dberror.h"
#include "storage/devicerow.h"
#include "storage/eventlog.h"
#include "storage/sqlitecode.h"
#include "storage_fixture.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QMap>
#include <QSqlDriver>
#include <QSet>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace zelto;

namespace {

const QDateTime kNow(QDate(2024, 12, 31), QTime(23, 59, 58));

QList<int> sequence(int from, int to)
{
    QList<int> numbers;
    for (int s = from; s <= to; ++s)
        numbers << s;
    return numbers;
}

} // namespace

class EventLogTest : public zelto::test::StorageFixture
{
protected:
    // Puts rows with these Sequencial numbers into table k.
    void fill(int k, const QList<int> &sequencials)
    {
        Transaction t(db);
        for (int s : sequencials)
            run(QStringLiteral("INSERT INTO Vek_EquiMov%1 (Numero, Sequencial, Evento) VALUES (?, ?, 'Entrada')").arg(k),
                {QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0')), s});
        t.commit();
    }

    QList<int> sequencials(int k)
    {
        QList<int> result;
        for (const EventRow &row : log.rows(k))
            result << row.Sequencial;
        return result;
    }

    void write(int k) { log.GravaMov(k, "Entrada", "Portaria: E01 - ON", "10.0.0.1", 5000, "00001", "Portaria"); }

    int clockReadings = 0;
    EventLog log{db, [this] {
                     ++clockReadings;
                     return kNow;
                 }};
};

TEST_F(EventLogTest, TableNamesComeFromTheFixedList)
{
    EXPECT_EQ(EventLog::tableName(1), "Vek_EquiMov1");
    EXPECT_EQ(EventLog::tableName(9), "Vek_EquiMov9");
    EXPECT_EQ(EventLog::tableName(20), "Vek_EquiMov20");
    for (int k : {0, -1, 21, 100})
        EXPECT_THROW(EventLog::tableName(k), StorageError) << k;
    EXPECT_THROW(write(21), StorageError);

    struct Case {
        QString numero;
        int k;
    };
    for (const Case &c : QList<Case>{{"01", 1}, {"09", 9}, {"10", 10}, {"20", 20}, {"1", 0}, {"21", 0}, {"00", 0}, {"", 0}, {"1 ", 0}})
        EXPECT_EQ(EventLog::tableFor(c.numero), c.k) << c.numero.toStdString();
}

TEST_F(EventLogTest, AppendKeepsAtMostAThousandRowsAndNumbersOnward)
{
    struct Case {
        const char *name;
        QList<int> before;
        int countAfter;
        int firstAfter;
        int newSequencial;
    };
    const QList<Case> cases{
        {"empty table", {}, 1, 1, 1},
        {"999 rows", sequence(1, 999), 1000, 1, 1000},
        {"1000 rows", sequence(1, 1000), 1000, 2, 1001},
        {"1500 rows", sequence(1, 1500), 1000, 502, 1501},
        {"rows 5 and 9", {9, 5}, 3, 5, 10},
        {"full table numbered from 4001", sequence(4001, 5000), 1000, 4002, 5001},
    };
    for (const Case &c : cases) {
        log.clear(4);
        fill(4, c.before);
        write(4);
        const QList<int> after = sequencials(4);
        ASSERT_EQ(after.size(), c.countAfter) << c.name;
        EXPECT_EQ(after.first(), c.firstAfter) << c.name;
        EXPECT_EQ(after.last(), c.newSequencial) << c.name;
        EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << c.name;
    }
}

TEST_F(EventLogTest, OnlyTheTableOfTheDeviceIsTrimmed)
{
    fill(2, sequence(1, 1000));
    write(1);
    EXPECT_EQ(log.count(1), 1);
    EXPECT_EQ(log.count(2), 1000);
    EXPECT_EQ(sequencials(2).first(), 1);

    write(2);
    EXPECT_EQ(log.count(2), 1000);
    EXPECT_EQ(sequencials(2).first(), 2);
    EXPECT_EQ(log.count(1), 1);
}

TEST_F(EventLogTest, RowHoldsTheCallersValuesAndOneClockReading)
{
    log.GravaMov(3, "Conexao", "Conectado a Portaria", "192.168.1.50", 65535, "00042", "Portaria");
    EXPECT_EQ(clockReadings, 1);
    log.GravaMov(3, "Desconexao", "Desconectado de Portaria", "192.168.1.50", 0, "00042", "Portaria");
    EXPECT_EQ(clockReadings, 2);

    const QList<EventRow> rows = log.rows(3);
    ASSERT_EQ(rows.size(), 2);
    const EventRow &r = rows[0];
    EXPECT_EQ(r.Numero, "03");
    EXPECT_EQ(r.Sequencial, 1);
    EXPECT_EQ(r.Evento, "Conexao");
    EXPECT_EQ(r.Status, "Conectado a Portaria");
    EXPECT_EQ(r.Data, QDate(2024, 12, 31));
    EXPECT_EQ(r.Hora, QTime(23, 59, 58));
    EXPECT_EQ(r.IP, "192.168.1.50");
    EXPECT_EQ(r.Porta, "65535");
    EXPECT_EQ(r.NumSerie, "00042");
    EXPECT_EQ(r.Apelido, "Portaria");
    EXPECT_TRUE(r.Obs.isNull());
    EXPECT_EQ(rows[1].Porta, "0");
    EXPECT_EQ(rows[1].Sequencial, 2);

    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov3 WHERE Obs IS NULL").toInt(), 2);
    EXPECT_EQ(value("SELECT Data || ' ' || Hora FROM Vek_EquiMov3 WHERE Sequencial = 1").toString(),
              "2024-12-31 23:59:58");
    EXPECT_EQ(value("SELECT typeof(Data) || typeof(Hora) FROM Vek_EquiMov3 WHERE Sequencial = 1").toString(), "texttext");
}

TEST_F(EventLogTest, TextsAreCutToTheirFields)
{
    const QString long120 = QString(60, 'a') + QString(60, 'b');
    const QString status50 = QString(50, 's');
    log.GravaMov(1, long120, status50, long120, 1, long120, long120);
    log.GravaMov(1, "Entrada", status50 + "t", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", QString(70, 'n') + ": E01 - ON", "h", 1, "1", "a");
    log.GravaMov(1, "Saida", QString(70, 'n') + ": S20 - OFF", "h", 1, "1", "a");

    const QList<EventRow> rows = log.rows(1);
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0].Evento, long120.left(50));
    EXPECT_EQ(rows[0].Status, status50);
    EXPECT_EQ(rows[0].IP, long120.left(100));
    EXPECT_EQ(rows[0].NumSerie, long120.left(20));
    EXPECT_EQ(rows[0].Apelido, long120.left(50));
    EXPECT_EQ(rows[1].Status, status50);
    EXPECT_EQ(rows[2].Status, QString(45, 'n') + " - ON");
    EXPECT_EQ(rows[3].Status, QString(44, 'n') + " - OFF");
}

TEST_F(EventLogTest, TrimAndAppendFailTogether)
{
    fill(6, sequence(1, 1000));
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov6 WHEN NEW.Evento = 'Entrada' AND NEW.Sequencial > 1000 "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_THROW(write(6), StorageError);
    const QList<int> after = sequencials(6);
    EXPECT_EQ(after.size(), 1000);
    EXPECT_EQ(after.first(), 1);
    EXPECT_EQ(after.last(), 1000);

    // The log goes on once the cause is gone.
    run("DROP TRIGGER refuse");
    write(6);
    EXPECT_EQ(sequencials(6).last(), 1001);
}

TEST_F(EventLogTest, RowsAreInSequencialOrderAndClearingRestartsNumbering)
{
    fill(8, {10, 2, 7, 100});
    EXPECT_EQ(sequencials(8), (QList<int>{2, 7, 10, 100}));
    EXPECT_EQ(log.count(8), 4);

    log.clear(8);
    EXPECT_EQ(log.count(8), 0);
    write(8);
    write(8);
    EXPECT_EQ(sequencials(8), (QList<int>{1, 2}));
}

TEST_F(EventLogTest, StoredTextIsReadAsUtf8OrElseLatin1WithoutTrailingBlanks)
{
    run("INSERT INTO Vek_EquiMov2 (Numero, Sequencial, Status, Apelido, NumSerie, Data, Hora) "
        "VALUES ('02', 1, X'506F727469E76F', CAST(X'41E7E36F' AS TEXT), '00001               ', '2023-02-01', '08:09:10')");
    log.GravaMov(2, "Entrada", QStringLiteral("Pátio: E01 - ON"), "h", 1, "00001", QStringLiteral("Pátio"));
    const QList<EventRow> rows = log.rows(2);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].Status, QStringLiteral("Portiço"));
    EXPECT_EQ(rows[0].Apelido, QStringLiteral("Ação"));
    EXPECT_EQ(rows[0].NumSerie, "00001");
    EXPECT_EQ(rows[0].Data, QDate(2023, 2, 1));
    EXPECT_EQ(rows[0].Hora, QTime(8, 9, 10));
    EXPECT_EQ(rows[1].Status, QStringLiteral("Pátio: E01 - ON"));
    EXPECT_EQ(rows[1].Apelido, QStringLiteral("Pátio"));
}

TEST(EventStatusText, EndingAlwaysSurvives)
{
    const QString nick20 = "PORTARIA PRINCIPAL A"; // 20 characters
    const QString desc50 = "PORTAO DA GARAGEM DO BLOCO B LADO ESQUERDO DA RUA ";
    ASSERT_EQ(nick20.size(), 20);
    ASSERT_EQ(desc50.size(), 50);
    struct Case {
        QString nickname, channel, description;
        bool on;
        QString expected;
    };
    const QList<Case> cases{
        {"PORTARIA", ": E01", "PORTA SOCIAL", true, "PORTARIA: E01: PORTA SOCIAL - ON"},
        {"PORTARIA", ": S03", "", false, "PORTARIA: S03 - OFF"},
        {"PORTARIA", ": E02", "  ", true, "PORTARIA: E02:    - ON"},
        // 20 + 5 + 2 + 17 + 6 = 50: stored whole.
        {nick20, ": E12", desc50.left(17), false, nick20 + ": E12: " + desc50.left(17) + " - OFF"},
        // Too long: the description gives way, trailing blanks of the cut dropped.
        {nick20, ": E12", desc50, true, nick20 + ": E12: PORTAO DA GARAGEM - ON"},
        {nick20, ": S20", desc50, false, nick20 + ": S20: PORTAO DA GARAGEM - OFF"},
        // A nickname that leaves no room for the description: it is dropped
        // and the nickname is shortened.
        {QString(48, 'N'), ": E01", "X", true, QString(40, 'N') + ": E01 - ON"},
        {QString(60, 'N'), ": E01", "", false, QString(39, 'N') + ": E01 - OFF"},
    };
    for (const Case &c : cases) {
        const QString text = EventLog::statusText(c.nickname, c.channel, c.description, c.on);
        EXPECT_EQ(text, c.expected);
        EXPECT_LE(text.size(), 50);
        EXPECT_TRUE(text.endsWith(c.on ? " - ON" : " - OFF")) << text.toStdString();
    }
}

// The running program stores its rows from a thread of its own.
TEST_F(EventLogTest, BackgroundWriterKeepsTheTrim)
{
    fill(3, sequence(1, 1000));
    log.startBackgroundWriter();
    ASSERT_TRUE(log.writesInBackground());
    for (int i = 0; i < 50; ++i) {
        write(3);
        write(4);
    }
    // Reading waits for what is still queued.
    const QList<int> three = sequencials(3);
    EXPECT_EQ(three.size(), 1000);
    EXPECT_EQ(three.first(), 51);
    EXPECT_EQ(three.last(), 1050);
    EXPECT_EQ(sequencials(4), sequence(1, 50));
    EXPECT_EQ(clockReadings, 100);

    // Stopping stores the rest first.
    write(4);
    EXPECT_EQ(log.stopBackgroundWriter().rows, 0);
    EXPECT_FALSE(log.writesInBackground());
    EXPECT_EQ(sequencials(4).last(), 51);
    EXPECT_EQ(log.failedAttempts(), 0);
}

// The window's own writes (the password, the registry) wait for the
// background writer's transactions instead of failing, and lose nothing.
TEST_F(EventLogTest, WindowWritesWaitForTheBackgroundWriter)
{
    ConfigTable config(db);
    log.startBackgroundWriter();
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 5; ++i)
            write(9);
        EXPECT_NO_THROW(config.setDtInicio(QStringLiteral("ABCDEFGH")));
    }
    EXPECT_TRUE(log.flush());
    EXPECT_EQ(log.failedAttempts(), 0);
    EXPECT_EQ(log.count(9), 200);
}

// ------------------------------------------------------------------ the background writer under faults

namespace {

using namespace std::chrono_literals;

const QDateTime kFirstEvent(QDate(2024, 12, 31), QTime(23, 59, 50));
const QString kLocked = QStringLiteral("o banco de dados está ocupado por outro programa");
const QString kReadOnly = QStringLiteral("o arquivo ou a pasta Dados é somente leitura");
const QString kDiskError = QStringLiteral("erro de leitura ou gravação no disco do banco de dados");

// Waits, running the event loop, until `condition` holds; false after a
// generous while (or after `bound`).
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds bound = 60s)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > bound.count())
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

} // namespace

// Every queued row gets its own Status ("evento i") and its own time (one
// second after the one before), so that what is stored can be matched with
// what was queued, in order, with its time.
class BackgroundWriterTest : public zelto::test::StorageFixture
{
protected:
    BackgroundWriterTest()
    {
        log.setStoreListener(&context, [this](const EventStoreState &state) { states << state; });
        locker.open(Database::defaultPath());
    }

    // A writer held in its commit by a failed test must not keep the log
    // from stopping. The writer is stopped here, while the members its
    // hooks and listener use still live (they go before the log does).
    ~BackgroundWriterTest() override
    {
        if (gate.wait_for(0s) != std::future_status::ready)
            release.set_value();
        if (gateAgain.wait_for(0s) != std::future_status::ready)
            releaseAgain.set_value();
        log.stopBackgroundWriter(0ms);
    }

    EventLog::WriterSettings settings()
    {
        EventLog::WriterSettings s;
        s.busyTimeoutMs = 200;
        s.firstPause = 10ms;
        s.longestPause = 80ms;
        s.open = [this](Database &database, const QString &file, const DatabaseOptions &options) {
            DatabaseOptions o = options;
            o.readOnly = readOnly;
            database.open(file, o);
            writerDatabase = &database;
        };
        s.beforeCommit = [this](int rows) {
            runStatementsInWriter();
            commits.push_back(rows);
            if (holdCommit.exchange(false) || static_cast<int>(commits.size()) == holdAtCommit) {
                holding = true;
                gate.wait();
            }
            if (static_cast<int>(commits.size()) == holdAgainAtCommit) {
                holdingAgain = true;
                gateAgain.wait();
            }
            if (failingCommits > 0) {
                --failingCommits;
                throw StorageError(QStringLiteral("Erro no banco de dados: disk I/O error"), 10);
            }
            if (commitFails)
                throw StorageError(QStringLiteral("Erro no banco de dados: disk I/O error"), 10);
        };
        return s;
    }

    void queue(int k)
    {
        const int i = static_cast<int>(queued.size());
        log.GravaMov(k, "Entrada", QStringLiteral("evento %1").arg(i), "10.0.0.1", 5000, "00001", "Portaria");
        queued.append(k);
    }

    void queueRows(int count, const QList<int> &tables)
    {
        for (int i = 0; i < count; ++i)
            queue(tables[i % tables.size()]);
    }

    // Fills table k with `count` rows numbered 1 … count that are none of ours.
    void fill(int k, int count)
    {
        Transaction t(db);
        for (int s = 1; s <= count; ++s)
            run(QStringLiteral("INSERT INTO Vek_EquiMov%1 (Numero, Sequencial, Evento) VALUES (?, ?, 'Antigo')").arg(k),
                {QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0')), s});
        t.commit();
    }

    // Runs the event loop for about 100 ms, so that a report the writer
    // sent by then has reached the listener.
    static void deliverReports()
    {
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(5ms);
        }
    }

    // Registers device 03 ("PORTARIA", event table 3).
    void registerDevice03()
    {
        DeviceRow row;
        row.Numero = QStringLiteral("03");
        row.Local = QStringLiteral("PORTARIA");
        DeviceTable(db).save(row);
    }
    // Queues the deletion of device 03; its answer is appended to `results`
    // (empty: done) while `window` lives.
    void removeDevice03(QObject &window, QStringList &results)
    {
        log.removeDevice(QStringLiteral("03"), &window, [&results](const QString &error) { results << error; });
    }

    // Runs `statements` in the writer's own transaction, at its next
    // commit, and waits for them: a change the test makes while the writer
    // works on (a table's retries) never meets the writer's lock. Made on
    // the test's connection, a commit slow on a busy disk would outlast the
    // writer's short busy wait and be told as another program's lock.
    void runInWriter(const QStringList &statements)
    {
        {
            std::lock_guard lock(statementsMutex);
            writerStatements = statements;
        }
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(statementsMutex);
            return writerStatements.isEmpty();
        }));
    }
    // (writer's thread, in its transaction)
    void runStatementsInWriter()
    {
        std::lock_guard lock(statementsMutex);
        for (const QString &statement : std::exchange(writerStatements, {})) {
            QSqlQuery query(writerDatabase->connection());
            EXPECT_TRUE(query.exec(statement)) << query.lastError().text().toStdString();
        }
    }

    void lock() { ASSERT_TRUE(QSqlQuery(locker.connection()).exec("BEGIN EXCLUSIVE")); }
    void unlock() { ASSERT_TRUE(QSqlQuery(locker.connection()).exec("ROLLBACK")); }

    // Every queued row is in its table exactly once, in queue order, with
    // its own time, numbered on from the rows that were there (`before`).
    void expectStoredInQueueOrder(const QMap<int, int> &before = {})
    {
        QSet<int> tables(queued.begin(), queued.end());
        for (int k : tables) {
            QStringList expected;
            QList<QDateTime> times;
            for (int i = 0; i < queued.size(); ++i)
                if (queued[i] == k) {
                    expected << QStringLiteral("evento %1").arg(i);
                    times << kFirstEvent.addSecs(i);
                }
            const QList<EventRow> rows = log.rows(k);
            const int total = before.value(k) + static_cast<int>(expected.size());
            ASSERT_EQ(rows.size(), std::min(total, EventLog::maxRows)) << "table " << k;
            // More of ours than the table keeps: the last of them, numbered on.
            const int gone = std::max(0, static_cast<int>(expected.size() - rows.size()));
            expected = expected.mid(gone);
            times = times.mid(gone);
            const QList<EventRow> ours = rows.mid(rows.size() - expected.size());
            QStringList statuses;
            for (int r = 0; r < ours.size(); ++r) {
                statuses << ours[r].Status;
                EXPECT_EQ(QDateTime(ours[r].Data, ours[r].Hora), times.value(r)) << ours[r].Status.toStdString();
                EXPECT_EQ(ours[r].Sequencial, before.value(k) + gone + r + 1) << ours[r].Status.toStdString();
            }
            EXPECT_EQ(statuses, expected) << "table " << k;
        }
    }

    QObject context;
    int clockReadings = 0;
    EventLog log{db, [this] { return kFirstEvent.addSecs(clockReadings++); }};
    Database locker; // another program's connection
    QList<int> queued; // table of each queued row, in queue order
    QList<EventStoreState> states;

    std::atomic<bool> readOnly{false};
    std::atomic<bool> commitFails{false};
    std::atomic<bool> holdCommit{false};
    std::atomic<int> holdAtCommit{-1}; // holds the commit that is the n-th to reach it
    std::atomic<bool> holding{false};
    std::promise<void> release;
    std::shared_future<void> gate{release.get_future().share()};
    // A second hold, at another commit, with a gate of its own.
    std::atomic<int> holdAgainAtCommit{-1};
    std::atomic<bool> holdingAgain{false};
    std::promise<void> releaseAgain;
    std::shared_future<void> gateAgain{releaseAgain.get_future().share()};
    std::atomic<int> failingCommits{0}; // so many of the next commits fail
    std::vector<int> commits; // rows of every batch that reached its commit (writer's thread)
    Database *writerDatabase = nullptr; // the writer's connection (writer's thread)
    std::mutex statementsMutex;
    QStringList writerStatements; // for the writer's next commit
};

// A test that ends part-way (a failed assertion) leaves the writer running
// with entries queued and its commits failing: the fixture stops it while
// what its hooks write to still lives.
TEST_F(BackgroundWriterTest, ATestEndingWithEntriesQueuedTearsDownCleanly)
{
    commitFails = true;
    log.startBackgroundWriter(settings());
    queueRows(3, {1});
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
}

TEST_F(BackgroundWriterTest, NoRowIsLostWhileTheDatabaseRefusesThem)
{
    struct Stage {
        QString cause; // contained in the cause the operator is told
        std::function<void()> release;
    };
    struct Case {
        const char *name;
        std::function<void()> arm;
        QList<Stage> stages;
    };
    const auto createRefusal = [this] {
        run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov7 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    };
    const auto dropRefusal = [this] { runInWriter({"DROP TRIGGER refuse"}); };
    const QList<Case> cases{
        {"locked by another program for longer than the busy wait", [this] { lock(); }, {{kLocked, [this] { unlock(); }}}},
        {"connection that cannot write until it is opened again",
         [this] { readOnly = true; },
         {{kReadOnly, [this] { readOnly = false; }}}},
        {"disk error on commit", [this] { commitFails = true; }, {{kDiskError, [this] { commitFails = false; }}}},
        // Once the lock goes, the batch holds every row: the first (table 3)
        // is written before table 7 refuses its row, and must go back too.
        {"locked, then a batch refused half-way",
         [&] {
             createRefusal();
             lock();
         },
         // A refusal of none of the usual causes: the driver's text goes to
         // the log only.
         {{kLocked, [this] { unlock(); }}, {"erro no banco de dados", dropRefusal}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k : {3, 5, 7})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        fill(5, EventLog::maxRows); // every row of table 5 trims one
        queued.clear();
        states.clear();
        clockReadings = 0;

        c.arm();
        log.startBackgroundWriter(settings());
        queueRows(9, {3, 7, 5});
        for (int s = 0; s < c.stages.size(); ++s) {
            ASSERT_TRUE(waitUntil([&] { return states.size() > s; }));
            ASSERT_EQ(states.size(), s + 1);
            EXPECT_EQ(states[s].kind, EventStoreState::Kind::Waiting);
            EXPECT_TRUE(states[s].cause.contains(c.stages[s].cause)) << states[s].cause.toStdString();
            EXPECT_GT(states[s].pending, 0);
            // Retries come and go without telling the operator again, and new
            // rows join the queue behind the waiting ones.
            const int attempts = log.failedAttempts();
            ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= attempts + 3; }));
            queueRows(2, {5, 3});
            EXPECT_EQ(states.size(), s + 1);
            c.stages[s].release();
        }
        ASSERT_TRUE(waitUntil([&] { return states.size() > c.stages.size(); }));
        EXPECT_EQ(states.last().kind, EventStoreState::Kind::Stored);
        EXPECT_EQ(log.pendingRows(), 0);
        expectStoredInQueueOrder({{5, EventLog::maxRows}});
        EXPECT_EQ(log.stopBackgroundWriter().rows, 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(states.size(), c.stages.size() + 1);
    }
}

TEST_F(BackgroundWriterTest, WaitingIsToldAgainInALaterSpell)
{
    auto s = settings();
    log.startBackgroundWriter(s);
    for (int spell = 0; spell < 2; ++spell) {
        commitFails = true;
        queue(4);
        ASSERT_TRUE(waitUntil([&] { return states.size() == 2 * spell + 1; }));
        commitFails = false;
        ASSERT_TRUE(waitUntil([&] { return states.size() == 2 * spell + 2; }));
    }
    ASSERT_EQ(states.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(states[i].kind, i % 2 ? EventStoreState::Kind::Stored : EventStoreState::Kind::Waiting);
    EXPECT_EQ(states[2].cause, kDiskError);
    expectStoredInQueueOrder();
}

// A burst waiting in the queue goes in as few transactions as the batch
// limit allows, each row still trimming its own table, in queue order.
TEST_F(BackgroundWriterTest, BurstsAreStoredInBatchesInQueueOrder)
{
    fill(9, EventLog::maxRows);
    auto s = settings();
    s.batchLimit = 40;
    holdCommit = true;
    log.startBackgroundWriter(s);
    queue(2); // its batch waits in the commit while the burst queues
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(99, {2, 9, 14});
    release.set_value();
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(commits, (std::vector<int>{1, 40, 40, 19}));
    expectStoredInQueueOrder({{9, EventLog::maxRows}});
    EXPECT_TRUE(states.isEmpty());
}

TEST_F(BackgroundWriterTest, WaitsForTheQueueOnlyAsLongAsAsked)
{
    auto s = settings();
    s.stopWait = 300ms;
    lock();
    log.startBackgroundWriter(s);
    queueRows(3, {1});
    EXPECT_FALSE(log.flush(300ms));
    EXPECT_EQ(log.pendingRows(), 3);

    unlock();
    EXPECT_TRUE(log.flush(60s));
    EXPECT_EQ(log.pendingRows(), 0);

    // At the end, rows the database still refuses are given up and counted.
    lock();
    queueRows(2, {1});
    EXPECT_EQ(log.stopBackgroundWriter().rows, 2);
    unlock();
    EXPECT_EQ(log.count(1), 3);
}

// A backlog longer than one batch: "stored" is told once every row that
// waited is in, not after the first batch that worked again.
TEST_F(BackgroundWriterTest, StoredIsToldOnlyWhenTheWholeBacklogIsIn)
{
    auto s = settings();
    s.batchLimit = 40;
    lock();
    log.startBackgroundWriter(s);
    queueRows(130, {2, 11});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    // The second batch after the lock goes waits in its commit.
    holdAtCommit = static_cast<int>(commits.size()) + 2;
    unlock();
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    deliverReports();
    EXPECT_EQ(states.size(), 1) << "told before the backlog was stored";
    EXPECT_GT(log.pendingRows(), 0);
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return states.size() == 2; }));
    EXPECT_EQ(states[1].kind, EventStoreState::Kind::Stored);
    EXPECT_EQ(log.pendingRows(), 0);
    expectStoredInQueueOrder();
}

// The connection the log was given (the window's) and the writer's share the
// file. While the writer's transaction holds the write lock, the window waits
// for it to end, however much longer than its busy timeout that takes (a
// commit on a disk another program keeps busy), and then takes the lock.
// Only a transaction of the writer's that outlasts the window's own limit
// for it fails, and then as the program's own writer, never as another
// program's lock.
TEST_F(BackgroundWriterTest, TheWindowWaitsForTheWritersCommit)
{
    DeviceRow row;
    row.Numero = QStringLiteral("03");
    row.Local = QStringLiteral("PORTARIA");
    // 100 ms for another program's lock, as long as it takes for the writer.
    db.open(Database::defaultPath(), DatabaseOptions{100, false, 600000});
    holdCommit = true;
    log.startBackgroundWriter(settings());
    queue(2);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    std::thread releaser([this] {
        std::this_thread::sleep_for(1s); // ten times the window's busy timeout
        release.set_value();
    });
    EXPECT_NO_THROW(DeviceTable(db).save(row));
    releaser.join();
    EXPECT_TRUE(DeviceTable(db).findByNumero(QStringLiteral("03")));
    EXPECT_EQ(log.count(2), 1);

    // A commit that does not end within the window's limit for it.
    db.open(Database::defaultPath(), DatabaseOptions{100, false, 100});
    holdAgainAtCommit = static_cast<int>(commits.size()) + 1;
    queue(2);
    ASSERT_TRUE(waitUntil([&] { return holdingAgain.load(); }));
    row.Local = QStringLiteral("PORTARIA 2");
    try {
        DeviceTable(db).save(row);
        ADD_FAILURE() << "saved while the writer held the lock";
    } catch (const StorageError &error) {
        EXPECT_TRUE(error.isBusy());
        EXPECT_EQ(error.code(), sqlite::BusyOwnWriter);
        EXPECT_EQ(databaseFailureCause(error), QStringLiteral("o banco de dados está ocupado com a gravação de eventos deste "
                                                              "programa"));
    }
    releaseAgain.set_value();
    // Once the writer has let go the window saves again, on a connection
    // that waits as long as a loaded disk keeps the writer's commit (and its
    // reads after it) going.
    db.open(Database::defaultPath(), DatabaseOptions{600000, false, 600000});
    EXPECT_NO_THROW(DeviceTable(db).save(row));
    EXPECT_EQ(log.count(2), 2);
}

// Another program's lock is told after the window's busy timeout, also while
// the writer runs or waits for that lock itself: only the writer's own
// transaction is waited for.
TEST_F(BackgroundWriterTest, AnotherProgramsLockIsToldAsSuchBesideTheWriter)
{
    DeviceRow row;
    row.Numero = QStringLiteral("03");
    row.Local = QStringLiteral("PORTARIA");
    db.open(Database::defaultPath(), DatabaseOptions{100, false, 600000});
    log.startBackgroundWriter(settings());
    queue(2);
    ASSERT_TRUE(log.flush(60s));
    for (const bool writerWaits : {false, true}) {
        SCOPED_TRACE(writerWaits ? "the writer waits for the lock" : "the writer has nothing to store");
        lock();
        if (writerWaits) {
            queue(2);
            ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
        }
        try {
            DeviceTable(db).save(row);
            ADD_FAILURE() << "saved under another program's lock";
        } catch (const StorageError &error) {
            EXPECT_EQ(error.code(), sqlite::Busy);
            EXPECT_EQ(databaseFailureCause(error), QStringLiteral("o banco de dados está ocupado por outro programa"));
        }
        unlock();
        ASSERT_TRUE(log.flush(60s));
    }
    EXPECT_NO_THROW(DeviceTable(db).save(row));
    EXPECT_EQ(log.count(2), 2);
}

// Counting and reading include the rows queued before them.
TEST_F(BackgroundWriterTest, CountAndRowsIncludeQueuedRows)
{
    holdCommit = true;
    log.startBackgroundWriter(settings());
    queue(2);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(5, {2});
    std::thread releaser([this] {
        std::this_thread::sleep_for(300ms);
        release.set_value();
    });
    EXPECT_EQ(log.count(2), 6);
    releaser.join();
    EXPECT_EQ(log.rows(2).size(), 6);
}

// A clear takes effect exactly between the rows queued before it and those
// queued after it, whether the rows before wait for a lock or are being
// written when the clear comes.
TEST_F(BackgroundWriterTest, AClearTakesEffectInQueueOrder)
{
    struct Case {
        const char *name;
        bool locked; // otherwise the first batch is held in its commit
    };
    for (const Case &c : {Case{"writer blocked by another program's lock", true},
                          Case{"rows before the clear being written", false}}) {
        SCOPED_TRACE(c.name);
        for (int k : {3, 5})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        fill(3, 20);
        states.clear();
        if (c.locked)
            lock();
        else
            holdCommit = true;
        log.startBackgroundWriter(settings());
        queueRows(6, {3, 5});
        if (c.locked)
            ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
        else
            ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        log.clear(3);
        const int after = static_cast<int>(queued.size());
        queueRows(4, {3, 5});
        if (c.locked) {
            unlock();
        } else {
            release.set_value();
        }
        ASSERT_TRUE(log.flush(60s));

        const QList<EventRow> three = log.rows(3);
        QStringList statuses;
        QList<int> numbers;
        for (const EventRow &row : three) {
            statuses << row.Status;
            numbers << row.Sequencial;
        }
        EXPECT_EQ(statuses, (QStringList{QStringLiteral("evento %1").arg(after), QStringLiteral("evento %1").arg(after + 2)}));
        EXPECT_EQ(numbers, (QList<int>{1, 2}));
        EXPECT_EQ(log.count(5), 5);
        EXPECT_EQ(log.stopBackgroundWriter().any(), false);
        queued.clear();
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
}

// A device deletion runs in the writer's queue: the device's rows queued
// before it go with it, and it is one transaction with the registry row.
// While nothing can be stored it is refused at once; a deletion whose
// transaction fails is refused and the rows around it are still stored.
TEST_F(BackgroundWriterTest, ADeviceDeletionTakesEffectInQueueOrderOrIsRefused)
{
    DeviceTable devices(db);
    QObject window;
    QStringList results;
    const auto remove = [&] {
        removeDevice03(window, results);
    };

    registerDevice03();
    holdCommit = true;
    log.startBackgroundWriter(settings());
    queue(3);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(3, {3, 5});
    remove();
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results, QStringList{QString()});
    EXPECT_EQ(log.count(3), 0);
    EXPECT_EQ(log.count(5), 1);
    EXPECT_FALSE(devices.findByNumero(QStringLiteral("03")).has_value());

    // Locked: refused at once, nothing deleted, the rows stored afterwards.
    registerDevice03();
    lock();
    queueRows(2, {3});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    remove();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], StorageError::busyText());
    unlock();
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(log.count(3), 2);
    EXPECT_TRUE(devices.findByNumero(QStringLiteral("03")).has_value());

    // Its transaction fails: refused; the rows are stored once it works again.
    commitFails = true;
    queueRows(1, {3});
    remove();
    queueRows(1, {3});
    ASSERT_TRUE(waitUntil([&] { return results.size() == 3; }));
    EXPECT_FALSE(results[2].isEmpty());
    commitFails = false;
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(log.count(3), 4);
    EXPECT_TRUE(devices.findByNumero(QStringLiteral("03")).has_value());
}

// Another program holds the database locked for longer than the test runs
// (and than the writer's attempt lasts): a deletion, alone in the batch that
// meets the lock or queued behind one, is refused as busy within the
// writer's first attempt, so its window is not kept waiting. Nothing is
// deleted, the operator is not told that rows wait, and the rows around the
// deletion are stored once the lock goes.
TEST_F(BackgroundWriterTest, ADeletionIsRefusedWhileTheWriterMeetsALock)
{
    DeviceTable devices(db);
    registerDevice03();
    QObject window;
    QStringList results;
    const auto remove = [&] {
        removeDevice03(window, results);
    };
    EventLog::WriterSettings writing = settings();
    writing.busyTimeoutMs = 600000;
    writing.batchLimit = 1;
    log.startBackgroundWriter(writing);
    lock();

    remove(); // the whole batch
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], StorageError::busyText());

    queueRows(2, {3}); // the first is the batch, the rest waits behind it
    remove();
    queueRows(1, {3});
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], StorageError::busyText());
    EXPECT_EQ(log.failedAttempts(), 0);
    EXPECT_TRUE(states.isEmpty());
    EXPECT_EQ(log.pendingRows(), 3);

    unlock();
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(log.count(3), 3);
    EXPECT_TRUE(devices.findByNumero(QStringLiteral("03")).has_value());
    expectStoredInQueueOrder();
    EXPECT_TRUE(states.isEmpty());
}

// The queue keeps at most the last 1000 rows of a table; the table ends
// exactly as if every row had been stored and trimmed: the same rows, with
// the same Sequencial numbers, dates and times. The rows the queue let go
// never reached their table: the exit counts them (not those a clear made
// moot).
TEST_F(BackgroundWriterTest, ABoundedQueueEndsTheTablesAsStoringEveryRowWould)
{
    struct Step {
        int k;
        int rows; // 0: a clear of table k
    };
    struct Case {
        const char *name;
        QMap<int, int> before; // rows already in a table
        QList<Step> steps;
        int letGo; // rows the queue let go
    };
    const QList<Case> cases{
        {"2500 rows into an empty table", {}, {{3, 2500}}, 1500},
        {"1700 rows into a full table", {{3, 1000}}, {{3, 1700}}, 700},
        {"rows, a clear, more rows than the table keeps", {{3, 400}}, {{3, 1500}, {3, 0}, {3, 1200}}, 500 + 200},
        {"two tables past the bound, a third one short", {{4, 999}}, {{3, 1300}, {4, 1300}, {9, 10}, {3, 300}}, 600 + 300},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k = 1; k <= EventLog::tableCount; ++k)
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        for (auto it = c.before.begin(); it != c.before.end(); ++it)
            fill(it.key(), it.value());

        // The same rows stored one by one on a copy, without a queue.
        const QString copy = folder.file(QStringLiteral("Dados/reference%1.db").arg(n++));
        ASSERT_TRUE(QFile::copy(Database::defaultPath(), copy));
        Database reference;
        reference.open(copy);
        EventLog unbounded(reference);
        QList<EventLog::PendingRow> rows;
        int i = 0;
        const auto storeReference = [&] {
            EventLog::append(reference, std::span<const EventLog::PendingRow>(rows.data(), rows.size()));
            rows.clear();
        };

        queued.clear();
        clockReadings = 0;
        lock();
        log.startBackgroundWriter(settings());
        // A batch that fails goes back under the bound: once one has failed
        // since, the rows of the queue beyond the bound are let go.
        const auto failOnce = [&] {
            const int attempts = log.failedAttempts();
            return waitUntil([&] { return log.failedAttempts() > attempts; });
        };
        for (const Step &step : c.steps) {
            if (step.rows == 0) {
                ASSERT_TRUE(failOnce());
                log.clear(step.k);
                storeReference();
                unbounded.clear(step.k);
                continue;
            }
            for (int r = 0; r < step.rows; ++r, ++i) {
                queue(step.k);
                rows.append({step.k, "Entrada", QStringLiteral("evento %1").arg(i), "10.0.0.1", 5000, "00001",
                             "Portaria", kFirstEvent.addSecs(i)});
            }
        }
        storeReference();
        EXPECT_LE(log.pendingRows(), 3 * EventLog::maxRows + settings().batchLimit);
        ASSERT_TRUE(failOnce());
        unlock();
        ASSERT_TRUE(log.flush(60s));
        const EventLog::Unstored left = log.stopBackgroundWriter();
        EXPECT_EQ(left.rows, c.letGo);
        EXPECT_EQ(left.clears, 0);

        for (int k = 1; k <= EventLog::tableCount; ++k) {
            const QList<EventRow> got = log.rows(k);
            const QList<EventRow> want = unbounded.rows(k);
            ASSERT_EQ(got.size(), want.size()) << "table " << k;
            for (int r = 0; r < got.size(); ++r) {
                ASSERT_EQ(got[r].Sequencial, want[r].Sequencial) << "table " << k << " row " << r;
                ASSERT_EQ(got[r].Status, want[r].Status) << "table " << k << " row " << r;
                ASSERT_EQ(QDateTime(got[r].Data, got[r].Hora), QDateTime(want[r].Data, want[r].Hora));
            }
        }
    }
}

// Stopping never waits out another program's lock: an attempt in progress
// is cut short, however long the writer would wait for the lock.
TEST_F(BackgroundWriterTest, StoppingCutsAnAttemptShort)
{
    auto s = settings();
    s.busyTimeoutMs = 10 * 60 * 1000;
    s.stopWait = 200ms;
    lock();
    log.startBackgroundWriter(s);
    queueRows(3, {1});
    QElapsedTimer clock;
    clock.start();
    const EventLog::Unstored left = log.stopBackgroundWriter();
    EXPECT_LT(clock.elapsed(), 60000);
    EXPECT_EQ(left.rows, 3);
    unlock();
}

// What the exit tells the operator and the log about entries given up.
TEST(EventLogUnstored, TextCountsRowsAndClears)
{
    const struct {
        EventLog::Unstored left;
        const char *text;
    } cases[] = {
        {{1, 0}, "1 evento não pôde ser gravado no banco de dados."},
        {{3, 0}, "3 eventos não puderam ser gravados no banco de dados."},
        {{0, 1}, "1 exclusão de registros de eventos não foi feita."},
        {{2, 2}, "2 eventos não puderam ser gravados no banco de dados. "
                 "2 exclusões de registros de eventos não foram feitas."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.left.text(), QString::fromUtf8(c.text)) << c.text;
}

// ------------------------------------------------------------------ a table that refuses its rows

namespace {

const char *kRefuseInserts =
    "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(ABORT, 'refused'); END";
const char *kRefuseDeletes =
    "CREATE TRIGGER refuseDelete BEFORE DELETE ON Vek_EquiMov1 BEGIN SELECT RAISE(ABORT, 'refused'); END";

} // namespace

// One table that refuses its rows holds back only its own: the other
// tables' rows are stored meanwhile, the refused ones wait (at most the
// table's 1000, numbered as if the older ones had been stored) and are
// stored once the table accepts them; the operator is told which device's
// log cannot be written, and the exit gives up only what that table holds.
TEST_F(BackgroundWriterTest, ATableThatRefusesRowsHoldsBackOnlyItsOwn)
{
    auto s = settings();
    s.batchLimit = 7; // the refused rows are spread over many batches
    s.stopWait = 200ms;
    fill(4, EventLog::maxRows);
    run(kRefuseInserts);
    log.startBackgroundWriter(s);
    queueRows(60, {1, 2, 3, 4, 5});
    ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 12; }));
    ASSERT_EQ(states.size(), 1);
    EXPECT_EQ(states[0].kind, EventStoreState::Kind::Waiting);
    EXPECT_TRUE(states[0].cause.contains(QStringLiteral("dispositivo 01"))) << states[0].cause.toStdString();
    EXPECT_TRUE(states[0].cause.contains(QStringLiteral("erro no banco de dados"))) << states[0].cause.toStdString();
    for (int k = 2; k <= 5; ++k) {
        EXPECT_FALSE(log.hasPendingRows(k)) << k;
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Vek_EquiMov%1").arg(k)).toInt(), k == 4 ? 1000 : 12) << k;
    }
    EXPECT_TRUE(log.hasPendingRows(1));
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), 0);
    // Reading a healthy table does not wait for the refusing one; reading
    // the refusing one does not wait for its next try either.
    EXPECT_EQ(log.count(2), 12);
    EXPECT_EQ(log.count(1), 0);

    // More rows than the table keeps: the queue holds its last 1000.
    queueRows(1100, {1});
    queueRows(10, {2, 3});
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(2) && !log.hasPendingRows(3); }));
    EXPECT_EQ(log.pendingRows(), EventLog::maxRows);
    QCoreApplication::processEvents();
    EXPECT_EQ(states.size(), 1) << "told again while the same table refuses";

    runInWriter({"DROP TRIGGER refuse"});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 2; }));
    EXPECT_EQ(states[1].kind, EventStoreState::Kind::Stored);
    EXPECT_EQ(states[1].unstored, 112) << "the rows the queue let go were told as waiting, and not stored";
    EXPECT_EQ(log.pendingRows(), 0);
    expectStoredInQueueOrder({{4, EventLog::maxRows}});

    // At the exit, the rows the table still refuses are given up, counted
    // with the 112 the queue let go before.
    run(kRefuseInserts);
    queueRows(20, {1, 2, 3, 4, 5});
    ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 4; }));
    const EventLog::Unstored left = log.stopBackgroundWriter();
    EXPECT_EQ(left.rows, 4 + 112);
    EXPECT_EQ(left.clears, 0);
    for (int k : {2, 3, 5})
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Vek_EquiMov%1").arg(k)).toInt(), k == 5 ? 16 : 21) << k;
}

// A clear or deletion queued behind rows of a table that refuses them
// takes effect in its place: rows before it are moot once it is done, rows
// after it wait for the table; a deletion the table refuses is refused and
// every row stays queued in order. The other table's rows around them are
// stored meanwhile.
TEST_F(BackgroundWriterTest, ClearsAndDeletionsOfARefusingTableKeepTheirPlace)
{
    enum class Action { Clear, Remove };
    struct Case {
        const char *name;
        const char *refusal; // of inserts into table 1
        Action action;
        bool refuseDeletes;
        int waiting;           // rows of table 1 waiting while it refuses
        int oldRowsThen;       // rows of table 1 on disk meanwhile
        QList<int> stored;     // rows of table 1 (as queued) at the end
        int firstSequencial;   // of the first of them
        bool deviceRemains;
    };
    const QList<Case> cases{
        {"clear", kRefuseInserts, Action::Clear, false, 3, 0, {6, 8, 10}, 1, true},
        {"deletion", kRefuseInserts, Action::Remove, false, 3, 0, {6, 8, 10}, 1, false},
        {"deletion the table refuses", kRefuseInserts, Action::Remove, true, 6, 5, {0, 2, 4, 6, 8, 10}, 6, true},
    };
    DeviceTable devices(db);
    QObject window;
    QStringList results;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        DeviceRow device;
        device.Numero = QStringLiteral("01");
        device.Local = QStringLiteral("PORTARIA");
        devices.save(device);
        fill(1, 5);
        run(c.refusal);
        if (c.refuseDeletes)
            run(kRefuseDeletes);
        queued.clear();
        results.clear();
        states.clear();
        clockReadings = 0;
        auto s = settings();
        s.batchLimit = 4;
        log.startBackgroundWriter(s);

        queueRows(6, {1, 2});
        if (c.action == Action::Clear) {
            log.clear(1);
        } else if (c.action == Action::Remove) {
            log.removeDevice(QStringLiteral("01"), &window, [&](const QString &error) { results << error; });
            ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
            EXPECT_EQ(results[0].isEmpty(), !c.refuseDeletes) << results[0].toStdString();
        }
        queueRows(6, {1, 2});
        ASSERT_TRUE(waitUntil([&] {
            return log.pendingRows() == c.waiting && value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt() == 6;
        }));
        // And so it stays while the table is tried again.
        const int attempts = log.failedAttempts();
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= attempts + 2; }));
        EXPECT_EQ(log.pendingRows(), c.waiting);
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), c.oldRowsThen);
        EXPECT_EQ(devices.findByNumero(QStringLiteral("01")).has_value(), c.deviceRemains);

        runInWriter(c.refuseDeletes ? QStringList{"DROP TRIGGER refuse", "DROP TRIGGER refuseDelete"}
                                    : QStringList{"DROP TRIGGER refuse"});
        ASSERT_TRUE(log.flush(60s));
        QStringList statuses, expected;
        QList<int> numbers;
        for (const EventRow &row : log.rows(1))
            if (row.Evento == QStringLiteral("Entrada")) {
                statuses << row.Status;
                numbers << row.Sequencial;
            }
        for (int i : c.stored)
            expected << QStringLiteral("evento %1").arg(i);
        EXPECT_EQ(statuses, expected);
        EXPECT_EQ(numbers, sequence(c.firstSequencial, c.firstSequencial + static_cast<int>(c.stored.size()) - 1));
        EXPECT_EQ(log.count(2), 6);
        EXPECT_EQ(log.stopBackgroundWriter().any(), false);
        QCoreApplication::processEvents();
        ASSERT_FALSE(states.isEmpty());
        EXPECT_EQ(states.last().kind, EventStoreState::Kind::Stored);
        EXPECT_EQ(results.size(), c.action == Action::Remove ? 1 : 0);
    }
}

// When an attempt fails, every deletion still queued is answered, not only
// one in the failed batch: the registration window never waits for the
// database to work again.
TEST_F(BackgroundWriterTest, EveryQueuedDeletionIsAnsweredByTheFirstFailedAttempt)
{
    struct Case {
        const char *name;
        bool locked; // otherwise the commit fails
        QString answer;
    };
    const QList<Case> cases{
        {"locked by another program", true, StorageError::busyText()},
        {"disk error on commit", false,
         QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; verifique o disco e tente novamente.")},
    };
    QObject window;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k : {3, 5})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        QStringList results;
        auto s = settings();
        s.batchLimit = 2;
        s.busyTimeoutMs = 1000;
        if (c.locked) {
            lock();
        } else {
            commitFails = true;
            holdCommit = true; // the first batch waits at its commit while the rest queues
        }
        log.startBackgroundWriter(s);
        queueRows(1, {3});
        if (!c.locked)
            ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        queueRows(4, {3, 5});
        removeDevice03(window, results);
        ASSERT_EQ(log.failedAttempts(), 0) << "the deletion must be queued behind two batches";
        if (!c.locked)
            release.set_value();
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(results, QStringList{c.answer});

        if (c.locked)
            unlock();
        commitFails = false;
        ASSERT_TRUE(log.flush(60s));
        EXPECT_EQ(log.count(3), 3);
        EXPECT_EQ(log.stopBackgroundWriter().any(), false);
        EXPECT_EQ(results.size(), 1);
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
}

// While the writer cannot store, nothing waits for it: a wait "until
// failing" ends with the failed attempt (the window goes on with what is
// stored), whether the batch failed whole or only a table that refuses its
// rows still has entries, and a deletion is refused at once rather than at
// the next failed attempt. A deletion of a healthy device is not refused
// because another table refuses its rows.
TEST_F(BackgroundWriterTest, NothingWaitsForAWriterThatCannotStore)
{
    struct Case {
        const char *name;
        bool refusingTable; // otherwise every commit fails
    };
    QObject window;
    for (const Case &c : {Case{"the commit fails", false}, Case{"table 1 refuses its rows", true}}) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        if (c.refusingTable) {
            run(kRefuseInserts);
        } else {
            commitFails = true;
            holdAtCommit = 2; // the writer's second attempt waits at its commit
        }
        {
            EventWriter writer(Database::defaultPath(), settings(), nullptr, {});
            for (int i = 0; i < 4; ++i)
                writer.pushRow({i % 2 + 1, "Entrada", QStringLiteral("evento %1").arg(i), "h", 1, "1", "a", kFirstEvent});
            auto waited = std::async(std::launch::async, [&] { return writer.flush(10min, true); });
            const bool ended = waitUntil([&] { return waited.wait_for(0s) == std::future_status::ready; });
            EXPECT_TRUE(ended) << "the wait went on after the attempt failed";
            EXPECT_GE(writer.failedAttempts(), 1);
            EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt(), c.refusingTable ? 2 : 0);

            QStringList results;
            writer.pushRemove(QStringLiteral("02"), 2, &window, [&](const QString &error) { results << error; });
            if (c.refusingTable) {
                ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
                EXPECT_EQ(results[0], QString());
            } else {
                QCoreApplication::processEvents();
                EXPECT_EQ(results, QStringList{QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; "
                                                              "verifique o disco e tente novamente.")});
            }

            commitFails = false;
            if (c.refusingTable)
                run("DROP TRIGGER refuse");
            else
                release.set_value();
            EXPECT_TRUE(writer.flush(60s, false));
            if (ended)
                EXPECT_FALSE(waited.get());
            EXPECT_FALSE(writer.finish().any());
        }
        // (No device 02 was registered: its deletion leaves the table.)
        for (int k : {1, 2})
            EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Vek_EquiMov%1").arg(k)).toInt(), 2) << k;
        holdAtCommit = -1;
        holding = false;
        release = {};
        gate = release.get_future().share();
        commits.clear();
    }
}

// What the exit gives up is every row that never reached its table: those
// left in the queue, those its bound let go and those a clear queued after
// them made moot while the clear is not done, and the clears not done.
TEST_F(BackgroundWriterTest, TheExitCountsWhatItGivesUp)
{
    auto s = settings();
    s.stopWait = 100ms;
    lock();
    log.startBackgroundWriter(s);
    queueRows(2, {3});
    log.clear(3);
    queueRows(3, {3});
    log.clear(4);
    queueRows(1, {5});
    // A failed batch goes back among the rows that may be dropped: the
    // queue keeps the table's last 1000 rows however many attempts failed.
    queueRows(1100, {6});
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 2; }));
    queueRows(100, {6});
    EXPECT_EQ(log.pendingRows(), 4 + EventLog::maxRows);
    const EventLog::Unstored left = log.stopBackgroundWriter();
    EXPECT_EQ(left.rows, 2 + 4 + 1200);
    EXPECT_EQ(left.clears, 2);
    unlock();
}

// The rows a clear made moot are not stored: when the clear is done they
// are gone with the rows it deleted, and when it never is (its table refuses
// the delete) the exit counts them, as the table keeps its old rows.
TEST_F(BackgroundWriterTest, TheExitCountsTheRowsOfAClearNeverDone)
{
    fill(1, 3);
    run(kRefuseDeletes);
    holdCommit = true; // the first batch waits at its commit while the rest queues
    log.startBackgroundWriter(settings());
    queueRows(1, {1});
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(4, {1});
    log.clear(1);
    queueRows(2, {2});
    log.clear(2);
    release.set_value();
    ASSERT_TRUE(log.waitForTable(2, 60s));
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
    EXPECT_EQ(log.pendingRows(), 0);

    const EventLog::Unstored left = log.stopBackgroundWriter(0ms);
    EXPECT_EQ(left.rows, 4);
    EXPECT_EQ(left.clears, 1);
    EXPECT_EQ(left.text(), QStringLiteral("4 eventos não puderam ser gravados no banco de dados. 1 exclusão de "
                                          "registros de eventos não foi feita."));
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), 4);
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt(), 0);
}

// A table that accepts its rows but refuses the deletion of its rows: the
// rows queued after a clear it refuses wait for that clear, and are stored
// after it once it is done, so the clear never deletes them.
TEST_F(BackgroundWriterTest, RowsBehindARefusedClearWaitForIt)
{
    fill(1, 3);
    run(kRefuseDeletes);
    log.startBackgroundWriter(settings());
    log.clear(1);
    queueRows(3, {1, 2});
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(2) && log.failedAttempts() >= 2; }));
    EXPECT_EQ(log.pendingRows(), 2);
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), 3) << "stored before the clear";

    runInWriter({"DROP TRIGGER refuseDelete"});
    ASSERT_TRUE(log.flush(60s));
    expectStoredInQueueOrder();
    EXPECT_FALSE(log.stopBackgroundWriter().any());
}

// A device deleted while its table refuses its rows, none of them left to
// wait (its clear made them moot): the table no longer refuses, and the
// operator is told the wait is over.
TEST_F(BackgroundWriterTest, ADeletedDevicesTableNoLongerRefuses)
{
    registerDevice03();
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov3 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto s = settings();
    s.firstPause = s.longestPause = 10min; // the table is tried only when told to
    log.startBackgroundWriter(s);
    queueRows(2, {3});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    log.clear(3);
    ASSERT_TRUE(log.waitForTable(3, 60s));
    QObject window;
    QStringList results;
    removeDevice03(window, results);
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], QString());
    deliverReports();
    ASSERT_EQ(states.size(), 2) << "the deleted device's table still refuses";
    EXPECT_EQ(states[1].kind, EventStoreState::Kind::Stored);
    EXPECT_EQ(states[1].removed, EventCommit::bit(3));
    EXPECT_FALSE(log.stopBackgroundWriter().any());
}

// A failure while the backlog is being stored starts the count again: the
// operator is told "stored" only once the rows queued during the new
// failure are in too.
TEST_F(BackgroundWriterTest, AFailureDuringRecoveryWaitsForTheRowsQueuedSince)
{
    auto s = settings();
    s.batchLimit = 1;
    lock();
    log.startBackgroundWriter(s);
    queueRows(3, {2});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    holdAtCommit = 2;      // the second row waits at its commit, which then fails
    holdAgainAtCommit = 5; // the row queued meanwhile waits at its commit
    unlock();
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    failingCommits = 1;
    queueRows(1, {2});
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return holdingAgain.load(); }));
    deliverReports();
    ASSERT_EQ(states.size(), 2) << "told \"stored\" before the last row was stored";
    EXPECT_EQ(states[1].kind, EventStoreState::Kind::Waiting);
    EXPECT_EQ(states[1].cause, kDiskError);
    releaseAgain.set_value();
    ASSERT_TRUE(waitUntil([&] { return states.size() == 3; }));
    EXPECT_EQ(states[2].kind, EventStoreState::Kind::Stored);
    EXPECT_EQ(log.pendingRows(), 0);
    expectStoredInQueueOrder();
}

// The viewer's clear and the registration window's deletion of a device
// whose table refuses its rows do not wait for the table's next try: the
// table is tried again at once, however many of its rows wait before them.
TEST_F(BackgroundWriterTest, AClearOrDeletionOfARefusingTableIsTriedAtOnce)
{
    enum class Action { Clear, Remove };
    DeviceTable devices(db);
    QObject window;
    for (Action action : {Action::Clear, Action::Remove}) {
        SCOPED_TRACE(action == Action::Clear ? "clear" : "deletion");
        run("DELETE FROM Vek_EquiMov1");
        DeviceRow device;
        device.Numero = QStringLiteral("01");
        device.Local = QStringLiteral("PORTARIA");
        devices.save(device);
        fill(1, 5);
        run(kRefuseInserts);
        QCoreApplication::processEvents(); // the reports of the case before
        states.clear();
        auto s = settings();
        s.firstPause = s.longestPause = 10min; // the table's next try is far away
        s.batchLimit = 2;                      // more rows wait than a batch holds
        log.startBackgroundWriter(s);
        queueRows(5, {1});
        ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));

        QStringList results;
        if (action == Action::Clear)
            log.clear(1);
        else
            log.removeDevice(QStringLiteral("01"), &window, [&](const QString &error) { results << error; });
        EXPECT_TRUE(waitUntil([&] { return value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt() == 0; }));
        if (action == Action::Remove) {
            EXPECT_TRUE(waitUntil([&] { return results.size() == 1; }));
            EXPECT_EQ(results, QStringList{QString()});
            EXPECT_FALSE(devices.findByNumero(QStringLiteral("01")).has_value());
        }
        EXPECT_FALSE(log.stopBackgroundWriter(0ms).any());
        run("DROP TRIGGER refuse");
    }
}

// Which database results fail the whole batch (nothing of it stored, every
// table waits) and which are one table's refusal (only its entries wait).
TEST(EventWriterFailures, WhichResultsFailTheWholeBatch)
{
    const struct {
        const char *name;
        int code;
        bool oneTable;
    } cases[] = {
        {"not from SQLite", 0, false},
        {"busy", 5, false},
        {"busy, snapshot", 517, false},
        {"locked", 6, false},
        {"read-only", 8, false},
        {"read-only, cannot lock", 264, false},
        {"disk I/O error", 10, false},
        {"disk I/O error on write", 778, false},
        {"disk I/O error on fsync", 1034, false},
        {"disk full", 13, false},
        {"cannot open", 14, false},
        {"cannot open, no folder", 1038, false},
        {"not a database", 26, false},
        {"permission", 3, false},
        {"out of memory", 7, false},
        {"interrupted", 9, false},
        {"error (a missing table, RAISE)", 1, true},
        {"constraint", 19, true},
        {"constraint of a trigger", 1811, true},
        {"check constraint", 275, true},
        {"damaged page", 11, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sqlite::failsOneTable(c.code), c.oneTable) << c.name;
}

// However table 1 refuses its rows (ending the statement, or the whole
// transaction), the other tables' rows are stored meanwhile and only table
// 1's wait; once it accepts them they are stored in queue order.
TEST_F(BackgroundWriterTest, ATableRefusingInAnyWayHoldsBackOnlyItsOwn)
{
    const QString schema = value("SELECT sql FROM sqlite_master WHERE name = 'Vek_EquiMov1'").toString();
    ASSERT_TRUE(schema.contains(QLatin1Char('(')));
    const auto trigger = [this](const char *raise) {
        return std::pair<std::function<void()>, std::function<void()>>{
            [this, raise] {
                run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(%1, "
                                   "'refused'); END")
                        .arg(QLatin1String(raise)));
            },
            [this] { run("DROP TRIGGER refuse"); }};
    };
    struct Case {
        const char *name;
        std::pair<std::function<void()>, std::function<void()>> refusal; // begin, end
    };
    const QList<Case> cases{
        {"a trigger ending the statement", trigger("ABORT")},
        {"a trigger ending the statement, changes kept", trigger("FAIL")},
        {"a trigger ending the transaction", trigger("ROLLBACK")},
        {"a constraint ON CONFLICT ROLLBACK",
         {[&] {
              run("DROP TABLE Vek_EquiMov1");
              // A column never written, whose missing value ends the transaction.
              const qsizetype open = schema.indexOf(QLatin1Char('(')) + 1;
              run(schema.left(open) + QStringLiteral("Refusal INTEGER NOT NULL ON CONFLICT ROLLBACK, ") + schema.mid(open));
          },
          [&] {
              run("DROP TABLE Vek_EquiMov1");
              run(schema);
          }}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2, 3})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        queued.clear();
        states.clear();
        clockReadings = 0;
        c.refusal.first();
        auto s = settings();
        s.batchLimit = 5;
        log.startBackgroundWriter(s);
        queueRows(30, {1, 2, 3});
        ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 10 && !log.hasPendingRows(2) && !log.hasPendingRows(3); }));
        const int attempts = log.failedAttempts();
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= attempts + 2; }));
        EXPECT_EQ(log.pendingRows(), 10);
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), 0);
        deliverReports();
        ASSERT_EQ(states.size(), 1);
        EXPECT_TRUE(states[0].cause.contains(QStringLiteral("dispositivo 01"))) << states[0].cause.toStdString();

        c.refusal.second();
        ASSERT_TRUE(log.flush(60s));
        expectStoredInQueueOrder();
        EXPECT_FALSE(log.stopBackgroundWriter().any());
        QCoreApplication::processEvents();
        EXPECT_EQ(states.last().kind, EventStoreState::Kind::Stored);
    }
}

// Another program drops table 1 while the program runs. The writer's
// connection, opened for its first attempt or anew after a failure other than
// a lock, asks only for a database: table 1 refuses its own rows, and the
// operator is told that its table is missing, while every other table's rows
// are stored. Once the table is back its rows are stored in queue order.
TEST_F(BackgroundWriterTest, ATableDroppedByAnotherProgramHoldsBackOnlyItsOwnOnAConnectionOpenedAnew)
{
    const QString schema = value("SELECT sql FROM sqlite_master WHERE name = 'Vek_EquiMov1'").toString();
    ASSERT_FALSE(schema.isEmpty());
    struct Case {
        const char *name;
        bool beforeFirstAttempt; // otherwise a failed commit has the connection opened anew
    };
    for (const Case c : {Case{"gone before the writer's first attempt", true},
                         Case{"gone while the writer runs, then a failed commit", false}}) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2, 3})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        queued.clear();
        states.clear();
        clockReadings = 0;
        if (c.beforeFirstAttempt)
            run("DROP TABLE Vek_EquiMov1");
        log.startBackgroundWriter(settings());
        if (!c.beforeFirstAttempt) {
            queue(2);
            ASSERT_TRUE(log.flush(60s)); // the writer's connection is open
            run("DROP TABLE Vek_EquiMov1");
            failingCommits = 1;
        }
        queueRows(30, {1, 2, 3});
        ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 10 && !log.hasPendingRows(2) && !log.hasPendingRows(3); }));
        deliverReports();
        ASSERT_FALSE(states.isEmpty());
        EXPECT_EQ(states.last().kind, EventStoreState::Kind::Waiting);
        EXPECT_EQ(states.last().cause,
                  QStringLiteral("o registro de eventos do dispositivo 01 não pode ser gravado: tabela Vek_EquiMov1 "
                                 "não encontrada no banco de dados %1; os eventos dos outros dispositivos continuam "
                                 "sendo gravados")
                      .arg(Database::defaultPath()));

        run(schema);
        ASSERT_TRUE(log.flush(60s));
        expectStoredInQueueOrder();
        EXPECT_FALSE(log.stopBackgroundWriter().any());
        QCoreApplication::processEvents();
        EXPECT_EQ(states.last().kind, EventStoreState::Kind::Stored);
    }
}

namespace {

// The warnings and information lines logged while it lives.
class LogLines
{
public:
    LogLines()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtWarningMsg || type == QtInfoMsg) {
                std::lock_guard lock(s_mutex);
                s_lines << text;
            }
        });
    }
    ~LogLines() { qInstallMessageHandler(m_previous); }
    QStringList containing(const QString &part) const
    {
        std::lock_guard lock(s_mutex);
        return s_lines.filter(part);
    }

private:
    static inline std::mutex s_mutex;
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

// A table that refuses some of its rows (here its "Saida" rows) and accepts
// those after them: each refused row is given up at once, as writing it
// alone would have been refused; the rows after it are stored in order,
// numbered on as if it had never been queued; the log and the operator are
// told so once for the table and cause (nothing waited: no "stored"
// follows), and the exit counts the rows given up.
TEST_F(BackgroundWriterTest, ARowItsTableRefusesIsGivenUpWhenTheRowsAfterItAreAccepted)
{
    for (const char *raise : {"ABORT", "ROLLBACK"}) {
        SCOPED_TRACE(raise);
        for (int k : {1, 2, 3})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        fill(1, 2);
        run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' "
                           "BEGIN SELECT RAISE(%1, 'refused'); END")
                .arg(QLatin1String(raise)));
        states.clear();
        LogLines logged;
        auto s = settings();
        s.batchLimit = 4; // refused rows at the end of a batch, and at its start
        holdCommit = true;
        log.startBackgroundWriter(s);
        log.GravaMov(3, "Entrada", "antes", "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        // Rows 0, 3, 4, 8, 9 and 13 are "Saida".
        const QSet<int> saida{0, 3, 4, 8, 9, 13};
        for (int i = 0; i < 15; ++i) {
            log.GravaMov(1, saida.contains(i) ? "Saida" : "Entrada", QStringLiteral("evento %1").arg(i), "h", 1, "1", "a");
            log.GravaMov(2, "Entrada", QStringLiteral("evento %1").arg(i), "h", 1, "1", "a");
        }
        release.set_value();
        ASSERT_TRUE(log.flush(60s));

        QStringList statuses, expected;
        QList<int> numbers;
        for (const EventRow &row : log.rows(1)) {
            statuses << row.Status;
            numbers << row.Sequencial;
        }
        expected << QString() << QString();
        for (int i = 0; i < 15; ++i)
            if (!saida.contains(i))
                expected << QStringLiteral("evento %1").arg(i);
        EXPECT_EQ(statuses, expected);
        EXPECT_EQ(numbers, sequence(1, static_cast<int>(expected.size())));
        EXPECT_EQ(log.count(2), 15);
        EXPECT_EQ(log.pendingRows(), 0);
        EXPECT_EQ(logged.containing(QStringLiteral("Vek_EquiMov1 recusado")).size(), 1);
        const EventLog::Unstored left = log.stopBackgroundWriter();
        EXPECT_EQ(left.rows, static_cast<int>(saida.size()));
        QCoreApplication::processEvents();
        ASSERT_EQ(states.size(), 1);
        EXPECT_EQ(states[0].kind, EventStoreState::Kind::GivenUp);
        EXPECT_EQ(states[0].k, 1);
        EXPECT_EQ(states[0].cause, QStringLiteral("erro no banco de dados"));
        EXPECT_FALSE(states[0].ended);
        run("DROP TRIGGER refuse");
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
}

namespace {

// Statements the event writer ran on each table, rolled back or not: a
// trigger of the table calls counted(k) on the writer's connection.
std::array<std::atomic<int>, EventLog::tableCount + 1> g_executions;

void countExecution(sqlite3_context *context, int, sqlite3_value **arguments)
{
    const int k = sqlite3_value_int(arguments[0]);
    if (k >= 0 && k <= EventLog::tableCount)
        ++g_executions[static_cast<std::size_t>(k)];
    sqlite3_result_null(context);
}

} // namespace

// Tables whose refusals end the whole transaction (a trigger's
// RAISE(ROLLBACK)) refuse their "Saida" rows beside healthy tables, batch
// after batch. Once such a table's refusal ended a transaction it is written
// apart, in a transaction of its own: the healthy tables' rows are written
// about once each, not again at every batch in which such a table is found
// refusing. Every row the tables accept is stored in order, numbered on, once
// (also when a commit of the refusing tables fails after the healthy ones'
// was made); the refused rows are given up.
TEST_F(BackgroundWriterTest, RefusalsThatEndTheTransactionCostTheOtherTablesNothing)
{
    for (auto &count : g_executions)
        count = 0;
    const QList<int> ending{1, 2, 3}, healthy{4, 5};
    for (int k : ending)
        run(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT counted(%1); "
                           "SELECT RAISE(ROLLBACK, 'refused') WHERE NEW.Evento = 'Saida'; END")
                .arg(k));
    for (int k : healthy)
        run(QStringLiteral("CREATE TRIGGER counting%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT counted(%1); END")
                .arg(k));
    auto s = settings();
    s.open = [this, open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
        open(database, file, options);
        const QVariant handle = database.connection().driver()->handle();
        ASSERT_STREQ(handle.typeName(), "sqlite3*");
        sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
        ASSERT_EQ(sqlite3_create_function(connection, "counted", 1, SQLITE_UTF8, nullptr, countExecution, nullptr,
                                          nullptr),
                  SQLITE_OK);
    };
    // The commit of the refusing tables' transaction in the second batch
    // fails: the healthy rows committed before it stay, the rest is tried
    // again, and no row is stored twice.
    s.beforeCommit = [this, before = s.beforeCommit](int entries) {
        before(entries);
        if (commits.size() == 5)
            throw StorageError(QStringLiteral("Erro no banco de dados: disk I/O error"), 10);
    };
    const int rounds = 10;
    s.batchLimit = 13; // a batch for each round: 4 healthy rows, then 3 rows of each refusing table
    holdCommit = true;
    log.startBackgroundWriter(s);
    log.GravaMov(6, "Entrada", "antes", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    QMap<int, QStringList> expected;
    int n = 0;
    const auto gravaMov = [&](int k, const char *evento) {
        const QString status = QStringLiteral("evento %1").arg(n++);
        log.GravaMov(k, evento, status, "h", 1, "1", "a");
        if (qstrcmp(evento, "Saida") != 0)
            expected[k] << status;
    };
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 4; ++i)
            gravaMov(healthy[i % 2], "Entrada");
        for (int k : ending)
            for (const char *evento : {"Entrada", "Saida", "Entrada"})
                gravaMov(k, evento);
    }
    release.set_value();
    ASSERT_TRUE(log.flush(60s));

    for (int k : ending + healthy) {
        QStringList statuses;
        QList<int> numbers;
        for (const EventRow &row : log.rows(k)) {
            statuses << row.Status;
            numbers << row.Sequencial;
        }
        EXPECT_EQ(statuses, expected[k]) << "table " << k;
        EXPECT_EQ(numbers, sequence(1, static_cast<int>(expected[k].size()))) << "table " << k;
    }
    EXPECT_EQ(log.pendingRows(), 0);
    const int healthyRows = 4 * rounds;
    EXPECT_LT(g_executions[4] + g_executions[5], 2 * healthyRows) << "the healthy rows were written again";
    EXPECT_GE(log.failedAttempts(), 1);
    EXPECT_EQ(log.stopBackgroundWriter().rows, static_cast<int>(ending.size()) * rounds);
}

// A table refuses a run of rows longer than a batch holds, then accepts the
// row after them: the accepted row is reached however long the run against
// the batch limit, it is stored, and the refused rows are given up.
TEST_F(BackgroundWriterTest, ARunOfRefusedRowsLongerThanABatchIsGivenUpOnceARowIsAccepted)
{
    struct Case {
        const char *raise;
        int batchLimit;
        int refused;
    };
    for (const Case c : {Case{"ABORT", 3, 8}, Case{"ROLLBACK", 3, 8}, Case{"ABORT", 200, 201}}) {
        SCOPED_TRACE(testing::Message() << c.raise << ", " << c.refused << " refused, batches of " << c.batchLimit);
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' "
                           "BEGIN SELECT RAISE(%1, 'refused'); END")
                .arg(QLatin1String(c.raise)));
        auto s = settings();
        s.batchLimit = c.batchLimit;
        holdCommit = true;
        log.startBackgroundWriter(s);
        log.GravaMov(2, "Entrada", "antes", "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        for (int i = 0; i < c.refused; ++i)
            log.GravaMov(1, "Saida", QStringLiteral("recusado %1").arg(i), "h", 1, "1", "a");
        for (int i = 0; i < 2; ++i) {
            log.GravaMov(1, "Entrada", QStringLiteral("aceito %1").arg(i), "h", 1, "1", "a");
            log.GravaMov(2, "Entrada", QStringLiteral("aceito %1").arg(i), "h", 1, "1", "a");
        }
        release.set_value();
        ASSERT_TRUE(log.flush(60s)) << "the accepted rows were never tried";
        QStringList statuses;
        QList<int> numbers;
        for (const EventRow &row : log.rows(1)) {
            statuses << row.Status;
            numbers << row.Sequencial;
        }
        EXPECT_EQ(statuses, (QStringList{"aceito 0", "aceito 1"}));
        EXPECT_EQ(numbers, (QList<int>{1, 2}));
        EXPECT_EQ(log.count(2), 3);
        EXPECT_EQ(log.stopBackgroundWriter().rows, c.refused);
        run("DROP TRIGGER refuse");
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
}

namespace {

const char *kRefuseSaida = "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END";

} // namespace

// One device's table refuses its "Saida" rows while input and output change
// in turn: a "Saida" row alone in its try waits (the operator is told once),
// and is given up when the next row is accepted. The operator is told that
// rows are given up, with the device and the cause, once for the table and
// cause, together with the end of the wait; not again at every row the table
// refuses, and "stored" is never said of them. The exit counts them.
TEST_F(BackgroundWriterTest, RowsGivenUpAreToldOnceWhileTheirTableGoesOnRefusing)
{
    run(kRefuseSaida);
    LogLines logged;
    log.startBackgroundWriter(settings());
    const int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const int attempts = log.failedAttempts();
        log.GravaMov(1, "Saida", QStringLiteral("saida %1").arg(round), "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; })) << "the row did not wait";
        log.GravaMov(1, "Entrada", QStringLiteral("entrada %1").arg(round), "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
    }
    deliverReports();
    ASSERT_EQ(states.size(), 2);
    EXPECT_EQ(states[0].kind, EventStoreState::Kind::Waiting);
    EXPECT_TRUE(states[0].cause.contains(QStringLiteral("dispositivo 01"))) << states[0].cause.toStdString();
    EXPECT_EQ(states[0].pending, 1);
    EXPECT_EQ(states[1].kind, EventStoreState::Kind::GivenUp);
    EXPECT_EQ(states[1].k, 1);
    EXPECT_EQ(states[1].cause, QStringLiteral("erro no banco de dados"));
    EXPECT_TRUE(states[1].ended);
    EXPECT_EQ(states[1].unstored, 0) << "the row it tells of is counted again";
    EXPECT_EQ(states[1].stored, 1);
    EXPECT_EQ(logged.containing(QStringLiteral("Eventos pendentes gravados")), QStringList());
    EXPECT_EQ(logged.containing(QStringLiteral("Vek_EquiMov1 recusado")).size(), 1);

    QStringList statuses;
    QList<int> numbers;
    for (const EventRow &row : log.rows(1)) {
        statuses << row.Status;
        numbers << row.Sequencial;
    }
    EXPECT_EQ(statuses, (QStringList{"entrada 0", "entrada 1", "entrada 2", "entrada 3", "entrada 4"}));
    EXPECT_EQ(numbers, sequence(1, rounds));
    EXPECT_EQ(log.stopBackgroundWriter().rows, rounds);
}

// Rows that waited and were given up afterwards (their table refuses them
// for a cause already told, and accepts the rows after them): the end of the
// wait does not say every waiting row was stored, but how many were not.
TEST_F(BackgroundWriterTest, StoredIsNotSaidOfWaitingRowsThatWereGivenUp)
{
    run(kRefuseSaida);
    LogLines logged;
    holdCommit = true;
    log.startBackgroundWriter(settings());
    log.GravaMov(3, "Entrada", "antes", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    // In one try: the "Saida" row is given up, and the operator told.
    log.GravaMov(1, "Saida", "saida 0", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", "entrada 0", "h", 1, "1", "a");
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    EXPECT_EQ(states[0].kind, EventStoreState::Kind::GivenUp);
    EXPECT_FALSE(states[0].ended);

    // Under another program's lock, rows of both tables wait.
    lock();
    log.GravaMov(1, "Saida", "saida 1", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", "entrada 1", "h", 1, "1", "a");
    log.GravaMov(2, "Entrada", "entrada 1", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return states.size() == 2; }));
    EXPECT_EQ(states[1].kind, EventStoreState::Kind::Waiting);
    EXPECT_EQ(states[1].cause, kLocked);
    unlock();
    ASSERT_TRUE(waitUntil([&] { return states.size() == 3; }));
    EXPECT_EQ(states[2].kind, EventStoreState::Kind::Stored);
    EXPECT_EQ(states[2].stored, 2);
    EXPECT_EQ(states[2].unstored, 1);
    EXPECT_EQ(logged.containing(QStringLiteral("Eventos pendentes gravados")), QStringList());
    EXPECT_EQ(logged.containing(QStringLiteral("1 evento pendente não pôde ser gravado; os demais foram gravados.")).size(), 1);
    EXPECT_EQ(log.stopBackgroundWriter().rows, 2);
    deliverReports();
    EXPECT_EQ(states.size(), 3);
}

// What the operator is told says what waits (rows, a clear) and what was
// done once the wait is over (rows stored, a log cleared, a device deleted
// with the rows of its that waited), and so does the log.
TEST_F(BackgroundWriterTest, TheNoticesSayWhatWaitsAndWhatWasDone)
{
    struct Case {
        const char *name;
        std::function<void()> wait; // the writer started: makes entries wait, then told
        EventStoreState waiting;    // cause: a part of it
        std::function<void()> release;
        EventStoreState done;
        QStringList logged, notLogged;
    };
    QObject window;
    QStringList results;
    const auto waitingFor = [](const QString &cause, int pending, std::uint32_t clears) {
        EventStoreState state;
        state.cause = cause;
        state.pending = pending;
        state.clears = clears;
        return state;
    };
    const auto doneWith = [](int stored, std::uint32_t cleared, std::uint32_t removed) {
        EventStoreState state;
        state.kind = EventStoreState::Kind::Stored;
        state.stored = stored;
        state.cleared = cleared;
        state.removed = removed;
        return state;
    };
    const QList<Case> cases{
        {"Limpar under another program's lock",
         [&] {
             lock();
             log.clear(1);
         },
         waitingFor(kLocked, 0, EventCommit::bit(1)),
         [&] { unlock(); },
         doneWith(0, EventCommit::bit(1), 0),
         {"A exclusão dos registros de eventos de Vek_EquiMov1 aguarda: ", "Registros de eventos apagados: Vek_EquiMov1."},
         {"Eventos aguardam", "Eventos pendentes gravados"}},
        {"rows and a clear held back by a failing disk",
         [&] {
             holdCommit = true;
             commitFails = true;
             queue(2); // its batch waits in the commit while the rest queues
             ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
             queue(2);
             log.clear(1);
             release.set_value();
         },
         waitingFor(kDiskError, 2, EventCommit::bit(1)),
         [&] { commitFails = false; },
         doneWith(2, EventCommit::bit(1), 0),
         {"Eventos aguardam gravação (2 na fila) e a exclusão dos registros de eventos de Vek_EquiMov1 aguarda: ",
          "Registros de eventos apagados: Vek_EquiMov1. Eventos pendentes gravados."},
         {}},
        {"device deleted while its table refuses its rows",
         [&] {
             run(kRefuseInserts);
             queueRows(1, {1});
         },
         waitingFor(QStringLiteral("dispositivo 01"), 1, 0),
         [&] {
             log.removeDevice(QStringLiteral("01"), &window, [&](const QString &error) { results << error; });
         },
         doneWith(0, 0, EventCommit::bit(1)),
         {"Eventos de Vek_EquiMov1 aguardam gravação (1 na fila): ",
          "Eventos pendentes excluídos com o dispositivo: Vek_EquiMov1."},
         {"Eventos pendentes gravados"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        fill(1, 3);
        DeviceRow device;
        device.Numero = QStringLiteral("01");
        device.Local = QStringLiteral("PORTARIA");
        DeviceTable(db).save(device);
        states.clear();
        results.clear();
        LogLines logged;
        log.startBackgroundWriter(settings());

        c.wait();
        ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
        EXPECT_EQ(states[0].kind, EventStoreState::Kind::Waiting);
        EXPECT_TRUE(states[0].cause.contains(c.waiting.cause)) << states[0].cause.toStdString();
        EXPECT_EQ(states[0].pending, c.waiting.pending);
        EXPECT_EQ(states[0].clears, c.waiting.clears);
        c.release();
        ASSERT_TRUE(waitUntil([&] { return states.size() == 2; }));
        EXPECT_EQ(states[1].kind, EventStoreState::Kind::Stored);
        EXPECT_EQ(states[1].stored, c.done.stored);
        EXPECT_EQ(states[1].unstored, 0);
        EXPECT_EQ(states[1].cleared, c.done.cleared);
        EXPECT_EQ(states[1].removed, c.done.removed);
        for (const QString &line : c.logged)
            EXPECT_EQ(logged.containing(line).size(), 1) << line.toStdString();
        for (const QString &line : c.notLogged)
            EXPECT_EQ(logged.containing(line), QStringList()) << line.toStdString();
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), 0);
        EXPECT_FALSE(log.stopBackgroundWriter().any());
        run("DROP TRIGGER IF EXISTS refuse");
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
    EXPECT_EQ(results, QStringList{QString()});
}

// The queue's bound lets the oldest rows of a table go, and the next row
// carries their count, which raises its Sequencial. When that row is given
// up (its table refuses it and accepts the next), the count passes on to the
// next row stored, and to it alone: the rows after it are numbered on, as if
// every row let go had been stored and no refused row had been queued.
TEST_F(BackgroundWriterTest, AGivenUpRowPassesOnTheCountOfRowsLetGoAheadOfIt)
{
    run(kRefuseSaida);
    lock();
    log.startBackgroundWriter(settings());
    const int letGo = 5;
    const int total = EventLog::maxRows + letGo;
    // Row `letGo`, the oldest the queue keeps, carries the rows let go.
    const QSet<int> saida{letGo, letGo + 3};
    for (int i = 0; i < total; ++i)
        log.GravaMov(1, saida.contains(i) ? "Saida" : "Entrada", QStringLiteral("evento %1").arg(i), "h", 1, "1", "a");
    // A batch that fails goes back under the bound.
    const int attempts = log.failedAttempts();
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; }));
    EXPECT_EQ(log.pendingRows(), EventLog::maxRows);
    unlock();
    ASSERT_TRUE(log.flush(60s));

    QStringList statuses, expected;
    QList<int> numbers;
    for (const EventRow &row : log.rows(1)) {
        statuses << row.Status;
        numbers << row.Sequencial;
    }
    for (int i = letGo + 1; i < total; ++i)
        if (!saida.contains(i))
            expected << QStringLiteral("evento %1").arg(i);
    EXPECT_EQ(statuses, expected);
    ASSERT_FALSE(numbers.isEmpty());
    EXPECT_EQ(numbers.first(), letGo + 1);
    EXPECT_EQ(numbers, sequence(letGo + 1, letGo + static_cast<int>(expected.size())));
    EXPECT_EQ(log.stopBackgroundWriter().rows, letGo + static_cast<int>(saida.size()));
}

// Rows of a batch being written cannot be dropped when a clear of their table
// is queued; once the batch has failed they go back to the queue, and the
// clear makes them moot then. When the clear is done they are gone with the
// rows it deleted; when it never is, the exit counts them with it.
TEST_F(BackgroundWriterTest, RowsAClearMakesMootAfterAFailedBatchAreCountedAtExit)
{
    struct Case {
        const char *name;
        bool clearDone; // otherwise every commit fails until the exit
        int unstoredRows;
        int clearsLeft;
    };
    for (const Case &c : {Case{"the clear is done", true, 0, 0}, Case{"the clear is never done", false, 3 + 2, 1}}) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        fill(1, 4);
        holdCommit = true;
        failingCommits = 1;
        log.startBackgroundWriter(settings());
        queueRows(1, {1}); // its batch waits in the commit, then fails
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        queueRows(2, {1});
        log.clear(1);
        queueRows(2, {2});
        commitFails = !c.clearDone;
        release.set_value();
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
        if (c.clearDone)
            ASSERT_TRUE(log.flush(60s));
        const EventLog::Unstored left = log.stopBackgroundWriter(0ms);
        EXPECT_EQ(left.rows, c.unstoredRows);
        EXPECT_EQ(left.clears, c.clearsLeft);
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), c.clearDone ? 0 : 4);
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt(), c.clearDone ? 2 : 0);
        commitFails = false;
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
}

// A table refusing its rows is tried again on its own pause, not with
// every batch of the healthy tables.
TEST_F(BackgroundWriterTest, ARefusingTableIsTriedOnItsOwnPause)
{
    run(kRefuseInserts);
    auto s = settings();
    s.firstPause = s.longestPause = 10min;
    s.batchLimit = 1; // a batch for each row
    log.startBackgroundWriter(s);
    queueRows(1, {1});
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() == 1; }));
    queueRows(20, {2});
    // The rows are in the table once committed, and leave the queue just
    // after: a read may come between the two.
    ASSERT_TRUE(waitUntil(
        [&] { return value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt() == 20 && !log.hasPendingRows(2); }));
    EXPECT_EQ(log.failedAttempts(), 1);
    EXPECT_EQ(log.pendingRows(), 1);
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 1);
}

// A deletion refused by a failure other than a lock, with nothing else
// queued, leaves nothing to retry: the next deletion, once the database
// works again, is tried at once (not after the writer's pause) and done
// rather than refused with the old cause.
TEST_F(BackgroundWriterTest, ADeletionAfterTheDatabaseRecoveredIsTried)
{
    struct Case {
        const char *name;
        std::atomic<bool> *failing;
        QString answer;
    };
    const QList<Case> cases{
        {"disk error on commit", &commitFails,
         QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; verifique o disco e tente novamente.")},
        {"read-only file", &readOnly, QString()},
    };
    DeviceTable devices(db);
    QObject window;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        registerDevice03();
        QStringList results;
        const auto remove = [&] {
            removeDevice03(window, results);
        };
        *c.failing = true;
        auto s = settings();
        s.firstPause = s.longestPause = 10min;
        log.startBackgroundWriter(s);
        remove();
        ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
        EXPECT_FALSE(results[0].isEmpty());
        if (!c.answer.isEmpty())
            EXPECT_EQ(results[0], c.answer);
        EXPECT_TRUE(devices.findByNumero(QStringLiteral("03")).has_value());

        *c.failing = false;
        remove();
        ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }, 10s)) << "the deletion waited out the pause";
        EXPECT_EQ(results[1], QString());
        EXPECT_FALSE(devices.findByNumero(QStringLiteral("03")).has_value());
        EXPECT_FALSE(log.stopBackgroundWriter().any());
    }
}

// A lone deletion refused while the writer meets another program's lock
// is no failed attempt: the operator is not told that rows wait, and the
// next deletion, once the lock goes, is tried and done.
TEST_F(BackgroundWriterTest, ALoneDeletionRefusedUnderALockLeavesNoFailureBehind)
{
    DeviceTable devices(db);
    registerDevice03();
    QObject window;
    QStringList results;
    const auto remove = [&] {
        removeDevice03(window, results);
    };
    auto s = settings();
    // The deletion is refused at the first slice of the lock wait, well
    // within the attempt's busy wait.
    s.busyTimeoutMs = 2000;
    s.removeWait = 0ms;
    log.startBackgroundWriter(s);
    lock();
    remove();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], StorageError::busyText());
    deliverReports();
    EXPECT_EQ(log.failedAttempts(), 0);
    EXPECT_TRUE(states.isEmpty());
    EXPECT_TRUE(log.waitForWriter(0ms));

    unlock();
    remove();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], QString());
    EXPECT_FALSE(devices.findByNumero(QStringLiteral("03")).has_value());
    deliverReports();
    EXPECT_TRUE(states.isEmpty());
}

// Under another program's lock the log says once that rows wait, not at
// every failed attempt or slice of the lock wait: the operator's text for
// a deletion (which logs the driver's failure) is only worked out for a
// deletion answered with it.
TEST_F(BackgroundWriterTest, ALockIsLoggedOnceWhileRowsWait)
{
    LogLines logged;
    log.startBackgroundWriter(settings());
    lock();
    queueRows(2, {1, 2});
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 4; }));
    EXPECT_EQ(logged.containing(QStringLiteral("Eventos aguardam")).size(), 1);
    EXPECT_EQ(logged.containing(QStringLiteral("Banco de dados (código")), QStringList());
    unlock();
    ASSERT_TRUE(log.flush(60s));
    expectStoredInQueueOrder();
}

// A failure of the whole batch (another program's lock) while a table
// refuses its rows: once it is over the notice names the table's trouble
// again, not the lock that has gone, and a lock that comes back is told
// again.
TEST_F(BackgroundWriterTest, AfterALockTheNoticeNamesTheTableThatStillRefuses)
{
    run(kRefuseInserts);
    log.startBackgroundWriter(settings());
    queueRows(1, {1});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    const QString refused = states[0].cause;
    EXPECT_TRUE(refused.contains(QStringLiteral("dispositivo 01"))) << refused.toStdString();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto told = states.size();
        lock();
        queueRows(1, {3});
        ASSERT_TRUE(waitUntil([&] { return states.size() == told + 1; }));
        EXPECT_TRUE(states.last().cause.contains(kLocked)) << states.last().cause.toStdString();
        unlock();
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(3); }));
        deliverReports();
        ASSERT_EQ(states.size(), told + 2) << "the lock's notice stays";
        EXPECT_EQ(states.last().kind, EventStoreState::Kind::Waiting);
        EXPECT_EQ(states.last().cause, refused);
    }
    EXPECT_TRUE(log.hasPendingRows(1));
}

// While only the cleared table refuses its rows, its clear does not end
// the operator's notice: the table still refuses the rows queued after the
// clear, and "stored" is said once one of its rows is stored. A wait for
// one table's entries is not held up by another table's refusal, and rows
// that wait for their table's retry count as settled.
TEST_F(BackgroundWriterTest, AClearOfTheRefusingTableIsNotToldAsStored)
{
    run(kRefuseInserts);
    auto s = settings();
    s.firstPause = s.longestPause = 10min; // the table is tried only when told to
    log.startBackgroundWriter(s);
    queueRows(3, {1});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    EXPECT_TRUE(log.tableSettled(1)) << "its rows wait for the table's retry";
    EXPECT_FALSE(log.waitForTable(1, 0ms)) << "and are not done";

    queueRows(2, {2});
    log.clear(2);
    EXPECT_TRUE(log.waitForTable(2, 60s));
    EXPECT_FALSE(log.waitForWriter(0ms));

    log.clear(1);
    EXPECT_TRUE(log.waitForTable(1, 60s));
    EXPECT_EQ(log.pendingRows(), 0);
    deliverReports();
    ASSERT_EQ(states.size(), 1) << "told stored while the table still refuses";

    run("DROP TRIGGER refuse");
    queueRows(1, {1});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 2; }));
    EXPECT_EQ(states[1].kind, EventStoreState::Kind::Stored);
    EXPECT_EQ(log.count(1), 1);
}
