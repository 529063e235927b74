#include "writer_fixture.h"

#include "storage/eventlog/writer/storerecord.h"

#include <QRegularExpression>

using namespace zelto;
using namespace zelto::test;

// What the operator and the log are told of the store while rows wait, are
// given up and are stored: the words of each state the writer hands out.

namespace {

const QString kStored = QStringLiteral("Os eventos pendentes foram gravados no banco de dados.");

// The end's summary with the count of the rows lost since everything was
// last stored, their devices and why in a word or two, and the count since
// the start after them when it is more (`since`).
QString exceptText(int rows, const QString &word = QStringLiteral("recusa da tabela"), int since = 0,
                   const QString &devices = QStringLiteral("do dispositivo 01"))
{
    return QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto %1 %2 %3 (%4)%5.")
        .arg(rows == 1 ? QStringLiteral("1 evento") : QStringLiteral("%1 eventos").arg(rows), devices,
             rows == 1 ? QStringLiteral("descartado") : QStringLiteral("descartados"), word,
             since > rows ? QStringLiteral(", %1 eventos desde o início").arg(since) : QString());
}

// One row of table 1 given up, with its Evento and the database's reason.
QString givenUpOne(const QString &evento, const QString &reason)
{
    return QStringLiteral("O banco de dados recusou 1 evento \"%1\" do dispositivo 01 (motivo: "
                          "\"%2\"), que foi descartado nesta ocorrência.")
        .arg(evento, reason);
}

} // namespace

TEST_F(BackgroundWriterTest, WaitingIsToldAgainInALaterSpell)
{
    auto s = settings();
    log.startBackgroundWriter(s);
    for (int spell = 0; spell < 2; ++spell) {
        commitFails = true;
        queue(4);
        ASSERT_TRUE(waitUntil([&] { return told.size() == 2 * spell + 1; }));
        commitFails = false;
        ASSERT_TRUE(waitUntil([&] { return told.size() == 2 * spell + 2; }));
    }
    const QString waiting = faultWaitText(QStringLiteral("do dispositivo 04"), kDiskErrorWord, kDiskError);
    EXPECT_EQ(told, (QStringList{waiting, kStored, waiting, kStored}));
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
    ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));
    // The second batch after the lock goes waits in its commit.
    holdAtCommit = static_cast<int>(commits.size()) + 2;
    unlock();
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    deliverReports();
    EXPECT_FALSE(told.contains(kStored)) << "told before the backlog was stored";
    EXPECT_TRUE(shown().endsWith(QStringLiteral(" que aguardavam estão sendo gravados.")) && states.last().draining)
        << shown().toStdString();
    EXPECT_GT(log.pendingRows(), 0);
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return shown() == kStored; }));
    EXPECT_EQ(log.pendingRows(), 0);
    expectStoredInQueueOrder();
}

// One device's table refuses its "Saida" rows while input and output change
// in turn, whether the refusal ends the statement or the whole transaction:
// the first "Saida" row alone in its try waits (told as waiting: nothing
// says yet that the table stores other rows), and is given up when the next
// row is accepted. From then on the table is told as refusing its "Saida"
// rows, at every reading and between its batches, the rows given up counted,
// and never as waiting nor as an end; the end comes once it stores a "Saida"
// row again, with the device, the database's own reason and the exit's
// count. The log says once for the table and cause that rows are given up.
TEST_F(BackgroundWriterTest, ATableRefusingItsSaidaRowsIsToldAsRefusingThemUntilItStoresOne)
{
    for (const char *raise : {"ABORT", "ROLLBACK"}) {
        SCOPED_TRACE(raise);
        run("DELETE FROM Vek_EquiMov1");
        run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' "
                           "BEGIN SELECT RAISE(%1, 'refused'); END")
                .arg(QLatin1String(raise)));
        states.clear();
        told.clear();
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
        const QString waiting = refusedWaitText(QStringLiteral("do dispositivo 01"), QStringLiteral("refused"), false);
        const QString refusing = QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; ");
        EXPECT_EQ(told.first(), waiting);
        for (int i = 1; i < told.size(); ++i)
            EXPECT_TRUE(told[i].startsWith(refusing)) << told[i].toStdString();
        for (const StoreState &state : states.mid(1))
            EXPECT_FALSE(storeWords(state).dismissible);
        EXPECT_TRUE(
            shown().startsWith(refusing + QStringLiteral("%1 eventos do dispositivo 01 descartados.").arg(rounds)))
            << shown().toStdString();
        EXPECT_EQ(logged.containing(QStringLiteral("Vek_EquiMov1 recusado")).size(), 1);

        // (Nothing is queued: the writer holds no lock meanwhile.) Once the
        // refusal is over, a "Saida" row stored ends it.
        run("DROP TRIGGER refuse");
        log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
        deliverReports();
        const QString last = exceptText(rounds) + QLatin1Char(' ')
                             + QStringLiteral(
                                   "O banco de dados recusou %1 eventos \"Saida\" do dispositivo 01 (motivo: "
                                   "\"refused\"), que foram descartados nesta ocorrência.")
                                   .arg(rounds);
        EXPECT_EQ(shown(), last);
        EXPECT_EQ(logged.containing(last).size(), 1);

        QStringList statuses;
        QList<int> numbers;
        for (const EventRow &row : log.rows(1)) {
            statuses << row.Status;
            numbers << row.Sequencial;
        }
        EXPECT_EQ(statuses, (QStringList{"entrada 0", "entrada 1", "entrada 2", "entrada 3", "entrada 4", "saida"}));
        EXPECT_EQ(numbers, sequence(1, rounds + 1));
        EXPECT_EQ(log.stopBackgroundWriter().rows, states.last().lost) << "one count";
    }
}

