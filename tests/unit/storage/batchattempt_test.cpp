/*
 * Writes small batches of entries through a BatchAttempt to a real SQLite database whose table 1
 * may carry a refusing trigger. Each case builds a queue, runs one attempt over it, then compares
 * the entry states, the transaction flags and the stored rows with what was expected. The cases
 * share one database, so each begins by removing the trigger and emptying both tables.
 */
#include "storage/batchattempt.h"
#include "storage/database.h"
#include "storage_fixture.h"

#include <QSqlQuery>
#include <QStringList>
#include <vector>

using namespace zelto;
using namespace zelto::writer;

namespace {

using State = Entry::State;

// An entry of a batch: a row of table k ("Entrada", "Saida") or a clear.
struct Step {
    int k;
    const char *evento; // nullptr: a clear of the table
};

} // namespace

// One attempt at a batch, on a real file, from a fresh start (no table known
// to refuse): what becomes of each entry and which transactions commit, as
// table 1 refuses in each way. Table 2 is always healthy.
class BatchAttemptTest : public zelto::test::StorageFixture
{
protected:
    // Ids count up from 1 in step order, and the numbered text differs for each entry, so the rows
    // of one batch can be told apart. A clear gets an empty event text but still carries its table
    // number.
    Queue batch(const std::vector<Step> &steps)
    {
        Queue entries;
        std::uint64_t id = 0;
        for (const Step &step : steps) {
            Entry entry;
            entry.id = ++id;
            entry.kind = step.evento ? Entry::Kind::Row : Entry::Kind::Clear;
            entry.row = {step.k,
                         QString::fromLatin1(step.evento ? step.evento : ""),
                         QStringLiteral("evento %1").arg(id),
                         "h",
                         1,
                         "1",
                         "a",
                         QDateTime(QDate(2024, 12, 31), QTime(12, 0))};
            entries.push_back(entry);
        }
        return entries;
    }

    QStringList stored(int k)
    {
        QStringList statuses;
        QSqlQuery query(db.connection());
        // Ordering by Sequencial makes the later list comparison check the order of the rows as
        // well as their presence. A failed query is recorded as a test failure and yields an empty
        // list.
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT Status FROM Vek_EquiMov%1 ORDER BY Sequencial").arg(k)));
        while (query.next())
            statuses << query.value(0).toString();
        return statuses;
    }

    EventWriterSettings settings;
};

