// What the check after each commit (CommittedFile::requireKept) costs a
// commit, on a plain file and on one whose free pages are holes.
//   commit/holes:0 - one row committed on the file as the installation made it
//   commit/holes:1 - the same on a file with 20,000 free pages, every other one a hole
//                   (a sparse copy's or a filesystem's), about 10,000 holes
// Each iteration commits one row (BEGIN IMMEDIATE, INSERT, COMMIT with the
// program's journal and syncs), then checks it. Counters: check_us, the
// check's mean time; check_share, its part of commit and check together;
// first_check_ms, the first check after the opening (the one that looks at
// every hole).
#include "benchsupport.h"
#include "storage/sqlite/check/committedfile.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/vfs/guardedvfs.h"
#include "workfolder.h"

#include <QFile>
#include <QString>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using zelto::CommittedFile;
using zelto::Database;
using zelto::bench::databaseOnly;

bool exec(sqlite3 *handle, const char *sql)
{
    return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// 20,000 free pages in the file, zeroed as SQLite frees them, and every
// other one of them punched into a hole.
bool makeHoleFreePages(const QString &file)
{
    {
        sqlite3 *other = nullptr;
        const bool filled =
            sqlite3_open(QFile::encodeName(file).constData(), &other) == SQLITE_OK
            && exec(other, "PRAGMA secure_delete = ON")
            && exec(other, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                           "INSERT INTO Vek_EquiMov2 (Numero, Sequencial, Obs) SELECT '02', i, randomblob(3800) FROM n")
            && exec(other, "DELETE FROM Vek_EquiMov2");
        sqlite3_close(other);
        if (!filled)
            return false;
    }
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR);
    if (fd < 0)
        return false;
    constexpr int kPage = 4096;
    std::vector<char> page(kPage);
    const std::vector<char> zeros(kPage, 0);
    int zeroPages = 0;
    for (off_t at = kPage; ::pread(fd, page.data(), kPage, at) == kPage; at += kPage)
        if (page == zeros && zeroPages++ % 2 == 0)
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, kPage);
    ::close(fd);
    return zeroPages > 10000;
}

void BM_CommitAndCheck(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    const QString file = Database::defaultPath();
    if (state.range(0) == 1 && !makeHoleFreePages(file)) {
        state.SkipWithError("the file's free pages could not be made holes");
        return;
    }
    // A connection as the program's: through its VFS, its journal and syncs.
    const QByteArray uri = "file:" + QFile::encodeName(file) + "?mode=rw&vfs=" + zelto::guardedvfs::name();
    sqlite3 *handle = nullptr;
    if (sqlite3_open_v2(uri.constData(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) != SQLITE_OK
        || !exec(handle, "PRAGMA synchronous = FULL; PRAGMA journal_mode = PERSIST")) {
        state.SkipWithError("the file could not be opened");
        sqlite3_close(handle);
        return;
    }
    CommittedFile check;
    check.remember(file, false);
    std::int64_t row = 0;
    const auto commitRow = [&] {
        const QByteArray insert = "BEGIN IMMEDIATE; INSERT INTO Vek_EquiMov1 (Numero, Sequencial, Obs) VALUES ('01', "
                                  + QByteArray::number(++row) + ", hex(randomblob(40))); COMMIT";
        return exec(handle, insert.constData());
    };
    const auto timedCheck = [&] {
        const auto began = Clock::now();
        check.requireKept(handle);
        return std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    };
    commitRow();
    const double first = timedCheck();
    double checking = 0;
    const auto began = Clock::now();
    for (auto _ : state) {
        if (!commitRow()) {
            state.SkipWithError("a commit failed");
            break;
        }
        checking += timedCheck();
    }
    const double total = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["check_us"] = iterations > 0 ? checking / iterations : 0;
    state.counters["check_share"] = total > 0 ? checking / total : 0;
    state.counters["first_check_ms"] = first / 1000;
    sqlite3_close(handle);
}
BENCHMARK(BM_CommitAndCheck)
    ->Name("commit")
    ->ArgName("holes")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    return zelto::bench::runWithQt(argc, argv);
}
