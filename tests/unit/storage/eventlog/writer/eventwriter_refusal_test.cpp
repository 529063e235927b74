#include "writer_fixture.h"

using namespace zelto;
using namespace zelto::test;

// A table that refuses its rows, in any way: it holds back only its own,
// its rows are given up only on evidence of the attempt, and what its
// refusals cost the other tables.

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

namespace {

// A refusal that lasts until the writer's connection has seen so many
// rollbacks: it ends between two of the writer's transactions, never inside
// one. refusing() on that connection says whether it still holds.
struct RefusalUntilRollbacks {
    std::atomic<int> rollbacks{0};
    int until = 0;
};

void countRollback(void *refusal)
{
    ++static_cast<RefusalUntilRollbacks *>(refusal)->rollbacks;
}

void stillRefusing(sqlite3_context *context, int, sqlite3_value **)
{
    const auto *refusal = static_cast<const RefusalUntilRollbacks *>(sqlite3_user_data(context));
    sqlite3_result_int(context, refusal->rollbacks < refusal->until ? 1 : 0);
}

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
    deliverReports();
    ASSERT_EQ(toldBesidesOthersStored().size(), 1) << told.join(u'|').toStdString();
    const QString waiting = refusedWaitText(QStringLiteral("do dispositivo 01"), QStringLiteral("refused"));
    EXPECT_EQ(shown(), waiting);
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
    deliverReports();
    EXPECT_TRUE(shown().contains(QStringLiteral("Motivo da recusa da tabela do dispositivo 01: \"refused\".")))
        << "the wait is still told: " << shown().toStdString();
    // (The reason, told of the wait, is not said again of the rows let go.)
    EXPECT_TRUE(shown().contains(QStringLiteral("Dos eventos do dispositivo 01 que aguardavam gravação, os 112 mais "
                                                "antigos foram descartados")))
        << shown().toStdString();

    runInWriter({"DROP TRIGGER refuse"});
    ASSERT_TRUE(waitUntil([&] { return !states.last().waits(); }));
    EXPECT_FALSE(shown().contains(QStringLiteral("aguardam gravação"))) << shown().toStdString();
    EXPECT_TRUE(shown().contains(QStringLiteral("exceto 112 eventos do dispositivo 01 descartados")))
        << "the rows the queue let go were told as waiting, and not stored: " << shown().toStdString();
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
        int waiting;         // rows of table 1 waiting while it refuses
        int oldRowsThen;     // rows of table 1 on disk meanwhile
        QList<int> stored;   // rows of table 1 (as queued) at the end
        int firstSequencial; // of the first of them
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
        told.clear();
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
        ASSERT_TRUE(waitUntil(
            [&] { return log.pendingRows() == c.waiting && value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt() == 6; }));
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
        EXPECT_FALSE(states.last().waits());
        EXPECT_TRUE(storeWords(states.last()).dismissible) << "the end is told";
        EXPECT_EQ(results.size(), c.action == Action::Remove ? 1 : 0);
    }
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
// wait (its clear made them moot): the wait is over with the clear, and
// nothing waits after the deletion.
TEST_F(BackgroundWriterTest, ADeletedDevicesTableNoLongerRefuses)
{
    registerDevice03();
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov3 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto s = settings();
    s.firstPause = s.longestPause = 10min; // the table is tried only when told to
    log.startBackgroundWriter(s);
    queueRows(2, {3});
    ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));
    log.clear(3);
    ASSERT_TRUE(log.waitForTable(3, 60s));
    QObject window;
    QStringList results;
    removeDevice03(window, results);
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], QString());
    deliverReports();
    EXPECT_EQ(told, (QStringList{refusedWaitText(QStringLiteral("do dispositivo 03"), QStringLiteral("refused"), false),
                                 QStringLiteral("O registro de eventos do dispositivo 03 foi apagado.")}));
    EXPECT_FALSE(states.last().waits());
    EXPECT_FALSE(log.stopBackgroundWriter().any());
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
        told.clear();
        auto s = settings();
        s.firstPause = s.longestPause = 10min; // the table's next try is far away
        s.batchLimit = 2;                      // more rows wait than a batch holds
        log.startBackgroundWriter(s);
        queueRows(5, {1});
        ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));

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
              run(schema.left(open) + QStringLiteral("Refusal INTEGER NOT NULL ON CONFLICT ROLLBACK, ")
                  + schema.mid(open));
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
        told.clear();
        clockReadings = 0;
        c.refusal.first();
        auto s = settings();
        s.batchLimit = 5;
        log.startBackgroundWriter(s);
        queueRows(30, {1, 2, 3});
        ASSERT_TRUE(
            waitUntil([&] { return log.pendingRows() == 10 && !log.hasPendingRows(2) && !log.hasPendingRows(3); }));
        const int attempts = log.failedAttempts();
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= attempts + 2; }));
        EXPECT_EQ(log.pendingRows(), 10);
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), 0);
        deliverReports();
        ASSERT_EQ(toldBesidesOthersStored().size(), 1) << told.join(u'|').toStdString();
        EXPECT_TRUE(shown().startsWith(QStringLiteral("Eventos do dispositivo 01 aguardam gravação (")))
            << shown().toStdString();

        c.refusal.second();
        ASSERT_TRUE(log.flush(60s));
        expectStoredInQueueOrder();
        EXPECT_FALSE(log.stopBackgroundWriter().any());
        QCoreApplication::processEvents();
        EXPECT_EQ(shown(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados."));
    }
}

