#include "writer_fixture.h"

#include <QRegularExpression>

using namespace zelto;
using namespace zelto::test;

// What the operator and the log are told of the store while rows wait, are
// given up and are stored.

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

// One device's table refuses its "Saida" rows while input and output change
// in turn, whether the refusal ends the statement or the whole transaction: a
// "Saida" row alone in its try waits (the operator is told once), and is
// given up when the next row is accepted. The operator is told that rows are
// given up, with the device and the cause, once for the table and cause; not
// again at every row the table refuses. While the table goes on refusing,
// "stored" is not said: only once a try of the table refuses nothing, with
// one count of the rows given up that agrees with the exit's.
TEST_F(BackgroundWriterTest, RowsGivenUpAreToldOnceWhileTheirTableGoesOnRefusing)
{
    for (const char *raise : {"ABORT", "ROLLBACK"}) {
        SCOPED_TRACE(raise);
        run("DELETE FROM Vek_EquiMov1");
        run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' "
                           "BEGIN SELECT RAISE(%1, 'refused'); END")
                .arg(QLatin1String(raise)));
        states.clear();
        LogCapture logged;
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
        EXPECT_EQ(states[1].cause, QStringLiteral("erro no banco de dados: refused"));
        EXPECT_FALSE(states[1].ended) << "stored told while the table goes on refusing";
        EXPECT_EQ(logged.containing(QStringLiteral("Eventos pendentes gravados")), QStringList());
        EXPECT_EQ(logged.containing(QStringLiteral("não puderam ser gravados;")), QStringList());
        EXPECT_EQ(logged.containing(QStringLiteral("Vek_EquiMov1 recusado")).size(), 1);

        // (Nothing is queued: the writer holds no lock meanwhile.) One row:
        // of two queued one after the other, the writer may take the first
        // alone, and the end of the wait is then told before the second is
        // stored.
        run("DROP TRIGGER refuse");
        log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return states.size() == 3; }));
        EXPECT_EQ(states[2].kind, EventStoreState::Kind::Stored);
        EXPECT_EQ(states[2].stored, rounds + 1);
        EXPECT_EQ(states[2].unstored, rounds);
        EXPECT_EQ(logged
                      .containing(QStringLiteral("5 eventos pendentes não puderam ser gravados; os demais foram "
                                                 "gravados."))
                      .size(),
                  1);

        QStringList statuses;
        QList<int> numbers;
        for (const EventRow &row : log.rows(1)) {
            statuses << row.Status;
            numbers << row.Sequencial;
        }
        EXPECT_EQ(statuses, (QStringList{"entrada 0", "entrada 1", "entrada 2", "entrada 3", "entrada 4", "saida"}));
        EXPECT_EQ(numbers, sequence(1, rounds + 1));
        EXPECT_EQ(log.stopBackgroundWriter().rows, states[2].unstored) << "one count";
    }
}