// A table refusing one channel's " - OFF" rows while it accepts the others:
// each OFF row waits alone and is given up with the next row, and a try
// with no OFF row follows (the table still refuses them: nothing ends
// there): the last words told count the exit's rows, and so does the log's
// last line.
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
    EXPECT_TRUE(shown().startsWith(QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"S01 - OFF\"; %1 "
                                                  "eventos do dispositivo 01 descartados.")
                                       .arg(exitCount)))
        << "the last words count the exit's rows: " << shown().toStdString();
    EXPECT_TRUE(shown().contains(QStringLiteral("(motivo: \"desligado\")")));

    // The log's counts of rows not stored: the last before the exit's is
    // the exit's.
    QList<int> counts;
    static const QRegularExpression counted(
        QStringLiteral("^(\\d+) eventos? .*(não puderam ser gravados|não pôde ser gravado)|, (\\d+) desde o "
                       "início"));
    for (const QString &line : logged.lines())
        if (const QRegularExpressionMatch match = counted.match(line); match.hasMatch())
            counts << (match.captured(1).isEmpty() ? match.captured(3) : match.captured(1)).toInt();
    ASSERT_GE(counts.size(), 1);
    EXPECT_EQ(counts.last(), exitCount) << "the exit's line";
}

// Rows that waited and were given up afterwards (their table refuses them
// for a cause already told, and accepts the rows after them): the end of the
// wait does not say every waiting row was stored, but how many were not, as
// the exit counts them.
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
    const QString givenUp = QLatin1Char(' ') + givenUpOne(QStringLiteral("Saida"), QStringLiteral("refused"));
    ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));
    const QString refusing = QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; ");
    EXPECT_TRUE(shown().startsWith(refusing) && shown().endsWith(givenUp)) << shown().toStdString();

    // Under another program's lock, rows of both tables wait.
    lock();
    log.GravaMov(1, "Saida", "saida 1", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", "entrada 1", "h", 1, "1", "a");
    log.GravaMov(2, "Entrada", "entrada 1", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return told.size() == 2; }));
    EXPECT_EQ(shown(), QStringLiteral("Eventos de 2 dispositivos aguardam gravação (bloqueio de outro programa); 1 "
                                      "evento do dispositivo 01 descartado (recusa da tabela). ")
                           + eventsWaitingSentences(kLocked).join(QLatin1Char(' ')) + givenUp);
    // The lock over, table 1 gives up another row: the lock's words go, and
    // the table is told as refusing again; once it stores a "Saida" row,
    // the end counts both rows given up, none said to be stored.
    unlock();
    log.GravaMov(1, "Entrada", "entrada 2", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] {
        return shown().startsWith(refusing + QStringLiteral("2 eventos do dispositivo 01 descartados."));
    })) << shown().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
    run("DROP TRIGGER refuse"); // (nothing queued: the writer holds no lock)
    log.GravaMov(1, "Saida", "saida 2", "h", 1, "1", "a");
    const QString end = exceptText(2)
                        + QStringLiteral(" O banco de dados recusou 2 eventos \"Saida\" do dispositivo "
                                         "01 (motivo: \"refused\"), que foram descartados nesta "
                                         "ocorrência.");
    ASSERT_TRUE(waitUntil([&] { return shown() == end; })) << shown().toStdString();
    EXPECT_EQ(logged.containing(kStored), QStringList());
    EXPECT_EQ(logged.containing(end).size(), 1);
    EXPECT_EQ(log.stopBackgroundWriter().rows, states.last().lost);
    EXPECT_EQ(states.last().lost, 2);
}

