#include "writer_fixture.h"

#include <QProcessEnvironment>

#include <random>

using namespace zelto;
using namespace zelto::test;

// The real writer on a real file, driven through a random sequence of
// steps: tables that start refusing every row (for the same reason as
// another, or another one) and stop, rows queued to healthy and to refusing
// tables, bursts past the queue's bound, clears, another program's lock,
// and at the end a file emptied under the writer. After every step, once
// the writer has settled, the words shown are compared with those of the
// state the test works out itself, from what it did and what the queue
// holds: what waits and why, what was let go and why since everything was
// last stored, the end, and the exit's count.
//
// The suite runs a fixed seed; ZELTO_STORE_RANDOM_SEED and
// ZELTO_STORE_RANDOM_STEPS run others, and longer ones (scripts/test
// --gtest_filter='*RandomSequences*' with them set).

namespace {

constexpr int kRefusing[] = {1, 2, 3, 4}; // tables that may refuse their rows
constexpr int kHealthy[] = {5, 6, 7, 8};  // tables that never do
constexpr int kScratch = 20;              // a row that has the writer commit a change of the test's
const QString kReasons[] = {QStringLiteral("cheia"), QStringLiteral("bloqueado")};

int fromEnv(const char *name, int fallback)
{
    bool ok = false;
    const int value = QProcessEnvironment::systemEnvironment().value(QLatin1String(name)).toInt(&ok);
    return ok ? value : fallback;
}

// What the test knows of the store: the tables' triggers, the rows of each
// table still queued, another program's lock, the emptied file; and what
// happened since everything was last stored, worked out by the same rules
// the words state (a wait lasts exactly while its rows wait, the end comes
// with the first settled state in which nothing waits).
struct Model {
    std::array<QString, 21> trigger;
    std::array<int, 21> pending{};
    bool locked = false;
    bool emptied = false;
    int lost = 0;
    StoreState since; // the fields that tell what happened since everything was last stored
    bool ended = false;

