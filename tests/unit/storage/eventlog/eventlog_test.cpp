/*
 * Exercises the event log on an SQLite database: picking a device's table, numbering rows,
 * trimming to 1000, cutting texts, reading back, and storing from a background thread. Tests seed
 * rows with plain SQL through fill and foreignRow, append through write, and read either through
 * the log or straight from the table, so a reading mistake can be told from a storing one. The
 * device's own rows carry Evento "Entrada" and another program's "Estranho", and the direct
 * queries filter on that. Log and seeding share the fixture's db, and the clock stands still while
 * counting its readings.
 */
#include "foreignvalues.h"
#include "logcapture.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/settings/configtable.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/transaction.h"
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

// Each reading of the log's clock returns this same moment, so the stored Data and Hora can be
// compared with literal values.
const QDateTime kNow(QDate(2024, 12, 31), QTime(23, 59, 58));

// Both ends are included, and from greater than to gives an empty list. The loop stops only once s
// has passed to, so to must stay below the largest int.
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
        // One transaction around the inserts spares a commit per row, which counts for the seeds
        // of 1000 and 1500 rows.
        Transaction t(db);
        // Numero is k in two digits, so fill(4, ...) stores "04", the form GravaMov writes too. A
        // row under another Numero would be taken for another device's and be the first to go at a
        // trim.
        for (int s : sequencials)
            run(QStringLiteral("INSERT INTO Vek_EquiMov%1 (Numero, Sequencial, Evento) VALUES (?, ?, 'Entrada')")
                    .arg(k),
                {QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0')), s});
        t.commit();
    }

    // Goes through the log's reader, so a stored value that does not fit an int shows up here as
    // 0. ownSequencials gives the stored numbers instead.
    QList<int> sequencials(int k)
    {
        QList<int> result;
        for (const EventRow &row : log.rows(k))
            result << row.Sequencial;
        return result;
    }

    // Puts another program's row into table k: Numero and Sequencial as SQL
    // expressions, Evento "Estranho".
    void foreignRow(int k, const QString &numero, const QString &sequencial)
    {
        // The two values become part of the SQL text instead of being bound, so a case chooses the
        // stored type by how it writes the value: 'abc' in quotes is a text, 1e300 a real.
        run(QStringLiteral("INSERT INTO Vek_EquiMov%1 (Numero, Sequencial, Evento) VALUES (%2, %3, 'Estranho')")
                .arg(k)
                .arg(numero, sequencial));
    }

    // The Sequencial numbers of the device's own rows of table k (those not
    // put there as another program's), as stored, in order.
    QList<qint64> ownSequencials(int k)
    {
        QList<qint64> result;
        // Reads past the log, so it does not wait for queued rows: with the background writer
        // running, call flush first. A row with a null Evento would be left out as well, since a
        // comparison with NULL is not true.
        QSqlQuery q = run(
            QStringLiteral("SELECT Sequencial FROM Vek_EquiMov%1 WHERE Evento <> 'Estranho' ORDER BY Sequencial")
                .arg(k));
        while (q.next())
            result << q.value(0).toLongLong();
        return result;
    }

    // Evento must stay different from "Estranho", or ownSequencials would not count the appended
    // rows as the device's.
    void write(int k) { log.GravaMov(k, "Entrada", "Portaria: E01 - ON", "10.0.0.1", 5000, "00001", "Portaria"); }

    // Declared before log, so it is set before the log receives the callback that raises it, and
    // it is still there while the log is destroyed.
    int clockReadings = 0;
    EventLog log{db, [this] {
                     ++clockReadings;
                     return kNow;
                 }};
};

// Tables run from 1 to 20. Outside that range tableName and an append throw, while tableFor, which
// starts from a device's text, answers 0.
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
    // Only the exact two-digit form names a table: "01" gives 1, but "1" without its zero and "1 "
    // with a blank give 0, as do "00" and "21".
    for (const Case &c :
         QList<Case>{{"01", 1}, {"09", 9}, {"10", 10}, {"20", 20}, {"1", 0}, {"21", 0}, {"00", 0}, {"", 0}, {"1 ", 0}})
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
    // An append keeps the newest 999 rows and adds one numbered after the last. From 1500 rows, 1
    // to 501 go, 502 to 1500 stay (999 rows), and 1501 makes 1000. Gaps are not filled: rows 5 and
    // 9 are followed by 10.
    const QList<Case> cases{
        {"empty table", {}, 1, 1, 1},
        {"999 rows", sequence(1, 999), 1000, 1, 1000},
        {"1000 rows", sequence(1, 1000), 1000, 2, 1001},
        {"1500 rows", sequence(1, 1500), 1000, 502, 1501},
        {"rows 5 and 9", {9, 5}, 3, 5, 10},
        {"full table numbered from 4001", sequence(4001, 5000), 1000, 4002, 5001},
    };
    for (const Case &c : cases) {
        // The cases share table 4, so each one must start from an empty table, or the rows of the
        // case before would count in its trim and its numbers.
        log.clear(4);
        fill(4, c.before);
        write(4);
        const QList<int> after = sequencials(4);
        // An assertion that ends the test, because first() and last() below need a list that is
        // not empty.
        ASSERT_EQ(after.size(), c.countAfter) << c.name;
        EXPECT_EQ(after.first(), c.firstAfter) << c.name;
        EXPECT_EQ(after.last(), c.newSequencial) << c.name;
        EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << c.name;
    }
}

