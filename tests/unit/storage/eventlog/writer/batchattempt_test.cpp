#include "storage/eventlog/writer/batchattempt.h"
#include "storage/sqlite/database.h"
#include "storage_fixture.h"

#include <sqlite3.h>

#include <QSqlDriver>
#include <QSqlQuery>
#include <QStringList>
#include <array>
#include <utility>
#include <vector>

using namespace zelto;
using namespace zelto::writer;
using namespace std::chrono_literals;

namespace {

using State = Entry::State;

// An entry of a batch: a row of table k ("Entrada", "Saida") or a clear.
struct Step {
    int k;
    const char *evento; // nullptr: a clear of the table
};

// What the connection did: the commits, and the inserts tried on each table
// (its trigger calls tried(k)), rolled back or not.
struct Work {
    int commits = 0;
    std::array<int, 21> tried{};
};

int countCommit(void *work)
{
    ++static_cast<Work *>(work)->commits;
    return 0; // the commit goes on
}

void countTry(sqlite3_context *context, int, sqlite3_value **arguments)
{
    auto *work = static_cast<Work *>(sqlite3_user_data(context));
    const int k = sqlite3_value_int(arguments[0]);
    if (k >= 0 && k < static_cast<int>(work->tried.size()))
        ++work->tried[static_cast<std::size_t>(k)];
    sqlite3_result_null(context);
}

} // namespace

