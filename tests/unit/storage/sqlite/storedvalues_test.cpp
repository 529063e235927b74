// The bounded readers of stored values, alone: what a select-list entry
// hands over from SQLite and what the reader makes of it, at the edges of
// their bounds.

#include "core/logging.h"
#include "storage/sqlite/storedvalues.h"

#include "logcapture.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <limits>

using namespace zelto;

namespace {

// An SQLite database in memory with a table t of one untyped column c, so
// that a value is stored as the SQL expression gives it.
class SqlUtilTest : public ::testing::Test
{
protected:
    SqlUtilTest()
    {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kConnection);
        db.setDatabaseName(QStringLiteral(":memory:"));
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
    }
    ~SqlUtilTest() override
    {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(kConnection);
    }

    // What the select-list entry `item` (on column c) hands over for a value
    // stored as `storedAs`.
    QVariant selected(const QString &item, const QString &storedAs)
    {
        QSqlQuery query(db);
        for (const QString &statement :
             {QStringLiteral("DROP TABLE IF EXISTS t"), QStringLiteral("CREATE TABLE t (c)"),
              QStringLiteral("INSERT INTO t VALUES (%1)").arg(storedAs), QStringLiteral("SELECT %1 FROM t").arg(item)})
            EXPECT_TRUE(query.exec(statement))
                << query.lastError().text().toStdString() << " in " << statement.toStdString();
        EXPECT_TRUE(query.next());
        return query.value(0);
    }

    QString readText(const QString &storedAs, int size)
    {
        return sql::readText(selected(sql::rawText(QStringLiteral("c"), size), storedAs), size);
    }

    static inline const QString kConnection = QStringLiteral("sqlutil_test");
    QSqlDatabase db;
};

} // namespace

// A stored text comes as the field holds it: its first `size` characters
// (UTF-16 units, a surrogate pair never split), UTF-8 when the bytes read
// are UTF-8 though the read's bound of three bytes a character cut one in
// two, Latin-1 otherwise, without trailing blanks.
TEST_F(SqlUtilTest, ATextIsReadAsItsFieldHoldsItAtEveryEdgeOfTheBound)
{
    struct Case {
        const char *name;
        const char *storedAs;
        int size;
        QString expected;
    };
    const Case cases[] = {
        {"ASCII at the size", "'abcd'", 4, QStringLiteral("abcd")},
        {"ASCII one over", "'abcde'", 4, QStringLiteral("abcd")},
        {"empty", "''", 4, QString()},
        {"a size of nothing", "'abc'", 0, QString()},
        {"two-byte characters at the size", "'çãõé'", 4, QStringLiteral("çãõé")},
        {"two-byte characters one over", "'çãõéí'", 4, QStringLiteral("çãõé")},
        // Three bytes a character: the read's bound is exactly the field.
        {"three-byte characters at the size", "'€€€€'", 4, QStringLiteral("€€€€")},
        {"three-byte characters one over", "'€€€€€'", 4, QStringLiteral("€€€€")},
        // The read's six bytes end inside the second character: the first
        // bytes of it go, the rest is still UTF-8.
        {"a three-byte character cut by the read", "'a€€'", 2, QStringLiteral("a€")},
        {"a four-byte character cut by the read", "'😀😀'", 2, QStringLiteral("😀")},
        {"a surrogate pair at the field's end", "'ab😀'", 3, QStringLiteral("ab")},
        {"a surrogate pair that fits", "'a😀'", 3, QStringLiteral("a😀")},
        {"Latin-1 at the size", "X'E7E3'", 2, QStringLiteral("çã")},
        {"Latin-1 one over", "X'E7E3E9'", 2, QStringLiteral("çã")},
        // Short of the bound, a byte that starts a UTF-8 character is no
        // cut: the text is not UTF-8.
        {"Latin-1 ending in a byte that starts a UTF-8 character", "X'41C3'", 2, QStringLiteral("AÃ")},
        {"Latin-1 stored as text", "CAST(X'50E7' AS TEXT)", 4, QStringLiteral("Pç")},
        {"trailing blanks", "'ab  '", 4, QStringLiteral("ab")},
        {"blanks at the field's end", "'abc  x'", 4, QStringLiteral("abc")},
        {"only blanks", "'    '", 4, QString()},
        {"leading blanks", "'  ab'", 4, QStringLiteral("  ab")},
        {"an integer", "42", 4, QStringLiteral("42")},
        {"a real", "2.5", 4, QStringLiteral("2.5")},
        {"ten megabytes of text", "printf('%.*c', 10000000, 'A')", 3, QStringLiteral("AAA")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readText(QString::fromUtf8(c.storedAs), c.size), c.expected);
    }
    EXPECT_TRUE(readText(QStringLiteral("NULL"), 4).isNull());
    // The read's bound: at most three bytes for each character.
    EXPECT_EQ(selected(sql::rawText(QStringLiteral("c"), 4), QStringLiteral("'abcdefghijklmnop'")).toByteArray(),
              "abcdefghijkl");
}