// A table refusing one channel's " - OFF" rows while it accepts the others:
// each OFF row waits alone and is given up with the next row, and a try
// with no OFF row follows (the first wait ends there, with its count). The
// OFF rows given up after that are told again with the total so far, so
// that the last state told, and the last count the log gives before the
// exit's, are the exit's count.
TEST_F(BackgroundWriterTest, TheLastStateToldCountsTheRowsGivenUpAsTheExitDoes)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento LIKE '% - OFF' "
        "BEGIN SELECT RAISE(ABORT, 'desligado'); END");
    LogCapture logged;
    log.startBackgroundWriter(settings());
    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const int attempts = log.failedAttempts();
        log.GravaMov(1, "S01 - OFF", QStringLiteral("off %1").arg(round), "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; })) << "the row did not wait";
        for (const char *on : {"S01 - ON", "S02 - ON"}) {
            log.GravaMov(1, on, QStringLiteral("on %1").arg(round), "h", 1, "1", "a");
            ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
        }
    }
    deliverReports();
    const int exitCount = log.stopBackgroundWriter().rows;
    EXPECT_EQ(exitCount, rounds);
    deliverReports();
    ASSERT_EQ(states.size(), 3 + (rounds - 1)) << "one state per row given up after the first wait";
    EXPECT_EQ(states[0].kind, EventStoreState::Kind::Waiting);
    EXPECT_EQ(states[1].kind, EventStoreState::Kind::GivenUp);
    EXPECT_EQ(states[2].kind, EventStoreState::Kind::Stored);
    EXPECT_EQ(states[2].unstored, 1);
    for (int round = 1; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const EventStoreState &again = states[2 + round];
        EXPECT_EQ(again.kind, EventStoreState::Kind::GivenUp);
        EXPECT_EQ(again.k, 1);
        EXPECT_EQ(again.cause, QStringLiteral("erro no banco de dados: desligado"));
        EXPECT_EQ(again.givenUpSoFar, round + 1);
    }
    EXPECT_EQ(states.last().givenUpSoFar, exitCount) << "the last state's count is the exit's";

    // The log's counts of rows not stored: the last before the exit's is
    // the exit's.
    QList<int> counts;
    static const QRegularExpression counted(
        QStringLiteral("^(\\d+) eventos? .*(não puderam ser gravados|não pôde ser gravado)"));
    for (const QString &line : logged.lines())
        if (const QRegularExpressionMatch match = counted.match(line); match.hasMatch())
            counts << match.captured(1).toInt();
    ASSERT_GE(counts.size(), 2);
    EXPECT_EQ(counts.last(), exitCount) << "the exit's line";
    EXPECT_EQ(counts[counts.size() - 2], exitCount) << "the last count before the exit's";
}

// Rows that waited and were given up afterwards (their table refuses them
// for a cause already told, and accepts the rows after them): the end of the
// wait does not say every waiting row was stored, but how many were not.
TEST_F(BackgroundWriterTest, StoredIsNotSaidOfWaitingRowsThatWereGivenUp)
{
    run(kRefuseSaida);
    LogCapture logged;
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
    // The lock over, table 1 gives up another row: the lock's notice does
    // not stay as the picture, the rows given up are told again.
    unlock();
    ASSERT_TRUE(waitUntil([&] { return states.size() == 3; }));
    EXPECT_EQ(states[2].kind, EventStoreState::Kind::GivenUp);
    EXPECT_EQ(states[2].k, 1);
    EXPECT_EQ(states[2].pending, 2);
    // A try of table 1 that refuses nothing ends the wait, with one count of
    // every row given up since everything was last stored.
    log.GravaMov(1, "Entrada", "entrada 2", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return states.size() == 4; }));
    EXPECT_EQ(states[3].kind, EventStoreState::Kind::Stored);
    EXPECT_EQ(states[3].stored, 3);
    EXPECT_EQ(states[3].unstored, 2);
    EXPECT_EQ(logged.containing(QStringLiteral("Eventos pendentes gravados")), QStringList());
    EXPECT_EQ(
        logged.containing(QStringLiteral("2 eventos pendentes não puderam ser gravados; os demais foram gravados."))
            .size(),
        1);
    EXPECT_EQ(log.stopBackgroundWriter().rows, states[3].unstored);
    deliverReports();
    EXPECT_EQ(states.size(), 4);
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
         {"A exclusão dos registros de eventos de Vek_EquiMov1 aguarda: ",
          "Registros de eventos apagados: Vek_EquiMov1."},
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
         [&] { log.removeDevice(QStringLiteral("01"), &window, [&](const QString &error) { results << error; }); },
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
        LogCapture logged;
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

