// What the page map (connectionPageMap, the start's proof of the pages the
// writer may take) costs on a large file, read through the program's
// connection as the start reads it, every read of the file slowed or not.
//   pagemap/free:F/slow_ms:S - the installation's file with another program's
//     table of 38,000 values of 6,000 bytes (one overflow page each), some
//     230 MB; F=1: every tenth value deleted, their pages on the free list
//     (every tree then read wholly), F=0: none; every read S ms longer (a
//     disk that seeks for each, tests/support/diskreads.h)
// Counters: reads, the reads of the file one map makes; pages, the file's.
#include "benchsupport.h"
#include "diskreads.h"
#include "storage/sqlite/check/connectionpagemap.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QFile>
#include <QString>
#include <benchmark/benchmark.h>

#include <sqlite3.h>

namespace {

using zelto::Database;
using zelto::bench::databaseOnly;
namespace diskreads = zelto::test::diskreads;

bool exec(sqlite3 *handle, const char *sql)
{
    return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Another program's table in the file, and its free pages (`freed`).
bool fill(const QString &file, bool freed)
{
    sqlite3 *other = nullptr;
    const bool filled = sqlite3_open(QFile::encodeName(file).constData(), &other) == SQLITE_OK
                        && exec(other,
                                "PRAGMA synchronous = OFF; PRAGMA journal_mode = OFF; "
                                "CREATE TABLE medidas (n INTEGER PRIMARY KEY, what BLOB); "
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 38000) "
                                "INSERT INTO medidas (what) SELECT randomblob(6000) FROM n")
                        && (!freed || exec(other, "DELETE FROM medidas WHERE n % 10 = 0"));
    sqlite3_close(other);
    return filled;
}

void BM_PageMap(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    const QString file = Database::defaultPath();
    if (!fill(file, state.range(0) == 1)) {
        state.SkipWithError("the file could not be filled");
        return;
    }
    Database db;
    zelto::DatabaseOptions options;
    options.check = zelto::DatabaseOptions::Check::InstallationCheckedApart;
    db.open(file, options);
    diskreads::slowDown(file, int(state.range(1)));
    long long reads = 0;
    for (auto _ : state) {
        const long long before = diskreads::count();
        const zelto::PageMapVerdict verdict = zelto::connectionPageMap(db.connection(), {});
        reads = diskreads::count() - before;
        if (verdict.fault) {
            state.SkipWithError(verdict.fault->toUtf8().constData());
            break;
        }
    }
    diskreads::endSlowing();
    state.counters["reads"] = double(reads);
    state.counters["pages"] = double(QFile(file).size()) / 4096;
}
BENCHMARK(BM_PageMap)
    ->Name("pagemap")
    ->ArgNames({"free", "slow_ms"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    return zelto::bench::runWithQt(argc, argv);
}
