#include "storage/eventlog/checkedstart.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/startcheck.h"
#include "damagedfile.h"
#include "wait.h"
#include "workfolder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

using namespace zelto;
using namespace zelto::test;

namespace {

// Where a thread stops (pass) until the test lets it on (open); the test
// waits for it to come there (waitReached).
class Gate
{
public:
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    bool waitReached()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout::Background, [this] { return m_reached; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_open = false;
};

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Another program's table of `rows` rows of 900 bytes (past the size the
// check reads in one piece: read row by row, once the file's own part and
// the system's tables), its last page damaged: found once the table has
// been read.
bool anotherProgramsTableDamaged(const QString &file, int rows)
{
    sqlite3 *other = nullptr;
    const QByteArray fill = QStringLiteral("CREATE TABLE audit (n INTEGER PRIMARY KEY, what BLOB);"
                                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
                                           "< %1) INSERT INTO audit (what) SELECT randomblob(900) FROM n")
                                .arg(rows)
                                .toUtf8();
    const bool filled = sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
                        && sqlite3_exec(other, fill.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(other);
    QFile f(file);
    return filled && f.size() > qint64(8) * 1024 * 1024 && f.open(QIODevice::ReadWrite) && f.seek(f.size() - 4096)
           && f.write("\x00", 1) == 1;
}

} // namespace

// The writer started through the start's check is held, a row queued, until
// the check has found the file's own part sound: it writes from that moment
// (on the check's thread, before the check's end). Damage found before it is
// refused with nothing written, the row given up; damage in the system's
// tables found after it is refused all the same, the writer asked to end
// within the attempt it had under way. Damage in another program's table is
// told, and the file written on.
TEST(CheckedStart, TheWriterWritesOnceTheFilesOwnPartIsSoundAndARefusalEndsIt)
{
    enum class Found { Nothing, DamageInOwnPart, DamageInSystemTables, DamageInAnotherProgramsTable };
    struct Case {
        const char *name;
        std::function<bool(const QString &)> spoil; // null: left alone
        Found found;
    };
    const Case cases[] = {
        {"sound", nullptr, Found::Nothing},
        {"a system table's page damaged",
         [](const QString &file) { return damageFirstPage(file, QStringLiteral("Vek_EquiMov5")); },
         Found::DamageInOwnPart},
        {"two tables' indexes swapped",
         [](const QString &file) {
             return swapKeyIndexes(file, QStringLiteral("Vek_EquiMov3"), QStringLiteral("Vek_EquiMov4"), 300);
         },
         Found::DamageInSystemTables},
        {"another program's table damaged",
         [](const QString &file) { return anotherProgramsTableDamaged(file, 12000); },
         Found::DamageInAnotherProgramsTable},
    };
    using namespace std::chrono_literals;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool writable = c.found != Found::DamageInOwnPart;
        const bool refused = c.found == Found::DamageInOwnPart || c.found == Found::DamageInSystemTables;
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        const QString file = folder.databasePath();
        if (c.spoil) {
            ASSERT_TRUE(c.spoil(file));
        }
        const QByteArray before = fileBytes(file);
        Database window;
        std::optional<EventLog> log;
        // The check stops at its opening until the writer is handed to it;
        // then, as it finds the file's own part sound, whether the writer
        // was still held (-1: never found sound). The writer stops as it
        // opens its connection (its first attempt) until the check's end is
        // judged.
        Gate checkOpened;
        Gate writerOpens;
        std::atomic<EventLog *> handed{nullptr};
        std::atomic<int> heldOnceWritable{-1};
        bool firstChange = true; // (the check's thread's)
        std::optional<CheckedStart> start;
        start.emplace(file, DatabaseOptions{}, [&] {
            if (std::exchange(firstChange, false))
                checkOpened.pass();
            EventLog *writer = handed.load();
            if (writer && start->check().writable() && heldOnceWritable.load() < 0)
                heldOnceWritable = writer->writesHeld() ? 1 : 0;
        });
        ASSERT_TRUE(checkOpened.waitReached());
        DatabaseOptions installed;
        installed.check = DatabaseOptions::Check::Installed;
        window.open(file, installed);
        log.emplace(window);
        EventWriterSettings settings;
        settings.open = [&writerOpens](Database &database, const QString &name, const DatabaseOptions &options) {
            writerOpens.pass();
            database.open(name, options);
        };
        start->startWriter(*log, settings);
        handed = &*log;
        log->GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("Porta - ON"), QStringLiteral("10.0.0.1"), 2000,
                      QStringLiteral("S1"), QStringLiteral("held"));
        EXPECT_TRUE(log->writesHeld()) << "let write before the file's own part was judged";
        EXPECT_FALSE(start->letsWrite());
        checkOpened.open();
        ASSERT_TRUE(start->check().waitFor(timeout::Background));
        EXPECT_EQ(heldOnceWritable.load(), writable ? 0 : -1) << "the writer waited for the check's end";
        if (writable) {
            ASSERT_TRUE(writerOpens.waitReached()) << "the writer wrote nothing once let write";
        }
        const CheckedStart::Outcome outcome = start->end();
        writerOpens.open();
        EXPECT_EQ(outcome.refused != nullptr, refused);
        EXPECT_EQ(outcome.unfinished, nullptr);
        EXPECT_EQ(start->letsWrite(), !refused);
        EXPECT_EQ(outcome.otherTablesDamaged.size(), c.found == Found::DamageInAnotherProgramsTable ? 1 : 0)
            << outcome.otherTablesDamaged.join('\n').toStdString();
        // (Asked to end by the refusal, the writer had its attempt under
        // way; else nothing has asked it yet.)
        EXPECT_EQ(log->writerEndedAfterAnAttempt(), c.found == Found::DamageInSystemTables);
        EXPECT_EQ(log->writesHeld(), !writable);
        const EventLog::Unstored left = log->stopBackgroundWriter(refused ? 0ms : timeout::Background);
        if (!refused) {
            EXPECT_EQ(left.rows, 0);
            EXPECT_EQ(log->storedCount(1), 1);
        } else if (!writable) {
            EXPECT_EQ(left.rows, 1);
            EXPECT_EQ(fileBytes(file), before) << "written to a file found damaged";
        }
        start.reset();
    }
}
