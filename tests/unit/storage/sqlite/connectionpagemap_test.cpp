// The page map of the file a connection has open is read in a read
// transaction of that connection, which ends however the walk ends.
#include "storage/sqlite/connectionpagemap.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/sqlfailure.h"
#include "workfolder.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <stdexcept>

using namespace zelto;
using namespace zelto::test;

namespace {

// Whether a write of another connection gets in at once.
bool anotherWriteGetsIn(const QString &file)
{
    sqlite3 *other = nullptr;
    const bool opened = sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    const bool written = opened
                         && sqlite3_exec(other, "CREATE TABLE written (x); DROP TABLE written;", nullptr, nullptr,
                                         nullptr)
                                == SQLITE_OK;
    sqlite3_close(other);
    return written;
}

} // namespace

// A walk that ends early (a stop asked for between two reads) or reads to
// its end leaves no transaction open: another connection's write gets in at
// once after it, and the connection goes on as before.
TEST(ConnectionPageMap, TheReadTransactionEndsHoweverTheWalkEnds)
{
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped after two reads" : "read to its end");
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        Database db;
        DatabaseOptions options;
        options.check = DatabaseOptions::Check::InstallationCheckedApart;
        db.open(Database::defaultPath(), options);
        int reads = 0;
        const auto beforeEachRead = [&] {
            if (stopped && ++reads > 2)
                throw std::runtime_error("stop");
        };
        if (stopped) {
            EXPECT_THROW(connectionPageMap(db.connection(), beforeEachRead), std::runtime_error);
        } else {
            const PageMapVerdict verdict = connectionPageMap(db.connection(), beforeEachRead);
            EXPECT_FALSE(verdict.fault.has_value()) << verdict.fault.value_or(QString()).toStdString();
        }
        EXPECT_NE(sqlite3_get_autocommit(sql::sqliteHandle(db.connection())), 0);
        EXPECT_TRUE(anotherWriteGetsIn(Database::defaultPath()));
    }
}