// One attempt at a batch, on a real file, from a fresh start (no table known
// to refuse): what becomes of each entry and which transactions commit, as
// table 1 refuses in each way. Table 2 is always healthy.
class BatchAttemptTest : public zelto::test::StorageFixture
{
protected:
    Queue batch(const std::vector<Step> &steps)
    {
        Queue entries;
        std::uint64_t id = 0;
        for (const Step &step : steps) {
            Entry entry;
            entry.id = ++id;
            entry.kind = step.evento ? Entry::Kind::Row : Entry::Kind::Clear;
            entry.row = PendingEventRow{step.k,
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
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT Status FROM Vek_EquiMov%1 ORDER BY Sequencial").arg(k)));
        while (query.next())
            statuses << query.value(0).toString();
        return statuses;
    }

    EventWriterSettings settings;
};

TEST_F(BatchAttemptTest, EachEntryEndsAsItsTableAllows)
{
    const char *refuseSaida = "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
                              "SELECT RAISE(%1, 'recusado'); END";
    const char *refuseAll =
        "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(%1, 'recusado'); END";
    const char *refuseClear =
        "CREATE TRIGGER refuse BEFORE DELETE ON Vek_EquiMov1 BEGIN SELECT RAISE(%1, 'recusado'); END";
    struct Case {
        const char *name;
        const char *trigger; // %1: how the refusal ends
        const char *raise;
        std::vector<Step> steps;
        std::vector<State> states;
        bool onItsOwn; // table 1 ends up in a transaction of its own, committed
    };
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
        {"a clear done makes the refused rows before it moot, transaction ended",
         refuseAll,
         "ROLLBACK",
         {{1, "Entrada"}, {2, "Entrada"}, {1, nullptr}},
         {State::Done, State::Done, State::Done},
         true},
        {"rows refused before and after a clear, transaction ended",
         refuseSaida,
         "ROLLBACK",
         {{1, "Saida"}, {1, nullptr}, {1, "Entrada"}, {1, "Saida"}, {2, "Entrada"}, {1, "Entrada"}},
         {State::Done, State::Done, State::Done, State::GivenUp, State::Done, State::Done},
         true},
        {"a refused clear holds back the rows after it",
         refuseClear,
         "ABORT",
         {{1, "Entrada"}, {1, nullptr}, {2, "Entrada"}, {1, "Entrada"}},
         {State::Done, State::Waiting, State::Done, State::Waiting},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run("DROP TRIGGER IF EXISTS refuse");
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        if (c.trigger)
            run(QString::fromLatin1(c.trigger).arg(QLatin1String(c.raise)));
        // (The clear's case refuses the delete: the table starts with a row.)
        if (c.trigger == refuseClear)
            run("INSERT INTO Vek_EquiMov1 (Numero, Sequencial, Evento, Status) VALUES ('01', 1, 'Antigo', 'antigo')");
        const QStringList before = stored(1);
        Queue entries = batch(c.steps);
        BatchAttempt attempt(entries, settings, {}, {});
        ASSERT_NO_THROW(attempt.write(db));

        std::vector<State> states;
        QMap<int, QStringList> expected{{1, before}};
        for (const Entry &entry : entries) {
            states.push_back(entry.state);
            if (entry.state == State::Done && entry.isRow())
                expected[entry.table()] << entry.row.local();
            if (entry.state == State::Done && !entry.isRow())
                expected[entry.table()].clear();
        }
        EXPECT_TRUE(attempt.committed());
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(attempt.probedFirst().test(1), c.onItsOwn);
        for (int k : {1, 2})
            EXPECT_EQ(stored(k), expected.value(k)) << "table " << k;
    }
}

// What the committed attempt says became of its batch, read from a real
// attempt: the rows that leave the queue stored or given up (a row a clear
// deleted at once is stored, though not counted as stored), the tables that
// wait behind their refusal with its words, what the commit changed; the rows
// that wait are marked refused for their table's next try.
TEST_F(BatchAttemptTest, TheOutcomeSaysWhatBecameOfTheBatch)
{
    struct Case {
        const char *name;
        const char *trigger;
        std::vector<Step> steps;
        int rowsStored, rowsGivenUp, stored;
        bool waits; // table 1's entries wait behind its refusal
        std::uint32_t changed, cleared;
        QStringList refusedEventos, storedEventos; // table 1's
    };
    const std::uint32_t one = EventCommit::bit(1), two = EventCommit::bit(2);
    const std::vector<Case> cases{
        {"a row given up, and rows a clear deleted at once",
         "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
         "SELECT RAISE(ABORT, 'recusado'); END",
         {{1, "Entrada"}, {1, "Saida"}, {1, "Entrada"}, {2, "Entrada"}, {2, nullptr}},
         3,
         1,
         2,
         false,
         one | two,
         two,
         {QStringLiteral("Saida")},
         {QStringLiteral("Entrada")}},
        {"rows that wait behind their table's refusal",
         "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(ABORT, 'recusado'); END",
         {{1, "Entrada"}, {2, "Entrada"}, {1, "Saida"}},
         1,
         0,
         1,
         true,
         two,
         0,
         {QStringLiteral("Entrada"), QStringLiteral("Saida")},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run("DROP TRIGGER IF EXISTS refuse");
        run(c.trigger);
        Queue entries = batch(c.steps);
        BatchAttempt attempt(entries, settings, {}, {});
        ASSERT_NO_THROW(attempt.write(db));
        AttemptOutcome commit; // (as the writer saw it)
        commit.committed = true;
        const AttemptOutcome outcome = attempt.outcome(commit);

        EXPECT_TRUE(outcome.committed);
        EXPECT_EQ(outcome.rowsStored, c.rowsStored);
        EXPECT_EQ(outcome.rowsGivenUp, c.rowsGivenUp);
        EXPECT_EQ(StoreState::rowsOf(outcome.givenUp[1]), c.rowsGivenUp);
        EXPECT_EQ(outcome.stored, c.stored);
        EXPECT_TRUE(outcome.refusedSome.test(1));
        EXPECT_EQ(outcome.refusing.test(1), c.waits);
        EXPECT_FALSE(outcome.refusing.test(2));
        EXPECT_EQ(outcome.refusal[1].reason, c.waits ? QStringLiteral("recusado") : QString());
        EXPECT_EQ(outcome.commit.tables, c.changed);
        EXPECT_EQ(outcome.commit.cleared, c.cleared);
        EXPECT_EQ(outcome.refusedEventos[1], c.refusedEventos);
        EXPECT_EQ(outcome.storedEventos[1], c.storedEventos);
        for (const Entry &entry : entries) {
            EXPECT_EQ(entry.refusedBefore, entry.state == State::Waiting) << entry.row.local().toStdString();
            EXPECT_EQ(entry.leaves(), entry.state == State::Done || entry.state == State::GivenUp);
        }
    }
}

// Tables 1, 3 and 4 refuse their "Saida" rows, every third, by ending the
// whole transaction (RAISE(ROLLBACK)); table 2 accepts its rows. Whether
// those tables are found so in the batch or known so from the batch before,
// the attempt commits once: the rows they accept are stored with table 2's,
// in order, numbered on, and each refused row is given up. Finding out costs
// each of their rows a few inserts tried (in transactions rolled back, which
// cost no disk sync), not the table's rows again at every refusal.
TEST_F(BatchAttemptTest, TablesWhoseRefusalsEndTheTransactionCostOneCommitAndAFewTriesPerRow)
{
    const QList<int> ending{1, 3, 4};
    const int rows = 90; // of each of those tables, every third a "Saida"
    for (int k : ending)
        run(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT tried(%1); "
                           "SELECT RAISE(ROLLBACK, 'recusado') WHERE NEW.Evento = 'Saida'; END")
                .arg(k));
    const QVariant handle = db.connection().driver()->handle();
    ASSERT_STREQ(handle.typeName(), "sqlite3*");
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
    std::vector<Step> steps;
    for (int i = 0; i < rows; ++i) {
        for (int k : ending)
            steps.push_back({k, i % 3 == 1 ? "Saida" : "Entrada"});
        steps.push_back({2, "Entrada"});
    }
    Tables known;
    for (int k : ending)
        known.set(at(k));
    for (const Tables probedFirst : {Tables(), known}) {
        SCOPED_TRACE(probedFirst.any() ? "known to end the transaction" : "found so in the batch");
        for (int k : {1, 2, 3, 4})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        Work work;
        ASSERT_EQ(sqlite3_create_function(connection, "tried", 1, SQLITE_UTF8, &work, countTry, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_commit_hook(connection, countCommit, &work);
        Queue entries = batch(steps);
        BatchAttempt attempt(entries, settings, {}, probedFirst);
        ASSERT_NO_THROW(attempt.write(db));
        sqlite3_commit_hook(connection, nullptr, nullptr);

        EXPECT_EQ(work.commits, 1);
        QMap<int, QStringList> expected;
        for (const Entry &entry : entries) {
            const bool saida = entry.row.tipo() == QStringLiteral("Saida");
            EXPECT_EQ(entry.state, saida ? State::GivenUp : State::Done) << entry.row.local().toStdString();
            if (!saida)
                expected[entry.table()] << entry.row.local();
        }
        for (int k : {1, 2, 3, 4}) {
            EXPECT_EQ(stored(k), expected.value(k)) << "table " << k;
            EXPECT_EQ(value(QStringLiteral("SELECT MAX(Sequencial) FROM Vek_EquiMov%1").arg(k)).toInt(),
                      expected.value(k).size())
                << "table " << k;
        }
        for (int k : ending)
            EXPECT_LE(work.tried[at(k)], 4 * rows) << "table " << k;
        EXPECT_TRUE(attempt.committed());
        EXPECT_EQ(attempt.probedFirst(), known);
    }
}

namespace {

// A refusal that begins once the connection has rolled back so many
// transactions: the probe before the commit meets none, the commit does.
struct LateRefusal {
    int rollbacks = 0;
    int from = 0;
};

void countRollback(void *refusal)
{
    ++static_cast<LateRefusal *>(refusal)->rollbacks;
}

void refusingNow(sqlite3_context *context, int, sqlite3_value **)
{
    const auto *refusal = static_cast<const LateRefusal *>(sqlite3_user_data(context));
    sqlite3_result_int(context, refusal->rollbacks >= refusal->from ? 1 : 0);
}

} // namespace

// Table 1 is known to end the transaction with its refusals, and its probe
// finds every row accepted; then (another program's change) it refuses its
// "Saida" rows, so the transaction that commits meets the refusal after all.
// The table is probed anew and the batch is still committed once: the
// "Saida" row is given up on the evidence of that probe, the rows around it
// and table 2's stored in order.
TEST_F(BatchAttemptTest, ARefusalThatEndsTheCommitAfterTheProbeHasTheTableProbedAnew)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN refusing() AND NEW.Evento = 'Saida' BEGIN "
        "SELECT RAISE(ROLLBACK, 'recusado'); END");
    const QVariant handle = db.connection().driver()->handle();
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
    LateRefusal refusal;
    refusal.from = 1; // after the first probe
    ASSERT_EQ(sqlite3_create_function(connection, "refusing", 0, SQLITE_UTF8, &refusal, refusingNow, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_rollback_hook(connection, countRollback, &refusal);
    Work work;
    sqlite3_commit_hook(connection, countCommit, &work);
    Queue entries = batch({{1, "Entrada"}, {1, "Saida"}, {2, "Entrada"}, {1, "Entrada"}});
    Tables probedFirst;
    probedFirst.set(1);
    BatchAttempt attempt(entries, settings, {}, probedFirst);
    ASSERT_NO_THROW(attempt.write(db));
    sqlite3_commit_hook(connection, nullptr, nullptr);
    sqlite3_rollback_hook(connection, nullptr, nullptr);

    EXPECT_GE(refusal.rollbacks, 3) << "the commit met no refusal";
    EXPECT_EQ(work.commits, 1);
    std::vector<State> states;
    for (const Entry &entry : entries)
        states.push_back(entry.state);
    EXPECT_EQ(states, (std::vector<State>{State::Done, State::GivenUp, State::Done, State::Done}));
    EXPECT_EQ(stored(1), (QStringList{"evento 1", "evento 4"}));
    EXPECT_EQ(stored(2), (QStringList{"evento 3"}));
}

namespace {

// What the writer does with a committed batch before its table's next try:
// the entries done or given up leave, and the rows refused wait, marked as
// refused at their last try.
void settleAsTheWriter(Queue &entries)
{
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->state == State::Done || it->state == State::GivenUp) {
            it = entries.erase(it);
            continue;
        }
        if (it->refused)
            it->refusedBefore = true;
        ++it;
    }
}

} // namespace

// 300 rows of table 1, every second a "Saida", are refused twice (the
// table refuses every row), and a retry tries 200 of them: past those, a row
// refused at its last try counts as refused again without a try. Then the
// table refuses only its "Saida" rows and an "Entrada" row comes after them:
// every "Entrada" row the table now accepts is stored, in order, and only the
// "Saida" rows are given up, whatever the retry's limit passed over, with
// the statement's refusal and with the transaction's.
TEST_F(BatchAttemptTest, ARowPassedOverByTheRetrysLimitIsGivenUpOnlyOnARefusalOfItsOwn)
{
    const QVariant handle = db.connection().driver()->handle();
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
    for (const char *raise : {"ABORT", "ROLLBACK"}) {
        SCOPED_TRACE(raise);
        const bool ending = QByteArray(raise) == "ROLLBACK";
        run("DROP TRIGGER IF EXISTS refuse");
        run("DELETE FROM Vek_EquiMov1");
        run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT tried(1); "
                           "SELECT RAISE(%1, 'recusado'); END")
                .arg(QLatin1String(raise)));
        std::vector<Step> steps;
        for (int i = 0; i < 300; ++i)
            steps.push_back({1, i % 2 == 1 ? "Saida" : "Entrada"});
        steps.push_back({1, "Entrada"}); // queued after the two tries
        Queue entries = batch(steps);
        const Entry later = entries.back();
        entries.pop_back();
        Tables table1;
        table1.set(1);
        const Tables probedFirst = ending ? table1 : Tables();
        for (int tries = 0; tries < 2; ++tries) {
            Work work;
            ASSERT_EQ(sqlite3_create_function(connection, "tried", 1, SQLITE_UTF8, &work, countTry, nullptr, nullptr),
                      SQLITE_OK);
            BatchAttempt attempt(entries, settings, table1, probedFirst);
            ASSERT_NO_THROW(attempt.write(db));
            if (tries == 1) {
                EXPECT_LE(work.tried[1], 2 * settings.refusedRowsLimit) << "the retry tried every row again";
            }
            settleAsTheWriter(entries);
            ASSERT_EQ(entries.size(), 300u);
        }
        run("DROP TRIGGER refuse");
        run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
                           "SELECT RAISE(%1, 'recusado'); END")
                .arg(QLatin1String(raise)));
        entries.push_back(later);
        QStringList owed;
        for (const Entry &entry : entries)
            if (entry.row.tipo() == QStringLiteral("Entrada"))
                owed << entry.row.local();
        // The table's next tries, as many as its rows need (a refusal met
        // again in order may leave the rows after it for the next).
        QStringList acceptableGivenUp;
        for (int tries = 0; tries < 5 && !entries.empty(); ++tries) {
            BatchAttempt attempt(entries, settings, table1, probedFirst);
            ASSERT_NO_THROW(attempt.write(db));
            for (const Entry &entry : entries)
                if (entry.state == State::GivenUp && entry.row.tipo() == QStringLiteral("Entrada"))
                    acceptableGivenUp << entry.row.local();
            settleAsTheWriter(entries);
        }
        EXPECT_EQ(acceptableGivenUp, QStringList());
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(stored(1), owed);
        EXPECT_EQ(value("SELECT MAX(Sequencial) FROM Vek_EquiMov1").toInt(), owed.size());
    }
}