// Another program drops table 1 while the program runs. The writer's
// connection, opened for its first attempt or anew after a failure other than
// a lock, asks only for a database: table 1 refuses its own rows, and the
// operator is told that its table is missing, while every other table's rows
// are stored. The same where the writer had written table 1 on that
// connection before, its statements kept from batch to batch. Once the
// table is back its rows are stored in queue order.
TEST_F(BackgroundWriterTest, ATableDroppedByAnotherProgramHoldsBackOnlyItsOwnOnAConnectionOpenedAnew)
{
    const QString schema = value("SELECT sql FROM sqlite_master WHERE name = 'Vek_EquiMov1'").toString();
    ASSERT_FALSE(schema.isEmpty());
    enum class Gone { BeforeFirstAttempt, ThenAFailedCommit, AfterItsRows };
    struct Case {
        const char *name;
        Gone gone;
    };
    for (const Case c : {Case{"gone before the writer's first attempt", Gone::BeforeFirstAttempt},
                         Case{"gone while the writer runs, then a failed commit", Gone::ThenAFailedCommit},
                         Case{"gone while the writer runs, after rows of its own", Gone::AfterItsRows}}) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2, 3})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        queued.clear();
        states.clear();
        told.clear();
        clockReadings = 0;
        if (c.gone == Gone::BeforeFirstAttempt)
            run("DROP TABLE Vek_EquiMov1");
        log.startBackgroundWriter(settings());
        if (c.gone != Gone::BeforeFirstAttempt) {
            queue(c.gone == Gone::AfterItsRows ? 1 : 2);
            ASSERT_TRUE(log.flush(60s)); // the writer's connection is open
            run("DROP TABLE Vek_EquiMov1");
            if (c.gone == Gone::ThenAFailedCommit)
                failingCommits = 1;
            else { // dropped with its table
                queued.clear();
                clockReadings = 0;
            }
        }
        queueRows(30, {1, 2, 3});
        ASSERT_TRUE(
            waitUntil([&] { return log.pendingRows() == 10 && !log.hasPendingRows(2) && !log.hasPendingRows(3); }));
        deliverReports();
        ASSERT_FALSE(states.isEmpty());
        EXPECT_EQ(shown(), QStringLiteral("Eventos do dispositivo 01 aguardam gravação (tabela não encontrada). "
                                          "Motivo da recusa da tabela do dispositivo 01: tabela Vek_EquiMov1 não "
                                          "encontrada no banco de dados %1. Os eventos dos outros dispositivos "
                                          "continuam sendo gravados.")
                               .arg(Database::defaultPath()));

        run(schema);
        ASSERT_TRUE(log.flush(60s));
        expectStoredInQueueOrder();
        EXPECT_FALSE(log.stopBackgroundWriter().any());
        QCoreApplication::processEvents();
        EXPECT_EQ(shown(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados."));
    }
}

