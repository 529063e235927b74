// SQLite's own words in the program's log: what befell the file, each line
// once within a while, and nothing the program tells in words of its own.
#include "storage/sqlite/vfs/sqlitelog.h"

#include "logcapture.h"
#include "storage/sqlite/database.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <thread>

using namespace zelto;

namespace {

// A file of two tables, the second one's first page overwritten with bytes
// that are no b-tree page; its name.
std::string damagedFile(const QTemporaryDir &folder)
{
    const std::string file = folder.filePath(QStringLiteral("damaged.db")).toStdString();
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "PRAGMA page_size = 4096; CREATE TABLE a (x); CREATE TABLE b (x); "
                           "INSERT INTO b VALUES (1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::FILE *bytes = std::fopen(file.c_str(), "r+b");
    EXPECT_NE(bytes, nullptr);
    std::fseek(bytes, 2L * 4096, SEEK_SET); // page 3: table b's root
    const std::string junk(4096, '\x7f');
    std::fwrite(junk.data(), 1, junk.size(), bytes);
    std::fclose(bytes);
    return file;
}

} // namespace

TEST(SqliteLog, SqlitesWordsOfADamagedFileReachTheLogOnceWithinAWhile)
{
    if (!sqlite::logIntoProgramLog())
        GTEST_SKIP() << "SQLite was started before this test in this process (ctest runs each test alone)";
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string file = damagedFile(folder);
    test::LogCapture log;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sqlite3_exec(db, "SELECT * FROM b", nullptr, nullptr, nullptr), SQLITE_CORRUPT);
    sqlite3_close(db);
    // Where SQLite found the damage, and the statement it ended: each line
    // once, though the read failed three times.
    const QStringList said = log.warnings();
    EXPECT_FALSE(log.containing(QStringLiteral("O SQLite informou (código 11): database corruption at line")).isEmpty())
        << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(log.containing(QStringLiteral("O SQLite informou (código 11): statement aborts at")).size(), 1);
    QStringList once = said;
    once.removeDuplicates();
    EXPECT_EQ(said, once);
    EXPECT_EQ(log.lines(), said);
}

// SQLite started before the program's first connection (by another
// library's call into it) takes no log any more: the first connection says
// so once in the log, and the program goes on with its files.
TEST(SqliteLog, AHookupSqliteRefusesIsToldOnceAtTheFirstConnection)
{
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("other.db"));
    test::LogCapture log;
    sqlite3 *other = nullptr; // the other library's connection, which starts SQLite
    ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    DatabaseOptions options;
    options.check = DatabaseOptions::Check::Database;
    for (int connection = 0; connection < 2; ++connection) {
        Database db;
        ASSERT_NO_THROW(db.open(file, options));
    }
    if (sqlite::logIntoProgramLog())
        GTEST_SKIP() << "the log was hooked up before this test in this process (ctest runs each test alone)";
    EXPECT_TRUE(log.logged(QStringLiteral("O SQLite recusou enviar suas mensagens ao registro do programa (código 21): "
                                          "o que ele informar sobre o arquivo não será registrado.")));
}