namespace {

// Table 1's refusal of its "Saida" rows, lifted (another program's change)
// right after the first refusal once `armed`.
// A table known to refuse some of its rows (every third, by ABORT) keeps
// the pace of the others: a batch of 3 × the retry's limit of its rows has
// every row tried in one attempt, and every row it accepts stored. The
// limit counts the rows refused, not those accepted.
TEST_F(BatchAttemptTest, ARetryStoresEveryRowATableAcceptsHoweverManyTheBatchHolds)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
        "SELECT RAISE(ABORT, 'recusado'); END");
    const int rows = 3 * settings.refusedRowsLimit;
    std::vector<Step> steps;
    for (int i = 0; i < rows; ++i)
        steps.push_back({1, i % 3 == 1 ? "Saida" : "Entrada"});
    Queue entries = batch(steps);
    Tables table1;
    table1.set(1);
    BatchAttempt attempt(entries, settings, table1, {});
    ASSERT_NO_THROW(attempt.write(db));
    EXPECT_EQ(stored(1).size(), rows * 2 / 3);
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(), [](const Entry &e) { return e.state == Entry::State::Done; }),
        rows * 2 / 3);
}

struct LiftedRefusal {
    bool refusing = true;
    bool armed = false;
    int refusals = 0;
};

void refusesNow(sqlite3_context *context, int, sqlite3_value **arguments)
{
    auto *refusal = static_cast<LiftedRefusal *>(sqlite3_user_data(context));
    const bool saida = QByteArray(reinterpret_cast<const char *>(sqlite3_value_text(arguments[0]))) == "Saida";
    const bool refuses = saida && refusal->refusing;
    if (refuses) {
        ++refusal->refusals;
        if (refusal->armed)
            refusal->refusing = false;
    }
    sqlite3_result_int(context, refuses ? 1 : 0);
}

} // namespace

