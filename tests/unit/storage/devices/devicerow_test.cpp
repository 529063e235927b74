/*
 * These tests exercise a DeviceTable from two sides: rows saved through it are inspected with raw
 * SQL, and rows planted with raw SQL are read back through it. The helpers build DeviceRow values,
 * compare them field by field and reduce a result to its numbers. The table, the fixture's queries
 * and the event logs made in some tests work on one database, so each sees what the others wrote.
 * Tests that loop over cases clear the registry on each turn, because the schema lets neither
 * Numero nor Local occur twice.
 */
#include "foreignvalues.h"
#include "logcapture.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage_fixture.h"

#include <QLoggingCategory>
#include <QSqlRecord>
#include <functional>

using namespace zelto;

namespace {

// Builds a plausible row from the two required texts. An empty ordem falls back to the number, so
// device("01", "Bravo") gets Ordem "01"; a test that needs an empty Ordem has to set the field
// itself.
DeviceRow device(const QString &numero, const QString &local, const QString &ordem = {})
{
    DeviceRow row;
    row.Numero = numero;
    row.Local = local;
    row.NumSerie = "00123";
    row.Modelo = "ZELTO44";
    row.NumEnt = 4;
    row.NumSai = 4;
    row.IP = "192.168.0.10";
    row.Porta = "5000";
    row.Ordem = ordem.isEmpty() ? numero : ordem;
    return row;
}

// A row in which every column the system writes holds a value of its own, so
// that a value landing in the wrong column shows.
DeviceRow distinctRow()
{
    DeviceRow row = device("07", "Portaria");
    row.NumSerie = "54321";
    row.Modelo = "ZELTO22";
    row.NumEnt = 12;
    row.NumSai = 8;
    row.IP = "host.example";
    row.Porta = "6001";
    row.Conectar_aut = true;
    row.Ordem = "03";
    for (int n = 1; n <= 20; ++n) {
        InputConfig &in = row.ent[n - 1];
        in.desc = QStringLiteral("ENTRADA %1").arg(n);
        // Each flag follows a different divisor, so two swapped flags differ for some n: at 2 only
        // nanf is set, at 3 only som, at 5 only pu.
        in.nanf = n % 2 == 0;
        in.som = n % 3 == 0;
        in.pu = n % 5 == 0;
        OutputConfig &out = row.sai[n - 1];
        out.desc = QStringLiteral("SAIDA %1").arg(n);
        out.pulso = n % 4 == 0;
        // The added quarter is exact in binary and keeps the value from ever being whole, so a
        // column that dropped fractions would show: output 20 holds 20.25.
        out.tempo = n + 0.25;
    }
    return row;
}

// Uses EXPECT rather than ASSERT, so one run reports every field that differs. The round-trip
// tests see only what is compared here: a field added to DeviceRow needs a line here too, or its
// loss goes unnoticed.
void expectSameRow(const DeviceRow &a, const DeviceRow &b)
{
    EXPECT_EQ(a.Numero, b.Numero);
    EXPECT_EQ(a.Local, b.Local);
    EXPECT_EQ(a.NumSerie, b.NumSerie);
    EXPECT_EQ(a.Modelo, b.Modelo);
    EXPECT_EQ(a.NumEnt, b.NumEnt);
    EXPECT_EQ(a.NumSai, b.NumSai);
    EXPECT_EQ(a.IP, b.IP);
    EXPECT_EQ(a.Porta, b.Porta);
    EXPECT_EQ(a.Conectar_aut, b.Conectar_aut);
    EXPECT_EQ(a.Ordem, b.Ordem);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(a.ent[i].desc, b.ent[i].desc) << "input " << i + 1;
        EXPECT_EQ(a.ent[i].nanf, b.ent[i].nanf) << "input " << i + 1;
        EXPECT_EQ(a.ent[i].som, b.ent[i].som) << "input " << i + 1;
        EXPECT_EQ(a.ent[i].pu, b.ent[i].pu) << "input " << i + 1;
        EXPECT_EQ(a.sai[i].desc, b.sai[i].desc) << "output " << i + 1;
        EXPECT_EQ(a.sai[i].pulso, b.sai[i].pulso) << "output " << i + 1;
        EXPECT_DOUBLE_EQ(a.sai[i].tempo, b.sai[i].tempo) << "output " << i + 1;
    }
}

// Keeps the order of the rows, so a single list comparison checks both which devices were read and
// their sequence.
QStringList numeros(const QList<DeviceRow> &rows)
{
    QStringList result;
    for (const DeviceRow &r : rows)
        result << r.Numero;
    return result;
}

} // namespace

class DeviceTableTest : public zelto::test::StorageFixture
{
protected:
    // Built from the base's db, which exists by then because a base class is constructed before
    // the members of the derived one.
    DeviceTable table{db};
};