// What the operator is told says what waits (rows, a clear) and what was
// done once the wait is over (rows stored, a log cleared, a device deleted
// with the rows of its that waited), and so does the log.
TEST_F(BackgroundWriterTest, TheNoticesSayWhatWaitsAndWhatWasDone)
{
    struct Case {
        const char *name;
        std::function<void()> wait; // the writer started: makes entries wait, then told
        QString waiting;            // the words then
        std::function<void()> release;
        QString done; // the words once it is over
        QStringList logged, notLogged;
    };
    QObject window;
    QStringList results;
    const QList<Case> cases{
        {"Limpar under another program's lock",
         [&] {
             lock();
             log.clear(1);
         },
         "A limpeza dos eventos do dispositivo 01 aguarda o banco de dados (bloqueio de outro programa). Não foi "
         "possível apagar os registros de eventos do dispositivo 01 (o banco de dados está ocupado "
         "por outro programa). Eles serão apagados assim que o banco de dados permitir.",
         [&] { unlock(); },
         "O registro de eventos do dispositivo 01 foi apagado.",
         {"A exclusão dos registros de eventos de Vek_EquiMov1 aguarda: ",
          "O registro de eventos do dispositivo 01 foi apagado."},
         {"Eventos aguardam", "foram gravados"}},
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
         "Eventos do dispositivo 02 aguardam gravação (erro de disco). Não foi possível gravar no banco de dados (erro "
         "de leitura ou gravação no disco do banco de dados). Os eventos serão gravados, e os registros de "
         "eventos do dispositivo 01 serão apagados, assim que o banco de dados permitir.",
         [&] { commitFails = false; },
         "Os eventos pendentes foram gravados no banco de dados ou apagados. O registro de eventos do dispositivo 01 "
         "foi apagado.",
         {"Eventos aguardam gravação (2 na fila) e a exclusão dos registros de eventos de Vek_EquiMov1 aguarda: ",
          "Os eventos pendentes foram gravados no banco de dados ou apagados. O registro de eventos do dispositivo 01 "
          "foi apagado."},
         {}},
        {"device deleted while its table refuses its rows",
         [&] {
             run(kRefuseInserts);
             queueRows(1, {1});
         },
         refusedWaitText(QStringLiteral("do dispositivo 01"), QStringLiteral("refused"), false),
         [&] { log.removeDevice(QStringLiteral("01"), &window, [&](const QString &error) { results << error; }); },
         "O dispositivo 01 foi excluído com os seus eventos pendentes.",
         {"Eventos de Vek_EquiMov1 aguardam gravação (1 na fila): ",
          "O dispositivo 01 foi excluído com os seus eventos pendentes."},
         {"foram gravados"}},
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
        told.clear();
        results.clear();
        LogCapture logged;
        log.startBackgroundWriter(settings());

        c.wait();
        ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));
        EXPECT_EQ(shown(), c.waiting);
        c.release();
        ASSERT_TRUE(waitUntil([&] { return told.size() == 2; }));
        EXPECT_EQ(shown(), c.done);
        EXPECT_EQ(states.last().lost, 0);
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
// refuses its rows: the fault is told while it lasts, and once it is over
// the words name the table's trouble again, not the lock that has gone; a
// lock that comes back is told again.
TEST_F(BackgroundWriterTest, AfterALockTheWordsNameTheTableThatStillRefuses)
{
    run(kRefuseInserts);
    log.startBackgroundWriter(settings());
    queueRows(1, {1});
    ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));
    EXPECT_EQ(shown(), refusedWaitText(QStringLiteral("do dispositivo 01"), QStringLiteral("refused"), false));
    // (Once table 3's rows are stored, the others are said to be, for the
    // second after them: a machine that shows the state later shows it
    // without those words.)
    const QString refused = refusedWaitText(QStringLiteral("do dispositivo 01"), QStringLiteral("refused"), true);
    const QString refusedAlone = refusedWaitText(QStringLiteral("do dispositivo 01"), QStringLiteral("refused"), false);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // (A lock that comes back at once is one of a program's bursts, told
        // with the one before: this one comes back a while after.)
        std::this_thread::sleep_for(writer::StoreRecord::kBurstsApart);
        lock();
        queueRows(1, {3});
        ASSERT_TRUE(waitUntil([&] {
            return shown() == faultWaitText(QStringLiteral("dos dispositivos 01 e 03"), kLockedWord, kLocked);
        })) << shown().toStdString();
        unlock();
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(3); }));
        ASSERT_TRUE(waitUntil([&] { return shown() == refused || shown() == refusedAlone; })) << shown().toStdString();
    }
    EXPECT_TRUE(log.hasPendingRows(1));
}