// A row is given up only on a refusal met in the transaction in which a
// later row of its table is accepted: a refusal met in a pass rolled back
// (ended as another table refused for the first time by a refusal that ends
// the transaction, ended by the refusal itself, a probe, an attempt that
// failed as a whole) is no evidence, as the refusal may be lifted before the
// next. Here it is lifted right after it is met: the "Saida" row is stored in
// its place, with the rows around it. While the refusal stays, it is given
// up; and so it is when the pass goes on past another table's first refusal
// (one that ends only its statement): it commits, with its own evidence.
TEST_F(BatchAttemptTest, ARefusalMetInAPassRolledBackIsNoEvidenceForGivingARowUp)
{
    struct Case {
        const char *name;
        const char *raise;
        const char *raise2; // table 2's refusal of its "Saida" rows
        Tables apart, probedFirst;
        bool lifted;
        bool lockAtFirstCommit; // the first commit fails: another connection's lock
        State saida;
    };
    Tables table1;
    table1.set(1);
    const std::vector<Case> cases{
        {"a pass ended as another table refuses for the first time",
         "ABORT",
         "ROLLBACK",
         table1,
         {},
         true,
         false,
         State::Done},
        {"a pass that goes on past another table's first refusal",
         "ABORT",
         "ABORT",
         table1,
         {},
         true,
         false,
         State::GivenUp},
        {"a transaction ended by the table's first refusal", "ROLLBACK", "ABORT", {}, {}, true, false, State::Done},
        {"a probe ended by the refusal", "ROLLBACK", "ABORT", {}, table1, true, false, State::Done},
        {"an attempt failed at its commit, written anew", "ROLLBACK", "ABORT", {}, table1, true, true, State::Done},
        {"the refusal stays, statement ended", "ABORT", "ABORT", table1, {}, false, false, State::GivenUp},
        {"the refusal stays, transaction ended", "ROLLBACK", "ABORT", {}, table1, false, true, State::GivenUp},
    };
    const QVariant handle = db.connection().driver()->handle();
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Table 2 always refuses its "Saida" rows (its row is given up): met
        // after table 1's, its first refusal by ROLLBACK ends the pass.
        run("DROP TRIGGER IF EXISTS refuse2");
        run(QStringLiteral("CREATE TRIGGER refuse2 BEFORE INSERT ON Vek_EquiMov2 WHEN NEW.Evento = 'Saida' BEGIN "
                           "SELECT RAISE(%1, 'recusado'); END")
                .arg(QLatin1String(c.raise2)));
        run("DROP TRIGGER IF EXISTS refuse");
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN refuses(NEW.Evento) BEGIN "
                           "SELECT RAISE(%1, 'recusado'); END")
                .arg(QLatin1String(c.raise)));
        LiftedRefusal refusal;
        refusal.armed = c.lifted && !c.lockAtFirstCommit;
        ASSERT_EQ(
            sqlite3_create_function(connection, "refuses", 1, SQLITE_UTF8, &refusal, refusesNow, nullptr, nullptr),
            SQLITE_OK);
        EventWriterSettings s = settings;
        bool locked = false;
        s.beforeCommit = [&](int) {
            if (!c.lockAtFirstCommit || std::exchange(locked, true))
                return;
            refusal.armed = c.lifted; // lifted in the attempt written anew
            throw StorageError(QStringLiteral("database is locked"), SQLITE_BUSY);
        };
        Queue entries = batch({{1, "Entrada"}, {1, "Saida"}, {1, "Entrada"}, {2, "Saida"}, {2, "Entrada"}});
        BatchAttempt attempt(entries, s, c.apart, c.probedFirst);
        if (c.lockAtFirstCommit) {
            ASSERT_THROW(attempt.write(db), StorageError);
            ASSERT_FALSE(attempt.committed());
            EXPECT_EQ(stored(1), QStringList());
        }
        ASSERT_NO_THROW(attempt.write(db));

        EXPECT_GE(refusal.refusals, 1) << "the row was never refused";
        std::vector<State> states;
        for (const Entry &entry : entries)
            states.push_back(entry.state);
        EXPECT_EQ(states, (std::vector<State>{State::Done, c.saida, State::Done, State::GivenUp, State::Done}));
        EXPECT_EQ(stored(1), c.saida == State::Done ? QStringList({"evento 1", "evento 2", "evento 3"})
                                                    : QStringList({"evento 1", "evento 3"}));
        EXPECT_EQ(stored(2), QStringList{"evento 5"});
    }
}