TEST_F(DeviceTableTest, EveryColumnIsWrittenUnderItsOwnName)
{
    const DeviceRow row = distinctRow();
    table.save(row);

    // Reads the columns by name and not through the table: a save and a read that swapped the same
    // two columns would cancel out in a round trip. The table's own read is compared only at the
    // end, once the stored values are known to be right.
    QSqlQuery q = run("SELECT * FROM Vek_Equi");
    ASSERT_TRUE(q.next());
    const QSqlRecord r = q.record();
    EXPECT_EQ(r.value("Numero").toString(), "07");
    EXPECT_EQ(r.value("Local").toString(), "Portaria");
    EXPECT_EQ(r.value("NumSerie").toString(), "54321");
    EXPECT_EQ(r.value("Modelo").toString(), "ZELTO22");
    EXPECT_EQ(r.value("NumEnt").toInt(), 12);
    EXPECT_EQ(r.value("NumSai").toInt(), 8);
    EXPECT_EQ(r.value("IP").toString(), "host.example");
    EXPECT_EQ(r.value("Porta").toString(), "6001");
    EXPECT_EQ(r.value("Conectar_aut").toInt(), 1);
    EXPECT_EQ(r.value("Ordem").toString(), "03");
    for (int n = 1; n <= 20; ++n) {
        const QString e = QStringLiteral("ENT%1_").arg(n);
        EXPECT_EQ(r.value(e + "DESC").toString(), QStringLiteral("ENTRADA %1").arg(n));
        EXPECT_EQ(r.value(e + "NANF").toInt(), n % 2 == 0 ? 1 : 0) << n;
        EXPECT_EQ(r.value(e + "SOM").toInt(), n % 3 == 0 ? 1 : 0) << n;
        EXPECT_EQ(r.value(e + "PU").toInt(), n % 5 == 0 ? 1 : 0) << n;
        EXPECT_TRUE(r.value(e + "PU_SILENCIAR").isNull()) << n;
        const QString s = QStringLiteral("SAI%1_").arg(n);
        EXPECT_EQ(r.value(s + "DESC").toString(), QStringLiteral("SAIDA %1").arg(n));
        EXPECT_EQ(r.value(s + "PULSO").toInt(), n % 4 == 0 ? 1 : 0) << n;
        EXPECT_EQ(value(QStringLiteral("SELECT typeof(%1) FROM Vek_Equi").arg(s + "TEMPO")).toString(), "real");
        EXPECT_DOUBLE_EQ(r.value(s + "TEMPO").toDouble(), n + 0.25) << n;
    }
    for (const char *unused : {"Modelo_desc", "NumExp_Ent8", "NumExp_Sai4"})
        EXPECT_TRUE(r.value(unused).isNull()) << unused;

    const auto read = table.findByNumero("07");
    ASSERT_TRUE(read.has_value());
    expectSameRow(*read, row);
}

TEST_F(DeviceTableTest, UpdateRewritesEveryUsedColumnAndLeavesTheOthers)
{
    table.save(distinctRow());
    // Gives values to four columns that a save does not write, so that the update below has
    // something to lose if it touched them.
    run("UPDATE Vek_Equi SET Modelo_desc = 'x', NumExp_Ent8 = 3, NumExp_Sai4 = 4, ENT5_PU_SILENCIAR = 1");

    // All but four fields keep their defaults, so the save has to overwrite the old texts, flags
    // and times instead of skipping fields that look unset. The 0.1 has no exact binary form and
    // shows whether a time survives at full precision.
    DeviceRow changed;
    changed.Numero = "07";
    changed.Local = "Garagem";
    changed.sai[19].tempo = 0.1;
    table.save(changed);

    EXPECT_EQ(table.count(), 1);
    const auto read = table.findByNumero("07");
    ASSERT_TRUE(read.has_value());
    expectSameRow(*read, changed);
    // In SQL, joining with NULL gives NULL, so one lost value would empty the whole text; intact,
    // 'x', 3, 4 and 1 join to "x341".
    EXPECT_EQ(value("SELECT Modelo_desc || NumExp_Ent8 || NumExp_Sai4 || ENT5_PU_SILENCIAR FROM Vek_Equi").toString(),
              "x341");
}