TEST_F(EventLogTest, OnlyTheTableOfTheDeviceIsTrimmed)
{
    // Table 2 is exactly full, so a trim that reached beyond the written table would take its row
    // 1 when table 1 gets its row.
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
    // One reading serves both Data and Hora. With two readings a row written at midnight could
    // pair the old day with the new time.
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
    // The port is a number in the call and text in the row. Port 0 is kept as "0", not as an empty
    // text.
    EXPECT_EQ(r.Porta, "65535");
    EXPECT_EQ(r.NumSerie, "00042");
    EXPECT_EQ(r.Apelido, "Portaria");
    // Obs has to be null and not merely empty, which the count of NULL values below confirms in
    // the table itself.
    EXPECT_TRUE(r.Obs.isNull());
    EXPECT_EQ(rows[1].Porta, "0");
    EXPECT_EQ(rows[1].Sequencial, 2);

    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov3 WHERE Obs IS NULL").toInt(), 2);
    EXPECT_EQ(value("SELECT Data || ' ' || Hora FROM Vek_EquiMov3 WHERE Sequencial = 1").toString(),
              "2024-12-31 23:59:58");
    // The concatenation above would turn a number into text unnoticed, so the stored types are
    // checked separately.
    EXPECT_EQ(value("SELECT typeof(Data) || typeof(Hora) FROM Vek_EquiMov3 WHERE Sequencial = 1").toString(),
              "texttext");
}

TEST_F(EventLogTest, TextsAreCutToTheirFields)
{
    // The change from a to b after 60 characters makes the place of a cut visible: the first 100
    // characters for IP are 60 a and 40 b, while the first 50 for Evento are all a.
    const QString long120 = QString(60, 'a') + QString(60, 'b');
    const QString status50 = QString(50, 's');
    log.GravaMov(1, long120, status50, long120, 1, long120, long120);
    log.GravaMov(1, "Entrada", status50 + "t", "h", 1, "1", "a");
    // A Status that ends in an ON or OFF mark keeps it when cut to 50: " - ON" takes 5 characters
    // and leaves 45 of the text, " - OFF" takes 6 and leaves 44. The row before has no such ending
    // and simply loses its 51st character.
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
    // RAISE(ABORT) undoes the failing INSERT but not the earlier statements of the transaction.
    // Row 1, deleted by the trim, is therefore back only if the log rolls the whole transaction
    // back.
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
    // The refused attempt did not use up number 1001.
    EXPECT_EQ(sequencials(6).last(), 1001);
}

TEST_F(EventLogTest, RowsAreInSequencialOrderAndClearingRestartsNumbering)
{
    // Inserted out of order, and chosen so that numeric order differs from text order, which would
    // put 10 and 100 before 2.
    fill(8, {10, 2, 7, 100});
    EXPECT_EQ(sequencials(8), (QList<int>{2, 7, 10, 100}));
    EXPECT_EQ(log.count(8), 4);

    // The next number comes from the rows present, not from a counter that outlives them: after
    // the clear it is 1, not 101.
    log.clear(8);
    EXPECT_EQ(log.count(8), 0);
    write(8);
    write(8);
    EXPECT_EQ(sequencials(8), (QList<int>{1, 2}));
}