// A commit that fails with the result a table refused its entries with (a
// damaged page of that table fails the commit so) withholds that table for
// the rest of the attempt: its rows wait, a deletion of its device is
// refused, so that the window waiting for it is answered, and the other
// tables' entries are committed without it.
TEST_F(BatchAttemptTest, ATableWhoseRefusalFailedTheCommitIsWithheldAndItsDeletionRefused)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' BEGIN "
        "SELECT RAISE(ABORT, 'recusado'); END");
    const QVariant handle = db.connection().driver()->handle();
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
    // The first commit fails with a constraint's result, as the trigger's
    // refusal: SQLite rolls it back (SQLITE_CONSTRAINT_COMMITHOOK).
    int commitsTried = 0;
    sqlite3_commit_hook(
        connection, [](void *tried) { return (*static_cast<int *>(tried))++ == 0 ? 1 : 0; }, &commitsTried);
    Queue entries = batch({{1, "Saida"}, {2, "Entrada"}});
    Entry removal;
    removal.id = 3;
    removal.kind = Entry::Kind::Remove;
    removal.setRemoval(QStringLiteral("01"), nullptr, {});
    removal.row.k = 1;
    entries.push_back(removal);
    BatchAttempt attempt(entries, settings, {}, {});
    ASSERT_NO_THROW(attempt.write(db));
    sqlite3_commit_hook(connection, nullptr, nullptr);

    EXPECT_TRUE(attempt.committed());
    EXPECT_EQ(commitsTried, 2);
    std::vector<State> states;
    for (const Entry &entry : entries)
        states.push_back(entry.state);
    EXPECT_EQ(states, (std::vector<State>{State::Waiting, State::Done, State::Refused}))
        << "the deletion of the withheld table's device is answered as refused";
    EXPECT_EQ(stored(1), QStringList());
    EXPECT_EQ(stored(2), (QStringList{"evento 2"}));
}