TEST_F(DeviceTableTest, TextsAreCutToTheirFieldSizes)
{
    // One column, its size in characters, and a setter for the matching field, since the fields
    // sit in different parts of the row.
    struct Case {
        const char *column;
        int size;
        std::function<void(DeviceRow &, const QString &)> set;
    };
    const QList<Case> cases{
        {"Local", 20, [](DeviceRow &r, const QString &t) { r.Local = t; }},
        {"NumSerie", 20, [](DeviceRow &r, const QString &t) { r.NumSerie = t; }},
        {"Modelo", 30, [](DeviceRow &r, const QString &t) { r.Modelo = t; }},
        {"IP", 100, [](DeviceRow &r, const QString &t) { r.IP = t; }},
        {"Porta", 10, [](DeviceRow &r, const QString &t) { r.Porta = t; }},
        {"Ordem", 2, [](DeviceRow &r, const QString &t) { r.Ordem = t; }},
        {"ENT1_DESC", 50, [](DeviceRow &r, const QString &t) { r.ent[0].desc = t; }},
        {"ENT20_DESC", 50, [](DeviceRow &r, const QString &t) { r.ent[19].desc = t; }},
        {"SAI1_DESC", 50, [](DeviceRow &r, const QString &t) { r.sai[0].desc = t; }},
        {"SAI20_DESC", 50, [](DeviceRow &r, const QString &t) { r.sai[19].desc = t; }},
    };
    for (const Case &c : cases) {
        // A text that just fits, one that is a single character too long and one far too long; for
        // Ordem these are 2, 3 and 32 characters.
        for (const int length : {c.size, c.size + 1, c.size + 30}) {
            // Neighbouring letters differ, so the comparison also shows which end was cut: three
            // letters for Ordem give "abc", which must be stored as "ab".
            QString text;
            for (int i = 0; i < length; ++i)
                text += QChar(u'a' + i % 26);
            DeviceRow row = device("01", "Nome");
            c.set(row, text);
            table.save(row);
            EXPECT_EQ(value(QStringLiteral("SELECT %1 FROM Vek_Equi").arg(c.column)).toString(), text.left(c.size))
                << c.column << " of " << length;
            // Makes each turn start with an insert; the column query has no WHERE and relies on
            // there being a single row.
            table.remove("01");
        }
    }

    DeviceRow row = device("123", "Nome");
    table.save(row);
    EXPECT_EQ(value("SELECT Numero FROM Vek_Equi").toString(), "12");

    // Accented characters count as one each.
    row = device("02", QStringLiteral("Ação-Ação-Ação-Ação-Ação"));
    table.save(row);
    // "Ação-" has 5 characters but 7 bytes in UTF-8, so the 20 characters kept here take 28 bytes.
    // A cut counted in bytes would end earlier.
    EXPECT_EQ(table.findByNumero("02")->Local, QStringLiteral("Ação-Ação-Ação-Ação-"));
}

TEST_F(DeviceTableTest, NumeroAndLocalAreRequired)
{
    // Texts of blanks count as missing, just as empty ones do. The Ordem is given as "01" because
    // device() would otherwise copy the empty number into it, and the refusal could then have
    // another cause.
    for (const auto &[numero, local] :
         QList<std::pair<QString, QString>>{{"", "Nome"}, {"01", ""}, {"  ", "Nome"}, {"01", "   "}}) {
        EXPECT_THROW(table.save(device(numero, local, "01")), StorageError)
            << numero.toStdString() << "/" << local.toStdString();
    }
    // A refused save must leave no row behind, not merely throw.
    EXPECT_EQ(table.count(), 0);
}

TEST_F(DeviceTableTest, ANicknameOfAnotherDeviceIsRefused)
{
    table.save(device("01", "Portaria"));
    // Caught by hand instead of with EXPECT_THROW, because the message itself is checked. FAIL
    // ends the test if the save goes through.
    try {
        table.save(device("02", "Portaria"));
        FAIL() << "second device with the same nickname";
    } catch (const StorageError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Dispositivo já cadastrado!"));
    }
    // Nicknames that agree in their first 20 characters are the same once cut.
    table.save(device("03", "Portao de entrada da garagem"));
    // Both nicknames become "Portao de entrada da", which is exactly 20 characters, so the
    // comparison has to be made on the cut text.
    EXPECT_THROW(table.save(device("04", "Portao de entrada da cozinha")), StorageError);
    EXPECT_EQ(table.count(), 2);
    // Saving a device under its own nickname is an update.
    table.save(device("01", "Portaria"));
    EXPECT_EQ(table.count(), 2);
}

TEST_F(DeviceTableTest, TheDatabaseRefusesDuplicateNumeroOrLocal)
{
    run("INSERT INTO Vek_Equi (Numero, Local) VALUES ('01', 'A')");
    // Each statement repeats one column and gives the other a new value, so the two unique
    // constraints are tested apart. Going past save shows that the schema itself holds the rule,
    // for other programs as well.
    for (const char *statement : {"INSERT INTO Vek_Equi (Numero, Local) VALUES ('01', 'B')",
                                  "INSERT INTO Vek_Equi (Numero, Local) VALUES ('02', 'A')"}) {
        QSqlQuery q(db.connection());
        EXPECT_FALSE(q.exec(statement)) << statement;
    }
}

TEST_F(DeviceTableTest, RowsComeInTheChosenOrder)
{
    table.save(device("01", "Bravo", "03"));
    table.save(device("02", "Charlie", "01"));
    table.save(device("03", "Alfa", "02"));
    // The rows are chosen so that the three orderings give three different lists: by Local it is
    // Alfa, Bravo, Charlie, hence 03, 01, 02, while Ordem 01, 02, 03 gives 02, 03, 01.
    EXPECT_EQ(numeros(table.rows(DeviceTable::Ordering::Local)), (QStringList{"03", "01", "02"}));
    EXPECT_EQ(numeros(table.rows(DeviceTable::Ordering::Ordem)), (QStringList{"02", "03", "01"}));
    EXPECT_EQ(numeros(table.rows(DeviceTable::Ordering::Numero)), (QStringList{"01", "02", "03"}));
    EXPECT_EQ(table.count(), 3);
}