TEST_F(BatchAttemptTest, EachEntryEndsAsItsTableAllows)
{
    // In SQLite, ABORT undoes the refused statement and leaves the transaction open, while
    // ROLLBACK ends the whole transaction and takes its earlier writes with it. The same refusal
    // is therefore run both ways.
    const char *refuseSaida = "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
                              "SELECT RAISE(%1, 'recusado'); END";
    const char *refuseAll =
        "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(%1, 'recusado'); END";
    // A row trigger fires once per deleted row, so a clear of an empty table would not be refused.
    // The ending is fixed to ABORT, which is why its case leaves `raise` empty.
    const char *refuseClear =
        "CREATE TRIGGER refuse BEFORE DELETE ON Vek_EquiMov1 BEGIN SELECT RAISE(ABORT, 'recusado'); END";
    struct Case {
        const char *name;
        const char *trigger; // %1: how the refusal ends
        const char *raise;
        std::vector<Step> steps;
        std::vector<State> states;
        bool onItsOwn; // table 1 ends up in a transaction of its own, committed
    };
    // A refused row is given up once a later row of its table is accepted, and otherwise waits.
    // With Entrada, Saida, Entrada in table 1, the Saida ends as GivenUp; with Saida as the
    // table's last entry it ends as Waiting. Table 1 needs its own transaction only in the
    // ROLLBACK cases.
    const std::vector<Case> cases{
        {"every table accepts",
         nullptr,
         "",
         {{1, "Entrada"}, {2, "Entrada"}, {1, "Saida"}},
         {State::Done, State::Done, State::Done},
         false},
        {"a refused row before an accepted one, statement ended",
         refuseSaida,
         "ABORT",
         {{1, "Entrada"}, {1, "Saida"}, {2, "Entrada"}, {1, "Entrada"}},
         {State::Done, State::GivenUp, State::Done, State::Done},
         false},
        {"a refused row before an accepted one, transaction ended",
         refuseSaida,
         "ROLLBACK",
         {{1, "Entrada"}, {1, "Saida"}, {2, "Entrada"}, {1, "Entrada"}},
         {State::Done, State::GivenUp, State::Done, State::Done},
         true},
        {"a refused last row waits",
         refuseSaida,
         "ROLLBACK",
         {{1, "Entrada"}, {2, "Entrada"}, {1, "Saida"}},
         {State::Done, State::Done, State::Waiting},
         true},
        {"every row refused, statement ended",
         refuseAll,
         "ABORT",
         {{1, "Entrada"}, {2, "Entrada"}, {1, "Entrada"}},
         {State::Waiting, State::Done, State::Waiting},
         false},
        {"every row refused, transaction ended",
         refuseAll,
         "ROLLBACK",
         {{1, "Entrada"}, {2, "Entrada"}, {1, "Entrada"}},
         {State::Waiting, State::Done, State::Waiting},
         true},
        {"a clear done makes the refused rows before it moot",
         refuseAll,
         "ABORT",
         {{1, "Entrada"}, {2, "Entrada"}, {1, nullptr}},
         {State::Done, State::Done, State::Done},
         false},
        {"a refused clear holds back the rows after it",
         refuseClear,
         "",
         {{1, "Entrada"}, {1, nullptr}, {2, "Entrada"}, {1, "Entrada"}},
         {State::Done, State::Waiting, State::Done, State::Waiting},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the deletes: a trigger left on DELETE would refuse to empty table 1.
        run("DROP TRIGGER IF EXISTS refuse");
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        if (c.trigger)
            run(QString::fromLatin1(c.trigger).arg(QLatin1String(c.raise)));
        // (The clear's case refuses the delete: the table starts with a row.)
        if (c.trigger == refuseClear)
            run("INSERT INTO Vek_EquiMov1 (Numero, Sequencial, Evento, Status) VALUES ('01', 1, 'Antigo', 'antigo')");
        // Taken after the setup, so it holds the old row in the refused clear's case and is empty
        // in the others.
        const QStringList before = stored(1);
        // The attempt reports through the `state` of these entries, so the queue is kept and read
        // again after the write.
        Queue entries = batch(c.steps);
        BatchAttempt attempt(entries, settings, {}, {});
        // Refusals have to show up as states, not exceptions. A throw ends the whole test, leaving
        // the remaining cases unrun.
        ASSERT_NO_THROW(attempt.write(db));

        std::vector<State> states;
        // Replays the finished entries in order to predict each table: a done row is appended and
        // a done clear empties the list. When a clear follows a refused row, both are Done, and
        // the replay still ends with an empty table 1.
        QMap<int, QStringList> expected{{1, before}};
        for (const Entry &entry : entries) {
            states.push_back(entry.state);
            // Holds for waiting and given-up entries too, not just for those that were written.
            EXPECT_TRUE(attempt.isCommitted(entry));
            if (entry.state == State::Done && entry.isRow())
                expected[entry.table()] << entry.row.local;
            if (entry.state == State::Done && !entry.isRow())
                expected[entry.table()].clear();
        }
        EXPECT_EQ(states, c.states);
        // Both flags are compared with the same value: a table moved to its own transaction must
        // also have that transaction committed.
        EXPECT_EQ(attempt.onTheirOwn().test(1), c.onItsOwn);
        EXPECT_EQ(attempt.ownCommitted().test(1), c.onItsOwn);
        for (int k : {1, 2})
            EXPECT_EQ(stored(k), expected.value(k)) << "table " << k;
    }
}