// A clear of the only table that refuses its rows deletes the rows that
// waited: nothing waits any more, and the end says the logs cleared
// meanwhile. A wait for one table's entries is
// not held up by another table's refusal, and rows that wait for their
// table's retry count as settled.
TEST_F(BackgroundWriterTest, AClearOfTheRefusingTableEndsItsWait)
{
    run(kRefuseInserts);
    auto s = settings();
    s.firstPause = s.longestPause = 10min; // the table is tried only when told to
    log.startBackgroundWriter(s);
    queueRows(3, {1});
    ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));
    EXPECT_TRUE(log.tableSettled(1)) << "its rows wait for the table's retry";
    EXPECT_FALSE(log.waitForTable(1, 0ms)) << "and are not done";

    // Table 2's rows are stored before its clear is queued, so that they
    // count as rows stored while something waited; its clear, none of whose
    // entries waited, is no part of the wait.
    queueRows(2, {2});
    EXPECT_TRUE(log.waitForTable(2, 60s));
    log.clear(2);
    EXPECT_TRUE(log.waitForTable(2, 60s));
    EXPECT_FALSE(log.waitForWriter(0ms));

    log.clear(1);
    EXPECT_TRUE(log.waitForTable(1, 60s));
    EXPECT_EQ(log.pendingRows(), 0);
    ASSERT_TRUE(waitUntil([&] { return !states.last().waits(); }));
    const QString cleared = QStringLiteral("Os eventos pendentes foram gravados no banco de dados ou apagados. O "
                                           "registro de eventos do dispositivo 01 foi apagado.");
    EXPECT_EQ(shown(), cleared);

    // (The table's next try is due at once after its clear.) The end stays:
    // a row stored tells nothing new.
    run("DROP TRIGGER refuse");
    queueRows(1, {1});
    ASSERT_TRUE(waitUntil([&] { return log.count(1) == 1; }));
    deliverReports();
    EXPECT_EQ(told.size(), 3) << "the wait, the wait once table 2's rows were stored, the end";
    EXPECT_EQ(shown(), cleared);
}

// The words always give the whole picture of the tables that hold rows
// back. Tables 2 and 3 refuse every row for one reason, and are told in one
// sentence naming both, with the database's own reason; then table 1
// refuses its "Saida" rows for another and gives one up: the words still
// name tables 2 and 3 as holding their rows back, so that newer news never
// hides an older wait.
TEST_F(BackgroundWriterTest, TheWordsPictureEveryTableThatHoldsRowsBack)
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
    const QString held = refusedWaitText(QStringLiteral("dos dispositivos 02 e 03"), QStringLiteral("cheia"), false);
    EXPECT_EQ(toldBesidesOthersStored(), QStringList{held});
    EXPECT_EQ(states.last().table(2).waiting + states.last().table(3).waiting, 4);

    log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
    const QString givenUp = givenUpOne(QStringLiteral("Saida"), QStringLiteral("saida"));
    ASSERT_TRUE(waitUntil([&] { return shown().endsWith(givenUp); })) << shown().toStdString();
    // (The writer may take the "Saida" row in a batch of its own: table 1 is
    // then told as waiting for a moment, its sentence first.)
    for (const QString &text : told)
        EXPECT_TRUE(text.contains(QStringLiteral("Motivo da recusa das tabelas dos dispositivos 02 e 03: \"cheia\".")))
            << text.toStdString();
    EXPECT_EQ(shown(),
              QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; eventos de 2 dispositivos "
                             "aguardam gravação (recusa das tabelas); 1 evento do dispositivo 01 descartado. "
                             "Motivo da recusa das tabelas dos dispositivos 02 e 03: \"cheia\". Cada "
                             "evento que a tabela do dispositivo 01 recusa é descartado assim que ela grava "
                             "um evento seguinte. Os eventos dos outros dispositivos continuam sendo "
                             "gravados. ")
                  + givenUp);
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 5);
}

