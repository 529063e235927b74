#include "writer_fixture.h"

using namespace zelto;
using namespace zelto::test;

namespace {

// Rows the event writer tried to insert into table 2, rolled back or not:
// its trigger calls tried() on the writer's connection.
std::atomic<int> g_triedInTable2{0};

void countTry(sqlite3_context *context, int, sqlite3_value **)
{
    ++g_triedInTable2;
    sqlite3_result_null(context);
}

} // namespace

// Table 1 refuses its "Saida" rows (RAISE(ABORT)) now and then: a batch in
// which it refused a row, then batches without any of its entries, then a
// batch in which it refuses one again. It is still known to have refused in
// its last batch of its own, so its entries go apart from the start: the
// other tables' rows of that batch are written once, not again on finding
// table 1 refusing anew. Every row it accepts is stored.
TEST_F(BackgroundWriterTest, ATableThatRefusedInItsLastBatchStaysApartThroughBatchesWithoutIt)
{
    run(kRefuseSaida);
    run("CREATE TRIGGER counting BEFORE INSERT ON Vek_EquiMov2 BEGIN SELECT tried(); END");
    auto s = settings();
    s.open = [open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
        open(database, file, options);
        const QVariant handle = database.connection().driver()->handle();
        ASSERT_STREQ(handle.typeName(), "sqlite3*");
        sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
        ASSERT_EQ(sqlite3_create_function(connection, "tried", 0, SQLITE_UTF8, nullptr, countTry, nullptr, nullptr),
                  SQLITE_OK);
    };
    // Each group of rows comes to the writer in one batch: it is held at
    // the commit of the batch before while they are queued.
    holdAtCommit = 1;
    holdAgainAtCommit = 3;
    log.startBackgroundWriter(s);
    log.GravaMov(6, "Entrada", "antes", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    const auto tableOneRefusingOnce = [&] {
        log.GravaMov(2, "Entrada", "2a", "h", 1, "1", "a");
        log.GravaMov(1, "Entrada", "1a", "h", 1, "1", "a");
        log.GravaMov(1, "Saida", "1b", "h", 1, "1", "a");
        log.GravaMov(1, "Entrada", "1c", "h", 1, "1", "a");
        log.GravaMov(2, "Entrada", "2b", "h", 1, "1", "a");
    };
    tableOneRefusingOnce(); // found refusing in this batch
    release.set_value();
    ASSERT_TRUE(log.flush(10s));
    log.GravaMov(6, "Entrada", "sem a tabela 1", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return holdingAgain.load(); }));
    g_triedInTable2 = 0;
    tableOneRefusingOnce();
    releaseAgain.set_value();
    ASSERT_TRUE(log.flush(10s));

    EXPECT_EQ(g_triedInTable2.load(), 2) << "table 1 was found refusing anew";
    QStringList statuses;
    for (const EventRow &row : log.rows(1))
        statuses << row.Status;
    EXPECT_EQ(statuses, (QStringList{"1a", "1c", "1a", "1c"}));
    EXPECT_EQ(log.stopBackgroundWriter().rows, 2);
}
