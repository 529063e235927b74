#include "storage/eventlog/tables/steppedstatement.h"

#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/statements.h"
#include "storage_fixture.h"

#include <functional>
#include <optional>

using namespace zelto;
using eventtables::SteppedStatement;

namespace {

// What a run raised: its message, code, the driver's words and the reason.
struct Raised {
    QString message, detail, reason;
    int code = 0;
    bool operator==(const Raised &other) const
    {
        return message == other.message && detail == other.detail && reason == other.reason && code == other.code;
    }
};

void PrintTo(const Raised &raised, std::ostream *os)
{
    *os << raised.message.toStdString() << " (" << raised.code << "; " << raised.detail.toStdString() << "; "
        << raised.reason.toStdString() << ")";
}

std::optional<Raised> raisedBy(const std::function<void()> &run)
{
    try {
        run();
    } catch (const StorageError &error) {
        return Raised{error.message(), error.detail(), error.reason(), error.code()};
    }
    return std::nullopt;
}

class SteppedStatementTest : public test::StorageFixture
{
protected:
    void SetUp() override
    {
        run("CREATE TABLE t (a TEXT, b TEXT UNIQUE, n INTEGER)");
        run("CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.a = 'recusar' BEGIN "
            "SELECT RAISE(ABORT, 'recusado pelo outro programa'); END");
    }
};

} // namespace

// A statement stepped through SQLite's own calls stores each value as Qt's
// driver binds it (a null text as NULL, an empty one as '', a number as
// one), reads its first row's number, and fails as sql::exec fails on the
// same statement: a trigger's refusal, a constraint, a table another
// connection dropped after the prepare, each the same StorageError.
TEST_F(SteppedStatementTest, StoresAndFailsAsTheDriversRun)
{
    SteppedStatement insert(db, QStringLiteral("INSERT INTO t (a, b, n) VALUES (?, ?, ?)"));
    const QString none, empty = QStringLiteral(""), text = QStringLiteral("Saída");
    insert.exec({none, empty, qint64(7)});
    insert.exec({text, none, qint64(-1)});
    EXPECT_EQ(value("SELECT COUNT(*) FROM t WHERE a IS NULL AND b = '' AND n = 7").toInt(), 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM t WHERE a = 'Saída' AND b IS NULL AND n = -1").toInt(), 1);
    SteppedStatement count(db, QStringLiteral("SELECT COUNT(*) FROM t WHERE n < ?"));
    EXPECT_EQ(count.first({qint64(0)}), std::optional<qint64>(1));
    SteppedStatement none0(db, QStringLiteral("SELECT n FROM t WHERE n > ?"));
    EXPECT_EQ(none0.first({qint64(100)}), std::nullopt);

    const struct {
        const char *name;
        QString a, b;
        bool dropFirst; // another connection drops the table after the prepares
    } cases[] = {
        {"a trigger's refusal", QStringLiteral("recusar"), QStringLiteral("x"), false},
        {"a constraint", QStringLiteral("ok"), QStringLiteral(""), false},
        {"a table dropped meanwhile", QStringLiteral("ok"), QStringLiteral("y"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SteppedStatement stepped(db, QStringLiteral("INSERT INTO t (a, b, n) VALUES (?, ?, ?)"));
        QSqlQuery driven = sql::prepare(db, QStringLiteral("INSERT INTO t (a, b, n) VALUES (?, ?, ?)"));
        if (c.dropFirst) {
            Database other;
            other.open(Database::defaultPath());
            QSqlQuery(other.connection()).exec(QStringLiteral("DROP TABLE t"));
        }
        const std::optional<Raised> byDriver = raisedBy([&] { sql::exec(driven, {c.a, c.b, qint64(1)}); });
        const std::optional<Raised> bySteps = raisedBy([&] { stepped.exec({c.a, c.b, qint64(1)}); });
        ASSERT_TRUE(byDriver.has_value());
        EXPECT_EQ(bySteps, byDriver);
        // The statement is reset: it runs again, and fails again alike.
        EXPECT_EQ(raisedBy([&] { stepped.exec({c.a, c.b, qint64(1)}); }), byDriver);
    }
}