// Table 1's "Saida" rows were given up and told so; then another refusal of
// the table holds back every row: it is told as waiting (it stores none of
// its rows now), in the same occurrence.
TEST_F(BackgroundWriterTest, AWaitAfterRowsGivenUpIsTold)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
        "SELECT RAISE(ABORT, 'saida'); END");
    log.startBackgroundWriter(settings());
    log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
    log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty() && states.last().lost == 1 && !log.hasPendingRows(1); }));
    // (Nothing is queued: the writer holds no lock meanwhile.)
    run("DROP TRIGGER refuse");
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(ABORT, 'todos'); END");
    log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] {
        return shown()
               == QStringLiteral(
                      "Eventos do dispositivo 01 aguardam gravação (recusa da tabela); 1 evento do "
                      "dispositivo 01 recusado e descartado. Motivo da recusa da tabela do dispositivo 01: \"todos\". ")
                      + givenUpOne(QStringLiteral("Saida"), QStringLiteral("saida"));
    })) << shown().toStdString();
    EXPECT_EQ(states.last().table(1).waiting, 1);
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 2);
}

// Storing works but more slowly than the rows come (here a commit held up
// as by a slow disk): the rows the queue's bound lets go are told at once,
// with their device, how many and why, not only at the exit; those let go
// after it with the next attempt, counted with them since everything was
// last stored; the end comes once the rows queued meanwhile are stored, and
// its count is the exit's.
TEST_F(BackgroundWriterTest, RowsTheBoundLetsGoWhileStoringIsSlowAreToldAtOnce)
{
    LogCapture logged;
    holdCommit = true;
    log.startBackgroundWriter(settings());
    queue(2);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(EventLog::maxRows + 30, {2});
    queueRows(EventLog::maxRows + 5, {5});
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty(); }));
    deliverReports();
    ASSERT_EQ(told.size(), 1) << "told more than once before an attempt ended";
    EXPECT_EQ(shown(), QStringLiteral("Eventos do dispositivo 02 aguardam gravação (disco lento); 1 evento do "
                                      "dispositivo 02 descartado (limite da fila). O banco de dados não grava os "
                                      "eventos tão depressa quanto eles chegam, e 1 evento do dispositivo 02 foi "
                                      "descartado nesta ocorrência."));
    EXPECT_TRUE(holding.load()) << "not told while the commit was held";

    release.set_value();
    ASSERT_TRUE(log.flush(60s));
    ASSERT_TRUE(waitUntil([&] { return !states.last().waits(); }));
    EXPECT_EQ(shown(), exceptText(35, QStringLiteral("limite da fila, disco lento"), 0,
                                  QStringLiteral("dos dispositivos 02 e 05"))
                           + QStringLiteral(" O banco de dados não grava os eventos tão depressa quanto eles chegam, e "
                                            "35 eventos dos dispositivos 02 e 05 foram descartados nesta ocorrência."));
    EXPECT_EQ(log.stopBackgroundWriter().rows, 30 + 5);
    EXPECT_EQ(logged.containing(QStringLiteral("QString::arg")), QStringList());
    EXPECT_FALSE(logged.containing(QStringLiteral("Vek_EquiMov2 descartado")).isEmpty());
}