// Another program filled the registry with rows whose numbers sort before
// the devices': a read takes at most its bound, every device among them, in
// the chosen order, and the log says once that the table holds more.
TEST_F(DeviceTableTest, RowsPastTheBoundLeaveTheDevicesAndAreNamedOnce)
{
    table.save(device("02", "Bravo", "01"));
    table.save(device("01", "Alfa", "02"));
    // Adds three times the bound, all with Ordem '00', which sorts before the devices' "01" and
    // "02". A read that simply took the first rows in this order would fill its bound with them
    // and lose both devices. The running n keeps each Numero and Local unique.
    run(QStringLiteral("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT %1) "
                       "INSERT INTO Vek_Equi (Numero, Local, Ordem) SELECT 'F' || n, 'x' || n, '00' FROM c")
            .arg(DeviceTable::mostRowsRead * 3));
    zelto::test::LogCapture logged;
    for (int read = 0; read < 2; ++read) {
        const QStringList shown = numeros(table.rows(DeviceTable::Ordering::Ordem));
        ASSERT_EQ(shown.size(), DeviceTable::mostRowsRead);
        // The devices come last among the rows given, after the '00' rows. Device 02 has Ordem
        // "01" and so precedes device 01, whose Ordem is "02".
        EXPECT_EQ(shown.indexOf(QStringLiteral("02")), DeviceTable::mostRowsRead - 2) << "the chosen order";
        EXPECT_EQ(shown.indexOf(QStringLiteral("01")), DeviceTable::mostRowsRead - 1);
    }
    EXPECT_TRUE(
        logged.logged(QStringLiteral("A tabela Vek_Equi tem mais de %1 linhas").arg(DeviceTable::mostRowsRead)));
}

TEST_F(DeviceTableTest, LookUpByNicknameOrNumber)
{
    table.save(device("01", "Bravo"));
    table.save(device("02", "Alfa"));
    EXPECT_EQ(table.findByLocal("Alfa")->Numero, "02");
    EXPECT_EQ(table.findByNumero("01")->Local, "Bravo");
    // A nickname matches only as a whole and in its exact case; neither another case nor a
    // beginning of it finds the device.
    EXPECT_FALSE(table.findByLocal("alfa").has_value());
    EXPECT_FALSE(table.findByLocal("Alf").has_value());
    EXPECT_FALSE(table.findByNumero("03").has_value());
}

TEST_F(DeviceTableTest, RemoveTakesTheEventRowsAndTheDevice)
{
    // The log uses the same database as the table, so a remove can reach its rows. The log takes
    // the device as an integer: rows written for 3 belong to the device with Numero "03".
    EventLog log(db);
    table.save(device("03", "Tres"));
    table.save(device("04", "Quatro"));
    for (int i = 0; i < 5; ++i) {
        log.GravaMov(3, "Conexao", "Conectado a Tres", "h", 1, "00003", "Tres");
        log.GravaMov(4, "Conexao", "Conectado a Quatro", "h", 1, "00004", "Quatro");
    }
    EXPECT_TRUE(table.remove("03"));
    EXPECT_FALSE(table.findByNumero("03").has_value());
    EXPECT_EQ(log.count(3), 0);
    EXPECT_EQ(log.count(4), 5);
    EXPECT_TRUE(table.findByNumero("04").has_value());

    // A number that is no longer there, or never was, gives false instead of an exception, and the
    // other device's events stay.
    EXPECT_FALSE(table.remove("03"));
    EXPECT_FALSE(table.remove("09"));
    EXPECT_EQ(log.count(4), 5);
}

TEST_F(DeviceTableTest, ADeviceOutsideTheTableRangeLosesOnlyItsRow)
{
    EventLog log(db);
    // Planted with raw SQL as a number just past 20. Events are then logged for 1 and 20, the ends
    // of the range, so a 21 wrongly wrapped or clamped onto either would show as a lost row.
    run("INSERT INTO Vek_Equi (Numero, Local) VALUES ('21', 'Extra')");
    log.GravaMov(1, "Conexao", "x", "h", 1, "1", "a");
    log.GravaMov(20, "Conexao", "x", "h", 1, "1", "a");
    EXPECT_TRUE(table.remove("21"));
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(log.count(1), 1);
    EXPECT_EQ(log.count(20), 1);
}