// Under another program's lock the log says once that rows wait, not at
// every failed attempt or slice of the lock wait: the operator's text for
// a deletion (which logs the driver's failure) is only worked out for a
// deletion answered with it.
TEST_F(BackgroundWriterTest, ALockIsLoggedOnceWhileRowsWait)
{
    LogCapture logged;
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

// Every state told carries the whole picture of the tables that hold rows
// back. Tables 2 and 3 refuse every row for one reason, and are told in one
// notice naming both, with the database's own reason; then table 1 refuses
// its "Saida" rows for another and gives one up: what it is told of still
// names tables 2 and 3 as holding their rows back, so that a newer notice
// never hides an older wait.
TEST_F(BackgroundWriterTest, EveryStateToldPicturesTheTablesThatHoldRowsBack)
{
    for (int k : {2, 3})
        run(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT RAISE(ABORT, 'cheia'); "
                           "END")
                .arg(k));
    run("CREATE TRIGGER refuse1 BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
        "SELECT RAISE(ABORT, 'saida'); END");
    holdCommit = true;
    log.startBackgroundWriter(settings());
    log.GravaMov(6, "Entrada", "antes", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(4, {2, 3});
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty(); }));
    deliverReports();
    const std::uint32_t twoAndThree = EventCommit::bit(2) | EventCommit::bit(3);
    ASSERT_EQ(states.size(), 1);
    EXPECT_EQ(states[0].kind, EventStoreState::Kind::Waiting);
    EXPECT_EQ(states[0].tables, twoAndThree);
    EXPECT_EQ(states[0].pending, 4);
    EXPECT_EQ(states[0].cause,
              QStringLiteral("os registros de eventos dos dispositivos 02 e 03 não podem ser gravados: "
                             "erro no banco de dados: cheia; os eventos dos outros dispositivos "
                             "continuam sendo gravados"));
    EXPECT_TRUE(states[0].held.isEmpty());

    log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return states.last().kind == EventStoreState::Kind::GivenUp; }));
    EXPECT_EQ(states.last().k, 1);
    EXPECT_EQ(states.last().cause, QStringLiteral("erro no banco de dados: saida"));
    for (qsizetype i = 1; i < states.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(states[i].held.size(), 1);
        EXPECT_EQ(states[i].held[0].tables, twoAndThree);
        EXPECT_EQ(states[i].held[0].cause, QStringLiteral("erro no banco de dados: cheia"));
        EXPECT_EQ(states[i].held[0].rows, 4);
    }
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 5);
}

// Table 1's "Saida" rows were given up and told so; then another refusal of
// the table holds back every row: it is told as waiting, not passed over as
// the refusal already told.
TEST_F(BackgroundWriterTest, AWaitAfterRowsGivenUpIsTold)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
        "SELECT RAISE(ABORT, 'saida'); END");
    log.startBackgroundWriter(settings());
    log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] {
        return !states.isEmpty() && states.last().kind == EventStoreState::Kind::GivenUp && !log.hasPendingRows(1);
    }));
    // (Nothing is queued: the writer holds no lock meanwhile.)
    run("DROP TRIGGER refuse");
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(ABORT, 'todos'); END");
    const qsizetype before = states.size();
    log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return states.size() > before; }));
    EXPECT_EQ(states.last().kind, EventStoreState::Kind::Waiting);
    EXPECT_TRUE(states.last().cause.contains(QStringLiteral("todos"))) << states.last().cause.toStdString();
    EXPECT_EQ(states.last().pending, 1);
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 2);
}

// Storing works but more slowly than the rows come (here a commit held up
// as by a slow disk): the rows the queue's bound lets go are told at once,
// with their device, how many and why, not only at the exit; those let go
// after it are told with the next commit, and the exit's count agrees.
TEST_F(BackgroundWriterTest, RowsTheBoundLetsGoWhileStoringIsSlowAreToldAtOnce)
{
    holdCommit = true;
    log.startBackgroundWriter(settings());
    queue(2);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(EventLog::maxRows + 30, {2});
    queueRows(EventLog::maxRows + 5, {5});
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty(); }));
    deliverReports();
    ASSERT_EQ(states.size(), 1) << "told more than once before a commit";
    EXPECT_EQ(states[0].kind, EventStoreState::Kind::LetGo);
    EXPECT_EQ(states[0].tables, EventCommit::bit(2));
    EXPECT_EQ(states[0].pending, 1);
    EXPECT_FALSE(states[0].cause.isEmpty());
    EXPECT_TRUE(holding.load()) << "not told while the commit was held";

    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return states.size() >= 2; }));
    EXPECT_EQ(states[1].kind, EventStoreState::Kind::LetGo);
    EXPECT_EQ(states[1].tables, EventCommit::bit(2) | EventCommit::bit(5));
    EXPECT_EQ(states[1].pending, 29 + 5);
    ASSERT_TRUE(log.flush(60s));
    deliverReports();
    EXPECT_EQ(states.size(), 2) << "rows let go told again, or a wait told";
    EXPECT_EQ(log.stopBackgroundWriter().rows, 30 + 5);
}