// A text handed over as a text (not as bytes) is cut and trimmed alike.
TEST(SqlUtil, ATextValueIsCutWithoutSplittingAPair)
{
    EXPECT_EQ(sql::readText(QVariant(QStringLiteral("abcdef")), 3), QStringLiteral("abc"));
    EXPECT_EQ(sql::readText(QVariant(QStringLiteral("ab😀")), 3), QStringLiteral("ab"));
    EXPECT_EQ(sql::readText(QVariant(QStringLiteral("ab ")), 3), QStringLiteral("ab"));
    EXPECT_TRUE(sql::readText(QVariant(), 3).isNull());

    EXPECT_EQ(sql::cut(QStringLiteral("abc"), 3), QStringLiteral("abc"));
    EXPECT_EQ(sql::cut(QStringLiteral("abc"), 2), QStringLiteral("ab"));
    EXPECT_EQ(sql::cut(QStringLiteral("abc"), 0), QString());
    EXPECT_EQ(sql::cut(QString(), 2), QString());
    EXPECT_EQ(sql::cut(QStringLiteral("😀😀"), 3), QStringLiteral("😀"));
    EXPECT_EQ(sql::cut(QStringLiteral("😀😀"), 1), QString());
}

// A value of a number column comes as stored, but a text or blob cut to
// numberTextSize: characters of a text, bytes of a blob.
TEST_F(SqlUtilTest, ANumberColumnHandsOverNumbersWholeAndTextsCut)
{
    const QString item = sql::boundedValue(QStringLiteral("c"));
    const int n = sql::numberTextSize;

    const QVariant integer = selected(item, QStringLiteral("9223372036854775807"));
    EXPECT_EQ(integer.typeId(), QMetaType::LongLong);
    EXPECT_EQ(integer.toLongLong(), std::numeric_limits<qint64>::max());
    const QVariant real = selected(item, QStringLiteral("1e300"));
    EXPECT_EQ(real.typeId(), QMetaType::Double);
    EXPECT_EQ(real.toDouble(), 1e300);
    EXPECT_TRUE(selected(item, QStringLiteral("NULL")).isNull());

    const auto text = [&](const QString &storedAs) { return selected(item, storedAs).toString(); };
    EXPECT_EQ(text(QStringLiteral("printf('%.*c', %1, '7')").arg(n)), QString(n, QLatin1Char('7')));
    EXPECT_EQ(text(QStringLiteral("printf('%.*c', %1, '7')").arg(n + 1)), QString(n, QLatin1Char('7')));
    EXPECT_EQ(text(QStringLiteral("printf('%.*c', %1, 'ç')").arg(n + 1)), QString(n, QChar(0xE7)));
    EXPECT_EQ(text(QStringLiteral("''")), QString());
    EXPECT_EQ(selected(item, QStringLiteral("zeroblob(%1)").arg(n + 1)).toByteArray(), QByteArray(n, '\0'));
}

// A stored number read into a field of [min, max]: every edge of the range,
// every form another program may store it in; a bad value reads as 0 and is
// named in the log once, a good one or an empty one tells nothing.
TEST_F(SqlUtilTest, ANumberIsReadWithinItsRangeOrAsZeroAndNamed)
{
    constexpr int intMin = std::numeric_limits<int>::min();
    constexpr int intMax = std::numeric_limits<int>::max();
    struct Case {
        const char *storedAs;
        int min, max;
        int expected;
        bool bad;
    };
    const Case cases[] = {
        {"0", 0, 20, 0, false},
        {"20", 0, 20, 20, false},
        {"21", 0, 20, 0, true},
        {"-1", 0, 20, 0, true},
        {"20.9", 0, 20, 20, false}, // the fraction goes
        {"21.0", 0, 20, 0, true},
        {"-0.9", 0, 20, 0, false},
        {"'12'", 0, 20, 12, false},
        {"' 12 '", 0, 20, 12, false},
        {"'2,5'", 0, 20, 2, false},
        {"'21'", 0, 20, 0, true},
        {"''", 0, 20, 0, false},
        {"'   '", 0, 20, 0, false},
        {"NULL", 0, 20, 0, false},
        {"'abc'", 0, 20, 0, true},
        {"'12abc'", 0, 20, 0, true},
        {"'nan'", 0, 20, 0, true},
        {"'inf'", 0, 20, 0, true},
        {"9e999", 0, 20, 0, true},
        {"X'3132'", 0, 20, 12, false}, // "12" as bytes
        {"2147483647", intMin, intMax, intMax, false},
        {"2147483648", intMin, intMax, 0, true},
        {"-2147483648", intMin, intMax, intMin, false},
        {"-2147483649", intMin, intMax, 0, true},
        {"'9223372036854775808'", intMin, intMax, 0, true},
        {"-9223372036854775808", intMin, intMax, 0, true},
        // The bound of a number's text keeps the number, drops the blanks.
        {"'5' || printf('%.*c', 100, ' ')", 0, 20, 5, false},
    };
    const QString item = sql::boundedValue(QStringLiteral("c"));
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storedAs);
        // A column of its own for each case: a value is named once a run.
        const QString column = QStringLiteral("int%1").arg(++i);
        const test::LogCapture log;
        const QVariant value = selected(item, QString::fromUtf8(c.storedAs));
        for (int read = 0; read < 2; ++read)
            EXPECT_EQ(
                sql::readInt(value, c.min, c.max, {logStore(), QStringLiteral("t"), QStringLiteral("05"), column}),
                c.expected);
        const QString named = QStringLiteral("(tabela t, dispositivo 05, coluna %1)").arg(column);
        EXPECT_TRUE(c.bad ? log.logged(named) : log.notLogged(named));
    }
}