TEST_F(DeviceTableTest, AFailedRemoveKeepsTheEventRowsToo)
{
    EventLog log(db);
    table.save(device("05", "Cinco"));
    for (int i = 0; i < 3; ++i)
        log.GravaMov(5, "Entrada", "Cinco: E01 - ON", "h", 1, "00005", "Cinco");
    // Makes the deletion of the device row fail inside SQLite. ABORT undoes only the statement
    // that failed, so event rows deleted earlier in the same remove come back only if the whole
    // transaction is rolled back.
    run("CREATE TRIGGER keep BEFORE DELETE ON Vek_Equi BEGIN SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_THROW(table.remove("05"), StorageError);
    EXPECT_EQ(log.count(5), 3);
    EXPECT_TRUE(table.findByNumero("05").has_value());
}

TEST_F(DeviceTableTest, NextFreeNumeroIsTheSmallestGap)
{
    struct Case {
        QStringList used;
        QString expected;
    };
    QStringList all;
    // Pads to two digits, so 7 becomes "07", the form in which the numbers are stored and
    // compared.
    for (int n = 1; n <= 20; ++n)
        all << QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
    QStringList allBut7 = all;
    allBut7.removeAll("07");
    // The answer is the lowest unused number, not the highest plus one: with "02" and "20" taken
    // it is "01". A "21" neither fills the gap at "07" nor counts as a device, and with all twenty
    // taken the answer is empty.
    const QList<Case> cases{
        {{}, "01"},
        {{"01", "02"}, "03"},
        {{"01", "03"}, "02"},
        {{"02", "20"}, "01"},
        {allBut7, "07"},
        {allBut7 + QStringList{"21"}, "07"},
        {all, ""},
    };
    for (const Case &c : cases) {
        run("DELETE FROM Vek_Equi");
        for (const QString &n : c.used)
            table.save(device(n, "Dispositivo " + n));
        EXPECT_EQ(table.nextFreeNumero(), c.expected) << c.used.join(',').toStdString();
    }
}

// Another program's rows that read alike: every row read saves back
// unchanged, touching only itself, and what is stored as the key and the
// nickname stays as it was. A row whose Numero the read cannot give back as
// stored is not read, so that no save or deletion reaches a row by it.
TEST_F(DeviceTableTest, EveryRowReadSavesBackUnchanged)
{
    // The rows are SQL text, so that bytes and storage types can be planted exactly. In the first
    // case both nicknames read as "PORTARIA PRINCIPAL N", yet 02 comes before 01 because the
    // stored NOROESTE sorts before NORTE: the order comes from the full text, not the cut one.
    const struct {
        const char *name;
        const char *rows;     // VALUES of (Numero, Local)
        QStringList readable; // the numbers read, in nickname order
        QStringList logged;   // the bytes of each row left out, told each on a line of its own
    } cases[] = {
        {"nicknames equal in their first 20 characters",
         "('01', 'PORTARIA PRINCIPAL NORTE'), ('02', 'PORTARIA PRINCIPAL NOROESTE')",
         {"02", "01"},
         {}},
        {"a nickname with trailing blanks", "('01', 'PORTARIA'), ('02', 'PORTARIA   ')", {"01", "02"}, {}},
        {"a nickname in UTF-8 and in a single-byte code page",
         "('01', CAST(X'41C3A7C3A36F' AS TEXT)), ('02', CAST(X'41E7E36F' AS TEXT))",
         {"01", "02"},
         {}},
        {"another program's numbers that begin as the devices'",
         "('10', 'DEZ'), ('100', 'CEM'), ('209', 'DUZENTOS E NOVE'), ('20', 'VINTE')",
         {"100", "10", "209", "20"},
         {}},
        {"numbers the read cannot give back as stored",
         "('05', 'CINCO'), ('05 ', 'CINCO COM BRANCO'), (X'3035', 'CINCO EM BYTES'), ('0500000000000', 'LONGO'), "
         "(CAST(X'30BF' AS TEXT), 'PORTARIA')",
         {"05"},
         {"lido \"05\", gravado como os bytes 30 35 20)", "lido \"05\", gravado como os bytes 30 35)",
          "lido \"0500000000\", gravado como os bytes 30 35 30 30 30 30 30 30 30 30 30 30 30)",
          "gravado como os bytes 30 BF)"}},
    };
    // A picture of the keys and nicknames of the whole table as bytes, in which trailing blanks
    // and invalid UTF-8 stay visible. The rows '10', 'DEZ' and '100', 'CEM' give "3130:44455A
    // 313030:43454D".
    const QString stored = QStringLiteral("SELECT group_concat(hex(Numero) || ':' || hex(Local), ' ') FROM (SELECT "
                                          "Numero, Local FROM Vek_Equi ORDER BY rowid)");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM Vek_Equi");
        run(QStringLiteral("INSERT INTO Vek_Equi (Numero, Local) VALUES %1").arg(QLatin1String(c.rows)));
        const QVariant before = value(stored);
        const zelto::test::LogCapture log;
        const QList<DeviceRow> rows = table.rows(DeviceTable::Ordering::Local);
        EXPECT_EQ(numeros(rows), c.readable);
        // Taken before the saves below, so that only what the read reported is counted.
        const QStringList warnings = log.warnings();
        EXPECT_EQ(warnings.size(), c.logged.size()) << warnings.join(QLatin1Char('\n')).toStdString();
        // With the total already checked, one match for each fragment pairs the warnings with the
        // rows left out. The closing bracket matters: "30 35)" does not match the row whose bytes
        // are "30 35 20)".
        for (const QString &bytes : c.logged)
            EXPECT_EQ(warnings.filter(bytes).size(), 1) << bytes.toStdString();
        for (const DeviceRow &row : rows) {
            // Two rows may now carry the same cut nickname, and saving either must still pass: a
            // row already stored under its number is not refused for a likeness it had before.
            EXPECT_NO_THROW(table.save(row)) << row.Numero.toStdString();
            expectSameRow(*table.findByNumero(row.Numero), row);
        }
        // Compares every row, not just the saved one. A save that cut "100" to "10" would
        // overwrite the device of that number and show here, as would a nickname shortened to its
        // 20 characters.
        EXPECT_EQ(value(stored), before);
    }
    // Deleting another program's "100" leaves the device "10".
    run("DELETE FROM Vek_Equi");
    run("INSERT INTO Vek_Equi (Numero, Local) VALUES ('10', 'DEZ'), ('100', 'CEM')");
    // A save cuts a new number to two characters, as "123" becomes "12" in the size test. A
    // removal that did the same would delete "10" here, so it has to match the stored key whole.
    EXPECT_TRUE(table.remove("100"));
    EXPECT_EQ(numeros(table.rows(DeviceTable::Ordering::Numero)), QStringList{"10"});
}