TEST_F(EventLogTest, StoredTextIsReadAsUtf8OrElseLatin1WithoutTrailingBlanks)
{
    // In both values the byte E7 opens a UTF-8 sequence that the next byte does not continue, so
    // the text is not valid UTF-8 and is read as Latin-1. One value is a blob and the other a
    // text, and both must read alike. NumSerie is padded with blanks that the reader drops.
    run("INSERT INTO Vek_EquiMov2 (Numero, Sequencial, Status, Apelido, NumSerie, Data, Hora) "
        "VALUES ('02', 1, X'506F727469E76F', CAST(X'41E7E36F' AS TEXT), '00001               ', '2023-02-01', "
        "'08:09:10')");
    // A row in UTF-8 beside the Latin-1 one: the encoding is settled value by value, not once for
    // the table.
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

QList<qint64> sequence64(qint64 from, qint64 to)
{
    QList<qint64> numbers;
    for (qint64 s = from; s <= to; ++s)
        numbers << s;
    return numbers;
}

// Another program's row whose Sequencial is no number of the device's
// numbering: the device's rows go on being stored, numbered after its last,
// and the viewer shows every row.
TEST_F(EventLogTest, AnotherProgramsRowLeavesTheNumberingGoingOn)
{
    for (const auto &seed : test::seeds::kForeignSequencials) {
        SCOPED_TRACE(seed.name);
        log.clear(1);
        fill(1, sequence(1, 5));
        foreignRow(1, "'01'", QLatin1String(seed.sql));
        // Several appends, because each has to find its number again with the foreign row still
        // there: 6, 7 and 8 after the seeded 1 to 5.
        for (int i = 0; i < 3; ++i)
            ASSERT_NO_THROW(write(1));
        EXPECT_EQ(ownSequencials(1), sequence64(1, 8));
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1 WHERE Evento = 'Estranho'").toInt(), 1);

        const QList<EventRow> rows = log.rows(1);
        ASSERT_EQ(rows.size(), 9);
        QList<qint64> shown;
        for (const EventRow &row : rows)
            if (row.Evento != "Estranho")
                shown << row.Sequencial;
        EXPECT_EQ(shown, sequence64(1, 8));
    }
}

// The viewer shows a Sequencial that is no integer of the field as 0, and
// says so in the log once.
TEST_F(EventLogTest, TheViewerReadsAnyStoredSequencial)
{
    // The shown number is an int: 2147483647 fits, 2147483648 becomes 0. A real within the range
    // loses its fraction without a message, 7.9 giving 7, and 9e999 is beyond any double, so
    // SQLite holds it as infinity.
    const struct {
        const char *sql;
        int shown;
        bool logged;
    } cases[] = {
        {"'abc'", 0, true},
        {"'nan'", 0, true},
        {"1e300", 0, true},
        {"9e999", 0, true},
        {"9223372036854775807", 0, true},
        {"2147483648", 0, true},
        {"-2147483649", 0, true},
        {"2147483647", 2147483647, false},
        {"-5", -5, false},
        {"7.9", 7, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        log.clear(3);
        foreignRow(3, "'03'", QLatin1String(c.sql));
        // Starts after the row is in place and is new for each case, so a message found comes from
        // this case's reads.
        const test::LogCapture capture;
        for (int read = 0; read < 2; ++read) {
            const QList<EventRow> rows = log.rows(3);
            ASSERT_EQ(rows.size(), 1);
            EXPECT_EQ(rows[0].Sequencial, c.shown);
            EXPECT_EQ(rows[0].Evento, "Estranho");
        }
        if (c.logged)
            EXPECT_TRUE(capture.logged("coluna Sequencial)"));
        else
            EXPECT_TRUE(capture.notLogged("coluna Sequencial)"));
    }
}

// When the table is full, another program's rows go first: they have no
// place in the device's order.
TEST_F(EventLogTest, AFullTableLetsAnotherProgramsRowGoFirst)
{
    const struct {
        const char *name;
        const char *numero;
        const char *sequencial;
    } cases[] = {
        {"a text", "'01'", "'abc'"},
        {"a huge real", "'01'", "1e300"},
        {"the largest integer", "'01'", "9223372036854775807"},
        {"below 1", "'01'", "-5"},
        {"another device's number", "'02'", "7"},
        {"another device's number after this one's", "'99'", "7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear(1);
        // 999 own rows and the foreign one fill the table, so the append must remove exactly one
        // row. If it took an own row, ownSequencials would start at 2 instead of giving 1 to 1000.
        fill(1, sequence(1, 999));
        foreignRow(1, QLatin1String(c.numero), QLatin1String(c.sequencial));
        write(1);
        EXPECT_EQ(log.count(1), 1000);
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1 WHERE Evento = 'Estranho'").toInt(), 0);
        EXPECT_EQ(ownSequencials(1), sequence64(1, 1000));
    }
}

// Past the last number of the field, the device's rows are numbered again
// from 1 in their order, and the numbering goes on.
TEST_F(EventLogTest, NumberingGoesOnPastTheLastNumberOfTheField)
{
    using Rows = QList<std::pair<qint64, QString>>;
    const auto stored = [this] {
        Rows result;
        QSqlQuery q = run("SELECT Sequencial, Evento FROM Vek_EquiMov1 ORDER BY Sequencial");
        while (q.next())
            result.append({q.value(0).toLongLong(), q.value(1).toString()});
        return result;
    };
    // Another program's row at the last number counts as one of the device's.
    fill(1, {1, 2, 3});
    // It has the device's Numero and a number within the field, so it takes part in the
    // renumbering: 1, 2, 3 and the last number become 1 to 4, and the two appends get 5 and 6.
    foreignRow(1, "'01'", QLatin1String(test::seeds::kLastSequencial));
    write(1);
    write(1);
    EXPECT_EQ(stored(),
              (Rows{{1, "Entrada"}, {2, "Entrada"}, {3, "Entrada"}, {4, "Estranho"}, {5, "Entrada"}, {6, "Entrada"}}));

    // The device's own rows at the end of the field.
    log.clear(1);
    // The three rows become 1, 2 and 3 and the new one 4. The text 'abc' has no place in that
    // order and stays as it was.
    fill(1, {2147483645, 2147483646, 2147483647});
    foreignRow(1, "'01'", "'abc'");
    write(1);
    EXPECT_EQ(ownSequencials(1), sequence64(1, 4));
    EXPECT_EQ(value("SELECT Sequencial FROM Vek_EquiMov1 WHERE Evento = 'Estranho'").toString(), "abc");
}

// A real among the device's numbers keeps its place in their order: the
// next number comes after it, and the trim takes it in its turn.
TEST_F(EventLogTest, ARealAmongTheNumbersKeepsItsPlace)
{
    fill(1, sequence(1, 5));
    // The next number is the first whole one above the largest in order: 8 after 7.5. The unused 6
    // stays a gap.
    foreignRow(1, "'01'", "7.5");
    write(1);
    write(1);
    QStringList stored;
    QSqlQuery q = run("SELECT Sequencial, Evento FROM Vek_EquiMov1 ORDER BY Sequencial");
    while (q.next())
        stored << q.value(0).toString() + ' ' + q.value(1).toString();
    EXPECT_EQ(stored, (QStringList{"1 Entrada", "2 Entrada", "3 Entrada", "4 Entrada", "5 Entrada", "7.5 Estranho",
                                   "8 Entrada", "9 Entrada"}));
}

// The running program's writer, from its own thread: every row is stored,
// none waits for a number another program's row holds.
TEST_F(EventLogTest, TheBackgroundWriterStoresEveryRowBesideAnotherProgramsRows)
{
    fill(1, sequence(1, 5));
    for (const char *sequencial : {"'abc'", "9223372036854775807", "1e300"})
        foreignRow(1, "'01'", QLatin1String(sequencial));
    log.startBackgroundWriter();
    for (int i = 0; i < 50; ++i)
        write(1);
    // Needed before the direct query below, which does not wait for the queue.
    EXPECT_TRUE(log.flush());
    EXPECT_EQ(ownSequencials(1), sequence64(1, 55));
    // The result counts what was left unstored. Together with failedAttempts it shows that no
    // append was given up and none even failed on the way: 5 seeded and 50 written make 55.
    EXPECT_EQ(log.stopBackgroundWriter().rows, 0);
    EXPECT_EQ(log.failedAttempts(), 0);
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
    // The limit is 50 characters, and the channel and ending are kept whole. For nick20 with " -
    // ON", 20 + 5 + 2 + 5 = 32 leaves 18, and the description's 18th character is a blank, which
    // goes. With " - OFF" exactly 17 are left. Without a description, ": E01 - ON" takes 10, so 40
    // of the nickname stay.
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
    // Rows of a full table and of an empty one alternate in the queue. Table 3 loses its oldest
    // row at each append, 1 to 50 in all, and ends as 51 to 1050.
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
    // Two rows in each of the 50 rounds, one reading for each row.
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
        // Uses the same db as the test while the writer's thread stores rows, so the two meet at
        // the database's write lock. 40 rounds of 5 rows give the 200 counted below.
        EXPECT_NO_THROW(config.setDtInicio(QStringLiteral("ABCDEFGH")));
    }
    EXPECT_TRUE(log.flush());
    EXPECT_EQ(log.failedAttempts(), 0);
    EXPECT_EQ(log.count(9), 200);
}

// What the exit tells the operator and the log about entries given up.
TEST(EventLogUnstored, TextCountsRowsAndClears)
{
    // The first number counts rows, the second clears. A zero count adds no sentence, one takes
    // the singular, and two sentences are joined by a blank.
    const struct {
        EventLog::Unstored left;
        const char *text;
    } cases[] = {
        {{1, 0}, "1 evento não pôde ser gravado no banco de dados."},
        {{3, 0}, "3 eventos não puderam ser gravados no banco de dados."},
        {{0, 1}, "1 exclusão de registros de eventos não foi feita."},
        {{2, 2},
         "2 eventos não puderam ser gravados no banco de dados. "
         "2 exclusões de registros de eventos não foram feitas."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.left.text(), QString::fromUtf8(c.text)) << c.text;
}