TEST_F(SqlUtilTest, ARealIsReadWithinItsRangeOrAsZeroAndNamed)
{
    struct Case {
        const char *storedAs;
        double expected;
        bool bad;
    };
    const Case cases[] = {
        {"0", 0, false},      {"99.9", 99.9, false}, {"'99,9'", 99.9, false}, {"99.90001", 0, true},
        {"-0.0001", 0, true}, {"'1,5'", 1.5, false}, {"' 1.5 '", 1.5, false}, {"7", 7, false},
        {"NULL", 0, false},   {"''", 0, false},      {"'nan'", 0, true},      {"9e999", 0, true},
        {"-9e999", 0, true},  {"'1,5x'", 0, true},
    };
    const QString item = sql::boundedValue(QStringLiteral("c"));
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storedAs);
        const QString column = QStringLiteral("real%1").arg(++i);
        const test::LogCapture log;
        const QVariant value = selected(item, QString::fromUtf8(c.storedAs));
        EXPECT_DOUBLE_EQ(
            sql::readReal(value, 0.0, 99.9, {logStore(), QStringLiteral("t"), QStringLiteral("05"), column}),
            c.expected);
        const QString named = QStringLiteral("(tabela t, dispositivo 05, coluna %1)").arg(column);
        EXPECT_TRUE(c.bad ? log.logged(named) : log.notLogged(named));
    }
}

// The log names the value as stored, cut to what recognises it: a text in
// quotes, a number as it is, a row without a device number as such.
TEST(SqlUtil, ABadValueIsNamedRecognisablyInThePlacesLog)
{
    const QString longText(100, QLatin1Char('x'));
    struct Case {
        const char *name;
        QVariant value;
        QString device;
        QString shown;
    };
    const Case cases[] = {
        {"a text", QVariant(QStringLiteral("abc")), QStringLiteral("07"),
         QStringLiteral("(tabela t, dispositivo 07, coluna shown1): \"abc\" (lido como 0).")},
        {"a number", QVariant(21), QStringLiteral("07"),
         QStringLiteral("(tabela t, dispositivo 07, coluna shown2): 21 (lido como 0).")},
        {"a long text", QVariant(longText), QStringLiteral("07"),
         QStringLiteral("(tabela t, dispositivo 07, coluna shown3): \"%1\" (lido como 0).")
             .arg(QString(40, QLatin1Char('x')))},
        {"bytes", QVariant(QByteArray("\xE7")), QStringLiteral("07"),
         QStringLiteral("(tabela t, dispositivo 07, coluna shown4): \"ç\" (lido como 0).")},
        {"no device number", QVariant(21), QString(),
         QStringLiteral("(tabela t, dispositivo sem número, coluna shown5): 21 (lido como 0).")},
        {"a long device number", QVariant(21), longText,
         QStringLiteral("(tabela t, dispositivo %1, coluna shown6): 21 (lido como 0).")
             .arg(QString(40, QLatin1Char('x')))},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const test::LogCapture log;
        const QString column = QStringLiteral("shown%1").arg(++i);
        sql::badValue({logRegistry(), QStringLiteral("t"), c.device, column}, c.value);
        sql::badValue({logRegistry(), QStringLiteral("t"), c.device, column}, c.value);
        EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Valor inválido no banco de dados ") + c.shown});
    }
}