// A table that refuses some of its rows (here its "Saida" rows) and accepts
// those after them: each refused row is given up at once, as writing it
// alone would have been refused; the rows after it are stored in order,
// numbered on as if it had never been queued; the log and the operator are
// told so once for the table and cause, the table told as refusing its
// "Saida" rows with the exit's count, and the exit counts the rows given up.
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
        told.clear();
        LogCapture logged;
        auto s = settings();
        s.batchLimit = 4; // refused rows at the end of a batch, and at its start
        holdCommit = true;
        log.startBackgroundWriter(s);
        log.GravaMov(3, "Entrada", "antes", "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        // Rows 0, 3, 4, 8, 9 and 13 are "Saida".
        const QSet<int> saida{0, 3, 4, 8, 9, 13};
        for (int i = 0; i < 15; ++i) {
            log.GravaMov(1, saida.contains(i) ? "Saida" : "Entrada", QStringLiteral("evento %1").arg(i), "h", 1, "1",
                         "a");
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
        // (Those given up since everything was last stored, and the exit's
        // count of them all.)
        EXPECT_TRUE(shown().contains(QStringLiteral("O banco de dados recusou ")));
        EXPECT_TRUE(shown().contains(QStringLiteral("do dispositivo 01 (motivo: \"refused\")")));
        // (Given up in one record: the table still refuses them.)
        EXPECT_TRUE(shown().startsWith(QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; 6 "
                                                      "eventos do dispositivo 01 descartados.")))
            << shown().toStdString();
        run("DROP TRIGGER refuse");
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
}

// Tables that refuse their "Saida" rows beside healthy tables, batch after
// batch, by a trigger's RAISE(ROLLBACK) (the refusal ends the whole
// transaction) or RAISE(ABORT) (it ends the statement). Once such a table
// refused a row it is written apart (probed in transactions that are rolled
// back before the one that commits, or each row in a savepoint), also in the
// batches after one whose refused rows were all given up: the healthy
// tables' rows are written about once each, not again at every batch in
// which such a table is found refusing. Every row the tables accept is
// stored in order, numbered on, once (also when the commit of a batch of the
// refusing tables fails); the refused rows are given up.
class RefusingTables : public BackgroundWriterTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(RefusingTables, CostTheOtherTablesNothing)
{
    for (auto &count : g_executions)
        count = 0;
    const QList<int> ending{1, 2, 3}, healthy{4, 5};
    for (int k : ending)
        run(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT counted(%1); "
                           "SELECT RAISE(%2, 'refused') WHERE NEW.Evento = 'Saida'; END")
                .arg(k)
                .arg(QLatin1String(GetParam())));
    for (int k : healthy)
        run(QStringLiteral("CREATE TRIGGER counting%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT counted(%1); END")
                .arg(k));
    auto s = settings();
    s.open = [this, open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
        open(database, file, options);
        const QVariant handle = database.connection().driver()->handle();
        ASSERT_STREQ(handle.typeName(), "sqlite3*");
        sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
        ASSERT_EQ(
            sqlite3_create_function(connection, "counted", 1, SQLITE_UTF8, nullptr, countExecution, nullptr, nullptr),
            SQLITE_OK);
    };
    const int rounds = 10;
    // The commit of the last batch, the refusing tables' rows alone, fails:
    // the healthy rows committed before it stay, the batch is tried again,
    // and no row is stored twice.
    s.beforeCommit = [this, before = s.beforeCommit](int entries) {
        before(entries);
        if (commits.size() == 1 + rounds + 1)
            throw StorageError(QStringLiteral("Erro no banco de dados: disk I/O error"), 10);
    };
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
    for (int k : ending)
        for (const char *evento : {"Entrada", "Saida", "Entrada"})
            gravaMov(k, evento);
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
    // Exactly: once, and in the first batch of tables whose refusals end the
    // transaction once more (4 rows), for the one transaction meant to commit
    // that the first of them ended (the tries in memory that find the others
    // go on from the refused row); a refusal that ends only its statement
    // ends no transaction.
    const bool endsTransaction = qstrcmp(GetParam(), "ROLLBACK") == 0;
    EXPECT_EQ(g_executions[4] + g_executions[5], healthyRows + (endsTransaction ? 4 : 0))
        << "the healthy rows were written again";
    EXPECT_GE(log.failedAttempts(), 1);
    EXPECT_GT(commits.size(), 1u + rounds + 1) << "the failed commit was not tried again";
    EXPECT_EQ(log.stopBackgroundWriter().rows, static_cast<int>(ending.size()) * (rounds + 1));
}