// Table 1 refuses its "Saida" rows and holds the queue's bound of them when
// a row it accepts is queued: the oldest is let go as that row is queued,
// while it waits behind the refusal, and is told so, with the refusal's
// reason, though the table accepts that row (and gives up the others)
// before the state is told; the log has one line of it.
TEST_F(BackgroundWriterTest, RowsLetGoAsARowIsQueuedAreToldByWhatTheyWaitedFor)
{
    run(kRefuseSaida);
    LogCapture logged;
    log.startBackgroundWriter(settings());
    for (int i = 0; i < EventLog::maxRows; ++i)
        log.GravaMov(1, "Saida", QStringLiteral("saida %1").arg(i), "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty() && states.last().table(1).waiting == EventLog::maxRows; }));
    log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
    deliverReports();
    // (The table refuses its "Saida" rows and stores the others: told so.)
    EXPECT_EQ(shown(),
              QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; 1000 eventos do dispositivo 01 "
                             "descartados (vários motivos). Cada evento que a tabela do dispositivo 01 recusa é "
                             "descartado assim que ela grava um evento seguinte.")
                  + QStringLiteral(" O banco de dados recusou 999 eventos \"Saida\" do dispositivo 01 (motivo: "
                                   "\"refused\"), que foram descartados nesta ocorrência. "
                                   "Dos eventos do dispositivo 01 que aguardavam gravação (motivo: "
                                   "\"refused\"), o mais antigo foi descartado nesta ocorrência, "
                                   "pois a fila de gravação guarda apenas os últimos 1000 eventos de cada "
                                   "dispositivo."));
    EXPECT_EQ(logged.containing(QStringLiteral("pelo limite da fila")).size(), 1);
    EXPECT_EQ(log.count(1), 1);
    EXPECT_EQ(log.stopBackgroundWriter().rows, EventLog::maxRows);
}

// A deletion that finds no device (another program deleted it first)
// deletes nothing: the rows of its table that wait behind the table's
// refusal go on waiting and are stored once it is over, a row queued just
// before it in its batch is stored, no log is told it was cleared, and the
// end says that the rows were stored, not that a device was deleted.
TEST_F(BackgroundWriterTest, ADeletionThatFindsNoDeviceIsNotToldAsDone)
{
    run(kRefuseInserts);
    log.startBackgroundWriter(settings());
    queueRows(2, {1});
    const QString waiting = refusedWaitText(QStringLiteral("do dispositivo 01"), QStringLiteral("refused"), false);
    ASSERT_TRUE(waitUntil([&] { return shown() == waiting; }));
    // Table 2's row and both deletions go in one batch, after one held.
    holdCommit = true;
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    QObject window;
    QStringList results;
    queue(2);
    for (const char *numero : {"02", "01"})
        log.removeDevice(QLatin1String(numero), &window, [&](const QString &error) { results << error; });
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results, (QStringList{QString(), QString()}));
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(2); }));
    deliverReports();
    EXPECT_EQ(shown(), refusedWaitText(QStringLiteral("do dispositivo 01"), QStringLiteral("refused"), true));
    EXPECT_TRUE(log.hasPendingRows(1));

    runInWriter({QStringLiteral("DROP TRIGGER refuse")});
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
    deliverReports();
    EXPECT_EQ(shown(), kStored);
    expectStoredInQueueOrder();
    for (int k : {1, 2})
        EXPECT_EQ(log.changesOf(k).clears, 0u) << "table " << k;
    EXPECT_FALSE(log.stopBackgroundWriter().any());
}

// Table 1's waiting rows were cleared (the table still refuses: no row of
// it was stored since) and then its device deleted, while table 2's rows
// wait: the end tells the log cleared, not a device deleted with rows of
// its that waited.
TEST_F(BackgroundWriterTest, ADeviceDeletedWithNoRowsWaitingIsNotToldWithThem)
{
    for (int k : {1, 2})
        run(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT RAISE(ABORT, 'cheia'); "
                           "END")
                .arg(k));
    DeviceRow device;
    device.Numero = QStringLiteral("01");
    device.Local = QStringLiteral("PORTARIA");
    DeviceTable(db).save(device);
    log.startBackgroundWriter(settings());
    queueRows(4, {1, 2});
    ASSERT_TRUE(waitUntil([&] {
        return shown() == refusedWaitText(QStringLiteral("dos dispositivos 01 e 02"), QStringLiteral("cheia"), false);
    }));
    log.clear(1);
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
    QObject window;
    QStringList results;
    log.removeDevice(QStringLiteral("01"), &window, [&](const QString &error) { results << error; });
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results, QStringList{QString()});
    runInWriter({QStringLiteral("DROP TRIGGER refuse2")});
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(2); }));
    deliverReports();
    EXPECT_EQ(shown(),
              QStringLiteral("Os eventos pendentes foram gravados no banco de dados ou apagados. O registro de "
                             "eventos do dispositivo 01 foi apagado."));
    EXPECT_FALSE(log.stopBackgroundWriter().any());
}