TEST(SqliteLog, WhatTheProgramTellsInItsOwnWordsIsLeftOut)
{
    const struct {
        int code;
        bool logged;
        bool warning;
    } cases[] = {
        {SQLITE_BUSY, false, false},
        {SQLITE_LOCKED, false, false},
        {SQLITE_CONSTRAINT_TRIGGER, false, false},
        {SQLITE_INTERRUPT, false, false},
        {SQLITE_ABORT_ROLLBACK, false, false},
        {SQLITE_SCHEMA, false, false},
        {SQLITE_ERROR, false, false},
        {SQLITE_NOTICE_RECOVER_ROLLBACK, true, false},
        {SQLITE_WARNING, true, true},
        {SQLITE_IOERR_FSYNC, true, true},
        {SQLITE_CANTOPEN, true, true},
        {SQLITE_FULL, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        test::LogCapture log;
        const std::string words = "words of code " + std::to_string(c.code);
        sqlite::logSqliteLine(c.code, words.c_str());
        sqlite::logSqliteLine(c.code, words.c_str()); // the same again at once
        const QString line = QStringLiteral("O SQLite informou (código %1): %2").arg(c.code).arg(words.c_str());
        EXPECT_EQ(log.lines(), c.logged ? QStringList{line} : QStringList{});
        EXPECT_EQ(log.warnings(), c.warning ? QStringList{line} : QStringList{});
    }
    // Other words of the same code are a line of their own.
    test::LogCapture log;
    sqlite::logSqliteLine(SQLITE_WARNING, "one");
    sqlite::logSqliteLine(SQLITE_WARNING, "another");
    EXPECT_EQ(log.warnings().size(), 2);
}

// Lines held back on a thread, around a step whose failure is expected, are
// left out there and there only, unless released; an inner hold's lines
// released go to the outer one.
TEST(SqliteLog, LinesHeldBackOnAThreadAreLeftOutThereUnlessReleased)
{
    const auto line = [](const char *words) { return QStringLiteral("O SQLite informou (código 14): ") + words; };
    test::LogCapture log;
    {
        sqlite::LinesHeldBack outer;
        {
            sqlite::LinesHeldBack inner;
            sqlite::logSqliteLine(SQLITE_CANTOPEN, "inner, released");
            inner.release();
            sqlite::logSqliteLine(SQLITE_CANTOPEN, "inner, dropped");
        }
        std::thread([] { sqlite::logSqliteLine(SQLITE_CANTOPEN, "another thread's"); }).join();
        EXPECT_EQ(log.warnings(), QStringList{line("another thread's")}) << "the outer hold still holds";
        sqlite::logSqliteLine(SQLITE_BUSY, "left out however held");
        outer.release();
        sqlite::logSqliteLine(SQLITE_CANTOPEN, "outer, dropped");
    }
    sqlite::logSqliteLine(SQLITE_CANTOPEN, "after the holds");
    EXPECT_EQ(log.warnings(),
              (QStringList{line("another thread's"), line("inner, released"), line("after the holds")}));
}

// However many distinct lines SQLite says, at most 20 reach the log in ten
// seconds: those it says in turn (more than any number of lines remembered)
// and a flood of a few texts again and again (another program's trigger
// failing at one of a hundred places, row after row). Those held back are
// counted, and the count is told in one line before the first line after
// the ten seconds; a repeat of a line let through is no line held back.
TEST(SqliteLog, SqlitesLinesAreBoundedByRateWhateverTheirNumber)
{
    using namespace std::chrono_literals;
    const struct {
        const char *name;
        int texts;
        int lines;
        int heldBack;
    } cases[] = {
        {"65 distinct lines in turn, three times", 65, 3 * 65, 3 * 45},
        {"1,000 lines of 100 texts", 100, 1000, 10 * 80},
    };
    const auto words = [](int text) { return "place " + std::to_string(text) + " failed"; };
    const auto line = [](const std::string &w) {
        return QStringLiteral("O SQLite informou (código 28): ") + QString::fromStdString(w);
    };
    // Each case at a time of its own, in a window after any lines said
    // before.
    auto start = std::chrono::steady_clock::now() + 10s;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        for (int i = 0; i < c.lines; ++i)
            sqlite::logSqliteLine(SQLITE_WARNING, words(i % c.texts).c_str(), start + i * 1ms);
        QStringList first;
        for (int text = 0; text < 20; ++text)
            first << line(words(text));
        EXPECT_EQ(log.lines(), first);

        sqlite::logSqliteLine(SQLITE_WARNING, "after the ten seconds", start + 10s + c.lines * 1ms);
        const QString count = QStringLiteral("O SQLite informou mais %1 linhas em 10 s, não registradas "
                                             "(no máximo 20 linhas a cada 10 s).")
                                  .arg(c.heldBack);
        EXPECT_EQ(log.lines().mid(20), (QStringList{count, line("after the ten seconds")}));
        start += 1min;
    }
}