INSTANTIATE_TEST_SUITE_P(BackgroundWriterTest, RefusingTables, ::testing::Values("ROLLBACK", "ABORT"),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             return std::string(qstrcmp(param.param, "ROLLBACK") == 0 ? "EndingTheTransaction"
                                                                                      : "EndingTheStatement");
                         });

// Table 1 refuses every row by RAISE(ROLLBACK) until the writer's connection
// has seen N rollbacks, so that each refusal is lifted between two
// transactions of one attempt. A row is given up only on a refusal met in
// the transaction in which a later row of its table is accepted: here none
// is, and every row is stored in order.
TEST_F(BackgroundWriterTest, ARowIsGivenUpOnlyOnARefusalOfTheTransactionThatAcceptsALaterOne)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN refusing() BEGIN "
        "SELECT RAISE(ROLLBACK, 'refused'); END");
    for (const int until : {1, 3}) {
        SCOPED_TRACE(until);
        for (int k : {1, 2, 6})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        queued.clear();
        clockReadings = 0;
        RefusalUntilRollbacks refusal;
        refusal.until = until;
        auto s = settings();
        s.open = [&refusal, open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
            open(database, file, options);
            const QVariant handle = database.connection().driver()->handle();
            ASSERT_STREQ(handle.typeName(), "sqlite3*");
            sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
            ASSERT_EQ(sqlite3_create_function(connection, "refusing", 0, SQLITE_UTF8, &refusal, stillRefusing, nullptr,
                                              nullptr),
                      SQLITE_OK);
            sqlite3_rollback_hook(connection, countRollback, &refusal);
        };
        // The rows come to the writer in one batch: it is held at the commit
        // of a row of table 6 while they are queued.
        holdCommit = true;
        log.startBackgroundWriter(s);
        log.GravaMov(6, "Entrada", "antes", "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        clockReadings = 0; // (the held row is none of ours: tables 1 and 2 are compared)
        queueRows(10, {1});
        queueRows(4, {2});
        release.set_value();
        ASSERT_TRUE(log.flush(60s));
        EXPECT_GE(refusal.rollbacks.load(), until);
        expectStoredInQueueOrder();
        EXPECT_FALSE(log.stopBackgroundWriter().any());
        holding = false;
        release = {};
        gate = release.get_future().share();
        commits.clear();
    }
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
    ASSERT_TRUE(
        waitUntil([&] { return value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt() == 20 && !log.hasPendingRows(2); }));
    EXPECT_EQ(log.failedAttempts(), 1);
    EXPECT_EQ(log.pendingRows(), 1);
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 1);
}