// Only the devices' own numbers, exactly as stored, take a number: another
// program's "100" … "209" (or "07 ", or the bytes of "07") leave "10" … "20"
// (or "07") free.
TEST_F(DeviceTableTest, NextFreeNumeroCountsOnlyTheDevicesNumbersExactly)
{
    const struct {
        const char *name;
        const char *numbers; // VALUES of Numero, Local taken from it
        const char *expected;
    } cases[] = {
        {"the devices 01 to 09 and another program's 100",
         "('01'), ('02'), ('03'), ('04'), ('05'), ('06'), ('07'), "
         "('08'), ('09'), ('100')",
         "10"},
        {"another program's 100 to 209 only", "('100'), ('110'), ('150'), ('199'), ('200'), ('209')", "01"},
        {"07 with a blank and as bytes", "('01'), ('02'), ('03'), ('04'), ('05'), ('06'), ('07 '), (X'3037'), ('070')",
         "07"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM Vek_Equi");
        // SQLite names the only column of a bare VALUES list column1. Taking Local from its hex
        // form gives each row a printable nickname of its own, even where Numero is a blob: '07 '
        // gives D303720 and X'3037' gives D3037.
        run(QStringLiteral("INSERT INTO Vek_Equi (Numero, Local) SELECT column1, 'D' || hex(column1) FROM (VALUES %1)")
                .arg(QLatin1String(c.numbers)));
        // In the last case a comparison that trimmed blanks, converted bytes to text or looked
        // only at the first two characters would take 07 as used and answer 08.
        EXPECT_EQ(table.nextFreeNumero(), QLatin1String(c.expected));
    }
    run("DELETE FROM Vek_Equi");
    run("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 20) INSERT INTO Vek_Equi (Numero, "
        "Local) SELECT printf('%02d', n), 'D' || n FROM c");
    // QString treats null and empty as equal, so either form passes for "no number left".
    EXPECT_EQ(table.nextFreeNumero(), QString());
}

// However many rows another program added, the registry's reads ask SQLite
// for the work of the rows they give and no more: the steps of SQLite's
// machine (counted every thousand by the connection's progress check) are
// about the same over 100 rows of another program's as over 100,000.
TEST_F(DeviceTableTest, TheReadsWorkAsMuchWhateverTheTableHolds)
{
    for (const int n : {1, 2, 3})
        table.save(device(QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')), QStringLiteral("D%1").arg(n)));
    int checks = 0;
    // The callback serves only as a counter; it returns false each time, so it never asks for a
    // statement to be interrupted.
    db.interruptWhen([&checks] {
        ++checks;
        return false;
    });
    const auto work = [&] {
        // Reset on entry, so the steps spent on planting and deleting foreign rows between the two
        // measurements are not counted.
        checks = 0;
        for (const auto ordering :
             {DeviceTable::Ordering::Local, DeviceTable::Ordering::Ordem, DeviceTable::Ordering::Numero})
            (void)table.rows(ordering);
        (void)table.nextFreeNumero();
        (void)table.findByLocal(QStringLiteral("D2"));
        // Device 02 already exists under this nickname, so this is an update and the table holds
        // the same rows after each measurement.
        table.save(device("02", "D2"));
        return checks;
    };
    const QString foreign = QStringLiteral("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT %1) "
                                           "INSERT INTO Vek_Equi (Numero, Local, Ordem) SELECT 'F' || n, 'x' || n, "
                                           "'00' FROM c");
    run(foreign.arg(DeviceTable::mostRowsRead));
    const int few = work();
    // The second filling starts again at F1, which would break the unique constraints if the first
    // rows were still there. The three devices stay, as their numbers do not begin with F.
    run("DELETE FROM Vek_Equi WHERE Numero LIKE 'F%'");
    run(foreign.arg(100000));
    const int many = work();
    // Without this, a counter that never ran would give 0 twice and pass the comparison below.
    EXPECT_GT(few, 0);
    // The counts are coarse, hence the leeway: 10 checks over few rows would allow 25 over many. A
    // single scan of 100,000 rows costs at least one step a row, which is about 100 checks.
    EXPECT_LE(many, 2 * few + 5) << few << " checks over " << DeviceTable::mostRowsRead << " others";
}

TEST_F(DeviceTableTest, StoredTextIsReadAsUtf8OrElseLatin1WithoutTrailingBlanks)
{
    struct Case {
        const char *storedAs; // SQL expression for Local
        QString expected;
    };
    // The bytes decide how a text is read. In 41 E7 E3 6F the E7 would open a UTF-8 sequence, but
    // E3 cannot continue one, so the text is taken as Latin-1. Blanks are dropped at the end only;
    // leading ones are kept.
    const QList<Case> cases{
        {"X'41C3A7C3A36F'", QStringLiteral("Ação")},              // UTF-8 bytes
        {"X'41E7E36F'", QStringLiteral("Ação")},                  // single-byte text
        {"CAST(X'50E774696F' AS TEXT)", QStringLiteral("Pçtio")}, // single-byte, typed text
        {"'Portaria   '", QStringLiteral("Portaria")},
        {"'  Portaria'", QStringLiteral("  Portaria")},
    };
    for (const Case &c : cases) {
        run("DELETE FROM Vek_Equi");
        // The same expression fills both columns, so the nickname and an input's description are
        // held to the same decoding. It is inserted as SQL text because a bound value could not
        // carry the CAST.
        run(QStringLiteral("INSERT INTO Vek_Equi (Numero, Local, ENT1_DESC) VALUES ('01', %1, %1)").arg(c.storedAs));
        const QList<DeviceRow> rows = table.rows(DeviceTable::Ordering::Local);
        // Must be an ASSERT: the lines below index the first row.
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].Local, c.expected) << c.storedAs;
        EXPECT_EQ(rows[0].ent[0].desc, c.expected) << c.storedAs;
    }

    // What the system writes is UTF-8.
    run("DELETE FROM Vek_Equi");
    table.save(device("01", QStringLiteral("Ação")));
    // Looks at the bytes, because a read through the table accepts Latin-1 too and would give
    // "Ação" whichever way it had been written.
    EXPECT_EQ(value("SELECT hex(CAST(Local AS BLOB)) FROM Vek_Equi").toString(), "41C3A7C3A36F");
}

// Another program's texts, however long, are read as the system's fields
// hold them: cut to the field's size.
TEST_F(DeviceTableTest, ALongStoredTextIsReadCutToItsField)
{
    using Get = std::function<QString(const DeviceRow &)>;
    const struct {
        const char *column;
        int size;
        Get get;
    } columns[] = {
        {"Local", 20, [](const DeviceRow &r) { return r.Local; }},
        {"NumSerie", 20, [](const DeviceRow &r) { return r.NumSerie; }},
        {"Modelo", 30, [](const DeviceRow &r) { return r.Modelo; }},
        {"IP", 100, [](const DeviceRow &r) { return r.IP; }},
        {"Porta", 10, [](const DeviceRow &r) { return r.Porta; }},
        {"Ordem", 2, [](const DeviceRow &r) { return r.Ordem; }},
        {"ENT1_DESC", 50, [](const DeviceRow &r) { return r.ent[0].desc; }},
        {"SAI20_DESC", 50, [](const DeviceRow &r) { return r.sai[19].desc; }},
    };
    // Each text is expected back as its one character repeated to the field's size. The UTF-8 and
    // Latin-1 texts give the same character from two bytes and from one, so 20 characters need 40
    // bytes in the first and 20 in the second.
    const struct {
        const char *name;
        const char *sql;
        QChar character;
    } texts[] = {
        {"ASCII", test::seeds::kLongText, QLatin1Char('A')},
        {"UTF-8", test::seeds::kLongUtf8Text, QChar(0xE7)},
        {"Latin-1", test::seeds::kLongLatin1Text, QChar(0xE7)},
    };
    for (const auto &text : texts) {
        SCOPED_TRACE(text.name);
        run("DELETE FROM Vek_Equi");
        // Both lists grow together, so each name stands at the position of its value in the
        // statement.
        QStringList names{"Numero"};
        QStringList values{"'01'"};
        for (const auto &c : columns) {
            names << c.column;
            values << text.sql;
        }
        run(QStringLiteral("INSERT INTO Vek_Equi (%1) VALUES (%2)").arg(names.join(", "), values.join(", ")));
        const QList<DeviceRow> rows = table.rows(DeviceTable::Ordering::Ordem);
        ASSERT_EQ(rows.size(), 1);
        for (const auto &c : columns)
            EXPECT_EQ(c.get(rows[0]), QString(c.size, text.character)) << c.column;
    }
}

namespace {

using GetNumber = std::function<double(const DeviceRow &)>;

// Widens the count to double, so that counts and times can share one table of cases.
double numEnt(const DeviceRow &r)
{
    return r.NumEnt;
}
double numSai(const DeviceRow &r)
{
    return r.NumSai;
}
double firstTempo(const DeviceRow &r)
{
    return r.sai[0].tempo;
}
double lastTempo(const DeviceRow &r)
{
    return r.sai[19].tempo;
}

} // namespace

// A stored number the system cannot use reads as 0 and is named in the log
// once, however often the row is read; one it can use reads as stored,
// written as text too, and tells nothing.
TEST_F(DeviceTableTest, ANumberTheSystemCannotUseReadsAsZeroAndIsLoggedOnce)
{
    // The stored part pairs a label for the trace with the SQL expression to plant; bad tells
    // whether the log must name the column or stay silent about it.
    struct Case {
        const char *column;
        GetNumber get;
        test::seeds::Stored stored;
        double expected;
        bool bad;
    };
    // Counts are usable from 0 to 20 and times from 0 to 99.9, both ends included. A value outside
    // becomes 0 and is not clamped: 21 inputs read as 0, not 20. NULL also reads as 0, but without
    // a line in the log.
    QList<Case> cases{
        {"NumEnt", numEnt, {"below 0", "-1"}, 0, true},
        {"NumEnt", numEnt, {"beyond 20", "21"}, 0, true},
        {"NumSai", numSai, {"beyond 20", "2147483647"}, 0, true},
        {"SAI1_TEMPO", firstTempo, {"below 0", "-0.5"}, 0, true},
        {"SAI1_TEMPO", firstTempo, {"beyond 99.9", "100"}, 0, true},
        {"SAI20_TEMPO", lastTempo, {"far beyond", "1e18"}, 0, true},
        {"NumEnt", numEnt, {"the most", "20"}, 20, false},
        {"NumEnt", numEnt, {"a text", "'12'"}, 12, false},
        {"NumSai", numSai, {"a real", "4.0"}, 4, false},
        {"SAI1_TEMPO", firstTempo, {"the most", "99.9"}, 99.9, false},
        {"SAI1_TEMPO", firstTempo, {"a decimal comma", "'2,5'"}, 2.5, false},
        {"SAI1_TEMPO", firstTempo, {"blanks around", "' 1.5 '"}, 1.5, false},
        {"SAI1_TEMPO", firstTempo, {"null", "NULL"}, 0, false},
    };
    // Adds every shared bad value for each of four columns, the first and last output's times
    // among them.
    for (const auto &[column, get] : {std::pair<const char *, GetNumber>{"NumEnt", numEnt},
                                      {"NumSai", numSai},
                                      {"SAI1_TEMPO", firstTempo},
                                      {"SAI20_TEMPO", lastTempo}})
        for (const test::seeds::Stored &seed : test::seeds::kBadNumbers)
            cases.append({column, get, seed, 0, true});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.column) + " holding " + c.stored.name);
        run("DELETE FROM Vek_Equi");
        run(QStringLiteral("INSERT INTO Vek_Equi (Numero, Local, %1) VALUES ('01', 'X', %2)")
                .arg(QLatin1String(c.column), QLatin1String(c.stored.sql)));
        const test::LogCapture log;
        for (int read = 0; read < 2; ++read) {
            const QList<DeviceRow> rows = table.rows(DeviceTable::Ordering::Local);
            ASSERT_EQ(rows.size(), 1);
            EXPECT_DOUBLE_EQ(c.get(rows[0]), c.expected);
            // A bad number costs only its own field; the rest of the row is read as usual.
            EXPECT_EQ(rows[0].Local, "X");
        }
        const QString named =
            QStringLiteral("(tabela Vek_Equi, dispositivo 01, coluna %1)").arg(QLatin1String(c.column));
        // The same device and column return in many cases with different values, and each new bad
        // value still has to be named. What has been told is therefore remembered by value as
        // well, not by column alone.
        EXPECT_TRUE(c.bad ? log.logged(named) : log.notLogged(named));
    }
}

