// The page map of the file a connection has open is read in a read
// transaction of that connection, which ends however the walk ends.
#include "storage/sqlite/connectionpagemap.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/sqlfailure.h"
#include "workfolder.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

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

// While the walk reads, another connection's write is kept out. A walk
// that reads to its end, or ends early (a stop asked for between two reads,
// on a connection the stop interrupted as well, whose other statement runs
// on as the start's checks keep one running), leaves no transaction open:
// another connection's write gets in at once after it.
TEST(ConnectionPageMap, TheReadTransactionEndsHoweverTheWalkEnds)
{
    enum class End { Read, Stopped, StoppedInterrupted };
    const std::pair<End, const char *> ends[] = {{End::Read, "read to its end"},
                                                 {End::Stopped, "stopped"},
                                                 {End::StoppedInterrupted, "stopped, the connection interrupted"}};
    for (const auto &named : ends) {
        const End end = named.first;
        SCOPED_TRACE(named.second);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        Database db;
        DatabaseOptions options;
        options.check = DatabaseOptions::Check::InstallationCheckedApart;
        db.open(Database::defaultPath(), options);
        sqlite3 *handle = sql::sqliteHandle(db.connection());
        sqlite3_stmt *running = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT 1", -1, &running, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(running), SQLITE_ROW);
        int reads = 0;
        const auto beforeEachRead = [&] {
            if (++reads == 2) {
                EXPECT_FALSE(anotherWriteGetsIn(Database::defaultPath())) << "a write got in while the map read";
            }
            if (end == End::Read || reads <= 2)
                return;
            if (end == End::StoppedInterrupted)
                sqlite3_interrupt(handle);
            throw std::runtime_error("stop");
        };
        if (end == End::Read) {
            const PageMapVerdict verdict = connectionPageMap(db.connection(), beforeEachRead);
            EXPECT_FALSE(verdict.fault.has_value()) << verdict.fault.value_or(QString()).toStdString();
        } else {
            EXPECT_THROW(connectionPageMap(db.connection(), beforeEachRead), std::runtime_error);
        }
        EXPECT_TRUE(anotherWriteGetsIn(Database::defaultPath()));
        sqlite3_finalize(running);
    }
}