// However large a batch may be, a retry of a table that refuses every row
// tries at most refusedRowsLimit of its rows waiting since its last try:
// what a refusal costs does not grow with the batch.
TEST_F(BackgroundWriterTest, ARetryOfARefusingTableTriesAFewHundredRows)
{
    for (auto &count : g_executions)
        count = 0;
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov5 BEGIN SELECT counted(5); "
        "SELECT RAISE(ABORT, 'refused'); END");
    auto s = settings();
    const EventWriterSettings defaults;
    s.batchLimit = defaults.batchLimit;
    s.refusedRowsLimit = defaults.refusedRowsLimit;
    ASSERT_GT(s.batchLimit, 3 * s.refusedRowsLimit);
    s.open = [this, open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
        open(database, file, options);
        const QVariant handle = database.connection().driver()->handle();
        sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
        ASSERT_EQ(
            sqlite3_create_function(connection, "counted", 1, SQLITE_UTF8, nullptr, countExecution, nullptr, nullptr),
            SQLITE_OK);
    };
    // The inserts tried by the time of each commit (writer's thread): the
    // first is the held row's, the second ends the first try of table 5,
    // the third its retry.
    std::array<std::atomic<int>, 4> triedAt{};
    s.beforeCommit = [&, before = s.beforeCommit](int entries) {
        before(entries);
        if (commits.size() < triedAt.size())
            triedAt[commits.size()] = g_executions[5].load();
    };
    holdCommit = true;
    log.startBackgroundWriter(s);
    queue(6);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(3 * s.refusedRowsLimit, {5});
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 2; }));
    // (The first try has every row tried, to learn whether one is accepted.)
    EXPECT_GE(triedAt[2].load(), 3 * s.refusedRowsLimit);
    const int retry = triedAt[3] - triedAt[2];
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, s.refusedRowsLimit + 1);
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 3 * s.refusedRowsLimit);
}

// Table 1 refuses its "Saida" rows, and an "Entrada" of the same device
// follows a "Saida": however the batches fall (the "Saida" alone in its try
// and waiting, both in one batch, or the "Entrada" queued while the
// "Saida"'s retry is being written), the table's rows reach it in the order
// they were queued or the "Saida" is given up. Once the refusal is gone, it
// is never stored after the "Entrada".
TEST_F(BackgroundWriterTest, ATablesRowsReachItInQueueOrderOrTheEarlierIsGivenUp)
{
    enum class Split { SaidaWaitsAlone, OneBatch, EntradaDuringTheRetry };
    for (const char *raise : {"ABORT", "ROLLBACK"})
        for (const Split split : {Split::SaidaWaitsAlone, Split::OneBatch, Split::EntradaDuringTheRetry}) {
            SCOPED_TRACE(testing::Message() << raise << ", split " << static_cast<int>(split));
            run("DELETE FROM Vek_EquiMov1");
            run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' "
                               "BEGIN SELECT RAISE(%1, 'recusado'); END")
                    .arg(QLatin1String(raise)));
            commits.clear();
            holding = false;
            release = {};
            gate = release.get_future().share();
            holdAtCommit = -1;
            log.startBackgroundWriter(settings());
            log.GravaMov(1, "Entrada", "primeira", "h", 1, "1", "a");
            ASSERT_TRUE(log.flush(60s));
            const int attempts = log.failedAttempts();
            switch (split) {
            case Split::SaidaWaitsAlone:
                log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
                ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; }));
                log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
                break;
            case Split::OneBatch:
                holdCommit = true;
                log.GravaMov(3, "Entrada", "antes", "h", 1, "1", "a");
                ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
                log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
                log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
                release.set_value();
                break;
            case Split::EntradaDuringTheRetry:
                log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
                ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; }));
                holdAtCommit = commitsReached + 1;
                ASSERT_TRUE(waitUntil([&] { return holding.load(); })) << "the table was not tried again";
                log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
                release.set_value();
                break;
            }
            ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
            // (Nothing is queued: the writer holds no lock meanwhile.)
            run("DROP TRIGGER refuse");
            ASSERT_TRUE(log.flush(60s));
            QStringList statuses;
            QList<int> numbers;
            for (const EventRow &row : log.rows(1)) {
                statuses << row.Status;
                numbers << row.Sequencial;
            }
            EXPECT_EQ(statuses, (QStringList{"primeira", "entrada"}));
            EXPECT_EQ(numbers, sequence(1, 2));
            EXPECT_EQ(log.stopBackgroundWriter().rows, 1);
        }
}