// The batch's time bound cuts the healthy tables' rows in order, but never
// below the rows the writer says keep its pace (those queued while the
// batch before was written): with no time at all, exactly those are written
// and committed, the rest left untried for the next batch; with time to
// spare, every row.
TEST_F(BatchAttemptTest, TheTimeBoundNeverCutsTheRowsThatKeepThePace)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds batchTime;
        int keepPace;
        int done; // of the batch's six rows, in order
    };
    const Case cases[] = {
        {"no time: one row, as ever", 0ms, 1, 1},
        {"no time: the rows queued meanwhile", 0ms, 4, 4},
        {"no time: more queued meanwhile than the batch holds", 0ms, 10, 6},
        {"time to spare", 10min, 1, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        Queue entries = batch(
            {{1, "Entrada"}, {2, "Entrada"}, {1, "Saida"}, {2, "Saida"}, {1, "Entrada"}, {2, "Entrada"}});
        settings.batchTime = c.batchTime;
        BatchAttempt attempt(entries, settings, {}, {}, c.keepPace);
        ASSERT_NO_THROW(attempt.write(db));
        ASSERT_TRUE(attempt.committed());
        int done = 0;
        for (const Entry &entry : entries) {
            EXPECT_TRUE(entry.state == State::Done || entry.state == State::Untried);
            done += entry.state == State::Done ? 1 : 0;
        }
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(stored(1).size() + stored(2).size(), c.done) << "what is done is what is committed";
    }
}