// The registry's lines are in the registry's log category: its name
// silences them, the store's does not.
TEST_F(DeviceTableTest, TheRegistrysLinesAreInItsOwnLogCategory)
{
    // Qt's filter rules apply to the whole process. Replacing them in the destructor ends their
    // effect with each turn, even when the turn is left early, so later tests are not silenced.
    struct Rules {
        explicit Rules(const char *rules) { QLoggingCategory::setFilterRules(QLatin1String(rules)); }
        ~Rules() { QLoggingCategory::setFilterRules(QString()); }
    };
    struct Case {
        const char *rules;
        const char *stored; // a value of its own: each bad value is named once a run
        bool shown;
    };
    for (const Case &c :
         {Case{"zelto.store.warning=false", "-1", true}, Case{"zelto.registry.warning=false", "-2", false}}) {
        SCOPED_TRACE(c.rules);
        const Rules rules(c.rules);
        run("DELETE FROM Vek_Equi");
        // Device 03 keeps this -1 apart from the one the previous test stores in the same column
        // for device 01, which may already have been told in this run.
        run(QStringLiteral("INSERT INTO Vek_Equi (Numero, Local, NumEnt) VALUES ('03', 'X', %1)")
                .arg(QLatin1String(c.stored)));
        const test::LogCapture log;
        EXPECT_EQ(table.rows(DeviceTable::Ordering::Local).size(), 1);
        // The full line, with the value as stored and the one used in its place, so the check
        // cannot be met by a message about another value.
        const QString named = QStringLiteral("Valor inválido no banco de dados (tabela Vek_Equi, dispositivo 03, "
                                             "coluna NumEnt): %1 (lido como 0).")
                                  .arg(QLatin1String(c.stored));
        EXPECT_TRUE(c.shown ? log.logged(named) : log.notLogged(named));
    }
}