// A table that refused rows and stored others is told as refusing them for
// the hold of its last refusal (RefusedKinds::kRefusingHeld); once it has
// passed with nothing of the table queued, the writer hands the state out by
// itself, nothing written meanwhile: the refusal is told in the past, with
// when, and the record ends with the rows given up, in the band and in the
// log. So for a table that refused some of its rows, its last batch
// refusing one, and for one that refused every row, then gave them up
// beside a row it accepted and accepted the rows after.
TEST_F(BackgroundWriterTest, ARefusalIsToldInThePastAndItsEndToldOnceItsHoldPassesWithNothingQueued)
{
    struct Case {
        const char *name;
        const char *trigger;
        std::function<void()> refuse; // the writer started: the table refuses, then nothing of it is queued
        QString refusing, ended;      // the words then, and once the hold has passed
        QString refused;              // what the detail says it refused
        QString givenUp;
    };
    const auto refuseSaida = [&] {
        const int attempts = log.failedAttempts();
        log.GravaMov(1, "Saida", "saida", "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; })) << "the row did not wait";
        log.GravaMov(1, "Entrada", "entrada", "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
    };
    const int everyRow = 180;
    const auto refuseEveryRowThenAccept = [&] {
        for (int i = 0; i < everyRow; ++i)
            log.GravaMov(1, "Entrada", QStringLiteral("recusado %1").arg(i), "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] {
            return shown() == refusedWaitText(QStringLiteral("do dispositivo 01"), QStringLiteral("refused"), false);
        })) << shown().toStdString();
        // The rows refused are given up beside the first row accepted, and
        // the rows after it are stored in batches that refuse none.
        log.GravaMov(1, "Entrada", "aceito 0", "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
        for (int i = 1; i <= 3; ++i)
            log.GravaMov(1, "Entrada", QStringLiteral("aceito %1").arg(i), "h", 1, "1", "a");
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
        ASSERT_EQ(log.count(1), 4);
    };
    const Case cases[] = {
        {"refusing some rows", kRefuseSaida, refuseSaida,
         QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; 1 evento do dispositivo 01 "
                        "descartado."),
         exceptText(1), QStringLiteral("os eventos \"Saida\""),
         givenUpOne(QStringLiteral("Saida"), QStringLiteral("refused"))},
        {"refusing every row, then accepting again",
         "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Status LIKE 'recusado%' "
         "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END",
         refuseEveryRowThenAccept,
         QStringLiteral("A tabela do dispositivo 01 recusa parte dos eventos; %1 eventos do dispositivo 01 "
                        "descartados.")
             .arg(everyRow),
         exceptText(everyRow), QStringLiteral("parte dos eventos"),
         QStringLiteral("O banco de dados recusou %1 eventos \"Entrada\" do dispositivo 01 (motivo: \"refused\"), "
                        "que foram descartados nesta ocorrência.")
             .arg(everyRow)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM Vek_EquiMov1");
        run(c.trigger);
        states.clear();
        told.clear();
        LogCapture logged;
        log.startBackgroundWriter(settings());
        QElapsedTimer sinceRefused; // (started before the last refusal)
        sinceRefused.start();
        c.refuse();
        if (::testing::Test::HasFatalFailure())
            return;
        deliverReports();
        EXPECT_TRUE(shown().startsWith(c.refusing)) << shown().toStdString();
        EXPECT_FALSE(storeWords(states.last()).dismissible);
        const int committed = commitsReached;

        ASSERT_TRUE(waitUntil([&] { return shown().startsWith(c.ended); })) << shown().toStdString();
        EXPECT_GE(sinceRefused.elapsed(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(writer::RefusedKinds::kRefusingHeld).count())
            << "told over before its hold passed";
        EXPECT_EQ(commitsReached, committed) << "(nothing written meanwhile: the writer told it by itself)";
        const QRegularExpression words(
            QStringLiteral("^%1 A tabela do dispositivo 01 recusou %2 em \\d\\d/\\d\\d/\\d{4} às \\d\\dh\\d\\d\\. %3$")
                .arg(QRegularExpression::escape(c.ended), QRegularExpression::escape(c.refused),
                     QRegularExpression::escape(c.givenUp)));
        EXPECT_TRUE(words.match(shown()).hasMatch()) << shown().toStdString();
        EXPECT_TRUE(storeWords(states.last()).dismissible);
        EXPECT_EQ(logged.containing(c.ended).size(), 1) << "the end logged once";
        EXPECT_EQ(log.stopBackgroundWriter().rows, states.last().lost);
        run("DROP TRIGGER refuse");
    }
}