    bool waits() const
    {
        for (int k = 1; k <= 20; ++k)
            if (pending[k] > 0 && (locked || emptied || !trigger[k].isEmpty()))
                return true;
        return false;
    }
    bool open() const { return !ended && since.troubled(); }
    void trouble()
    {
        if (ended) {
            since = {};
            ended = false;
        }
    }
    // After a step: a wait begins, goes on, or is over.
    void settle()
    {
        if (waits()) {
            trouble();
            since.waited = true;
        } else if (open()) {
            ended = true;
        }
    }
    // Rows stored by a step.
    void storedRows()
    {
        if (open())
            since.stored = true;
    }
    StoreState state() const
    {
        StoreState s = since;
        if (locked)
            s.fault = {QStringLiteral("o banco de dados está ocupado por outro programa"), QString()};
        if (emptied)
            s.fault = {QStringLiteral("o arquivo do banco de dados foi truncado e está vazio"), QString()};
        for (int k = 1; k <= 20; ++k) {
            const bool fault = !s.fault.cause.isEmpty();
            if (pending[k] == 0 || (!fault && trigger[k].isEmpty()))
                continue;
            s.table(k).waiting = pending[k];
            if (!fault)
                s.table(k).refusal = {QStringLiteral("erro no banco de dados"), trigger[k]};
        }
        s.lost = lost;
        return s;
    }
};

class RandomStoreTest : public BackgroundWriterTest
{
protected:
    // Runs `statements` in the writer's next commit, which a row of the
    // scratch table brings about.
    void ddl(const QStringList &statements)
    {
        {
            std::lock_guard lock(statementsMutex);
            writerStatements = statements;
        }
        queue(kScratch);
        model.storedRows();
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(statementsMutex);
            return writerStatements.isEmpty();
        }));
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(kScratch); }));
    }

    void queueTo(int k, int rows)
    {
        queueRows(rows, {k});
        model.pending[k] += rows;
        if (model.pending[k] > EventLog::maxRows) {
            const int letGo = model.pending[k] - EventLog::maxRows;
            model.pending[k] = EventLog::maxRows;
            model.lost += letGo;
            model.trouble();
            StoreState::Table &table = model.since.table(k);
            StoreState::addLoss(table.letGo, {QStringLiteral("erro no banco de dados"), model.trigger[k]}, true, letGo);
        }
    }

    // Once the queue holds what the model says, and the writer has told its
    // state: the words shown are the model's.
    void expectTheModelsWords(int step, const char *what)
    {
        SCOPED_TRACE(QStringLiteral("seed %1, step %2: %3").arg(seed).arg(step).arg(QLatin1String(what)).toStdString());
        model.settle();
        ASSERT_TRUE(waitUntil([&] {
            for (int k = 1; k <= 20; ++k)
                if (log.hasPendingRows(k) != (model.pending[k] > 0))
                    return false;
            return true;
        }));
        const QString expected = storeWords(model.state()).text;
        EXPECT_TRUE(waitUntil([&] { return shown() == expected; }, 10s))
            << "shown:    " << shown().toStdString() << "\nexpected: " << expected.toStdString();
        if (!states.isEmpty()) {
            EXPECT_EQ(states.last().lost, model.lost);
        }
    }

    // One random step; returns what it did.
    const char *step(std::mt19937 &random)
    {
        const auto pick = [&](const auto &from) {
            return from[std::uniform_int_distribution<std::size_t>(0, std::size(from) - 1)(random)];
        };
        const int k = pick(kRefusing);
        switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
        case 1:
            if (!model.trigger[k].isEmpty())
                break;
            model.trigger[k] = pick(kReasons);
            ddl({QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT RAISE(ABORT, "
                                "'%2'); END")
                     .arg(k)
                     .arg(model.trigger[k])});
            return "a table starts refusing";
        case 2:
            if (model.trigger[k].isEmpty())
                break;
            model.trigger[k].clear();
            ddl({QStringLiteral("DROP TRIGGER refuse%1").arg(k)});
            if (model.pending[k] > 0)
                model.storedRows();
            model.pending[k] = 0;
            return "a table stops refusing";
        case 3:
        case 4:
            queueTo(k, std::uniform_int_distribution<int>(1, 4)(random));
            if (model.trigger[k].isEmpty()) {
                model.storedRows();
                model.pending[k] = 0;
            }
            return "rows of a table that may refuse them";
        case 5:
            queueTo(pick(kHealthy), std::uniform_int_distribution<int>(1, 20)(random));
            model.storedRows();
            for (int h : kHealthy)
                model.pending[h] = 0;
            return "rows of a healthy table";
        case 6:
            // A burst past the bound, into a table known to refuse.
            if (model.trigger[k].isEmpty() || model.pending[k] == 0)
                break;
            queueTo(k, EventLog::maxRows + std::uniform_int_distribution<int>(1, 30)(random));
            return "a burst past the bound";
        case 7:
            log.clear(k);
            if (const std::uint64_t mark = log.queueMark(); !waitUntil([&] { return log.tableDoneUpTo(k, mark); }))
                ADD_FAILURE() << "the clear was not done";
            if (model.open() && model.since.waited)
                model.since.table(k).cleared = true;
            model.pending[k] = 0;
            return "a clear";
        case 8:
        case 9:
            lockedSpell(random);
            return "another program's lock, and its end";
        }
        return nullptr;
    }

    // Another program holds the file while rows of a healthy table come: they
    // wait with every other; once the lock goes they are stored.
    void lockedSpell(std::mt19937 &random)
    {
        const int attempts = log.failedAttempts();
        lock();
        model.locked = true;
        queueTo(kHealthy[0], std::uniform_int_distribution<int>(1, 5)(random));
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; }));
        expectTheModelsWords(lockStep, "under another program's lock");
        unlock();
        model.locked = false;
        model.storedRows();
        model.pending[kHealthy[0]] = 0;
        for (int t : kRefusing)
            if (model.trigger[t].isEmpty())
                model.pending[t] = 0;
    }

    Model model;
    int seed = 0;
    int lockStep = 0;
};

} // namespace

TEST_F(RandomStoreTest, RandomSequencesAreToldAsTheStateIs)
{
    seed = fromEnv("ZELTO_STORE_RANDOM_SEED", 41);
    const int steps = fromEnv("ZELTO_STORE_RANDOM_STEPS", 40);
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    auto s = settings();
    s.busyTimeoutMs = 300;
    log.startBackgroundWriter(s);
    for (int i = 0; i < steps; ++i) {
        lockStep = i;
        const char *what = step(random);
        if (::testing::Test::HasFatalFailure())
            return;
        if (what)
            expectTheModelsWords(i, what);
    }
    // Another program cuts the file to nothing: every table's rows wait
    // behind that fault.
    ASSERT_TRUE(QFile(Database::defaultPath()).resize(0));
    model.emptied = true;
    queueTo(kHealthy[1], 3);
    expectTheModelsWords(steps, "the file emptied");
    int queuedRows = 0;
    for (int k = 1; k <= 20; ++k)
        queuedRows += model.pending[k];
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, model.lost + queuedRows) << "the exit's count";
}
