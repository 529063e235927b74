#include "storage/storerecord.h"

#include "storage/eventlog.h"
#include "storage/storewords.h"
#include "storage/tablerefusals.h"
#include "storage/writerqueue.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace zelto;
using namespace zelto::writer;
using namespace std::chrono_literals;

// The store's state kept by the record from sequences of attempts, and its
// words, with no writer and no database behind them.

namespace {

constexpr int kConstraint = 19; // SQLITE_CONSTRAINT: a trigger's RAISE(ABORT)

// The writer's pieces between attempts, updated from each attempt's outcome
// as the writer updates them.
struct Store {
    WriterQueue queue;
    TableRefusals tables{100ms, 3000ms};
    StoreRecord record;
    StoreState state;

    QString words() const { return storeWords(state).text(); }
    void queueRows(int k, int rows)
    {
        for (int i = 0; i < rows; ++i) {
            Entry entry;
            entry.row.k = k;
            entry.row.tipo = QStringLiteral("Entrada");
            queue.pushRow(std::move(entry));
        }
    }
    void settle(const AttemptOutcome &outcome)
    {
        tables.settle(outcome, Clock::now());
        record.settle(outcome, queue);
        report();
    }
    // The state handed out between attempts (as when the queue's bound let
    // rows go).
    void report() { state = record.state(tables, queue); }
    // A commit in which every table of `refusing` refused all its rows,
    // with the database's own reason.
    void commitRefusing(const std::vector<int> &refusing, const QString &reason)
    {
        AttemptOutcome outcome;
        outcome.committed = true;
        for (int t : refusing) {
            outcome.refusing.set(at(t));
            outcome.refusedSome.set(at(t));
            outcome.refusal[at(t)] = whyOf(reason, kConstraint, reason);
        }
        settle(outcome);
    }
    // A commit in which table k gave up its first `rows` rows, refused for
    // `reason`, and stored the rest of its own; the other tables' rows are
    // not tried.
    void commitGivingUp(int k, int rows, const QString &reason)
    {
        AttemptOutcome outcome;
        outcome.committed = true;
        for (int i = 0; i < rows; ++i) {
            auto entry = std::find_if(queue.waiting().begin(), queue.waiting().end(),
                                      [k](const Entry &e) { return e.table() == k; });
            ASSERT_NE(entry, queue.waiting().end());
            queue.rowGivenUp();
            queue.waiting().erase(entry);
        }
        queue.reindex(); // (the bound's index of rows after entries left it)
        StoreState::addLoss(outcome.givenUp[at(k)], whyOf(reason, kConstraint, reason), false, rows);
        outcome.refusedSome.set(at(k));
        accept(outcome, k);
        settle(outcome);
    }
    // A commit in which table k stored every row of its own.
    void commitAccepting(int k)
    {
        AttemptOutcome outcome;
        outcome.committed = true;
        accept(outcome, k);
        settle(outcome);
    }
    void accept(AttemptOutcome &outcome, int k)
    {
        for (auto it = queue.waiting().begin(); it != queue.waiting().end();) {
            if (it->table() != k) {
                ++it;
                continue;
            }
            queue.rowStored();
            ++outcome.stored;
            it = queue.waiting().erase(it);
        }
        queue.reindex();
        outcome.accepted.set(at(k));
    }
    // An attempt that failed as a whole (a disk error).
    void commitFailing()
    {
        AttemptOutcome outcome;
        outcome.failure = QStringLiteral("disk I/O error");
        outcome.code = 10;
        settle(outcome);
    }
};

QString waitText(const QString &devices, const QString &reason)
{
    return QStringLiteral("Os eventos %1 aguardam gravação (o banco de dados respondeu \"%2\").").arg(devices, reason);
}

const QString kOthers = QStringLiteral("Os eventos dos outros dispositivos continuam sendo gravados.");

} // namespace

// Tables refusing their rows for one reason are one sentence naming them
// all, whether they started refusing together or one after the other.
TEST(StoreRecordTest, OneReasonMetBySeveralTablesIsOneSentenceNamingThemAll)
{
    struct Case {
        const char *name;
        std::vector<std::vector<int>> commits; // the tables refusing, commit by commit
        QString devices;                       // those the words name
        int waiting;                           // the rows the state says wait
    };
    const std::vector<Case> cases{
        {"together", {{2, 3}}, "dos dispositivos 02 e 03", 4},
        {"one after the other", {{2}, {2, 3}}, "dos dispositivos 02 e 03", 4},
        {"a third later still", {{2}, {2, 3}, {2, 3, 5}}, "dos dispositivos 02, 03 e 05", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        for (int k : {2, 3, 5})
            store.queueRows(k, 2);
        for (const std::vector<int> &refusing : c.commits)
            store.commitRefusing(refusing, QStringLiteral("X"));
        EXPECT_EQ(store.words(), waitText(c.devices, QStringLiteral("X")) + QLatin1Char(' ') + kOthers);
        int waiting = 0;
        for (const StoreState::Table &table : store.state.tables)
            waiting += table.waiting;
        EXPECT_EQ(waiting, c.waiting);
    }
}

// The words are the whole picture at every state: when one of the tables
// holding rows back stores them, the words name the others only; the same
// refusals again change nothing.
TEST(StoreRecordTest, AWaitThatIsOverLeavesTheWords)
{
    Store store;
    for (int k : {2, 3, 5})
        store.queueRows(k, 2);
    store.commitRefusing({2}, QStringLiteral("X"));
    store.commitRefusing({3}, QStringLiteral("Y"));
    store.commitRefusing({5}, QStringLiteral("Z"));
    const StoreState before = store.state;
    store.commitRefusing({5}, QStringLiteral("Z"));
    EXPECT_EQ(store.state, before) << "the same picture is the same state";

    store.commitAccepting(3);
    EXPECT_EQ(store.words(), waitText(QStringLiteral("do dispositivo 02"), QStringLiteral("X")) + QLatin1Char(' ')
                                 + waitText(QStringLiteral("do dispositivo 05"), QStringLiteral("Z")) + QLatin1Char(' ')
                                 + kOthers);
    store.commitAccepting(2);
    EXPECT_EQ(store.words(),
              waitText(QStringLiteral("do dispositivo 05"), QStringLiteral("Z")) + QLatin1Char(' ') + kOthers);
    store.commitAccepting(5);
    EXPECT_EQ(store.words(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados."));
    EXPECT_TRUE(storeWords(store.state).dismissible);
}

// Rows given up while everything else is stored are told with the end at
// once, with their reason; a table that starts waiting afterwards is told
// as waiting, and the end of that wait counts them, as the exit does.
TEST(StoreRecordTest, RowsGivenUpBeforeAWaitAreCountedByItsEnd)
{
    Store store;
    store.queueRows(2, 4);
    store.commitGivingUp(2, 3, QStringLiteral("X"));
    EXPECT_EQ(store.words(), QStringLiteral("O banco de dados recusou 3 eventos do dispositivo 02 (o banco de dados "
                                            "respondeu \"X\"), que foram descartados e não serão gravados; os "
                                            "eventos seguintes continuam sendo gravados. Os eventos pendentes foram "
                                            "gravados no banco de dados, exceto 3, que não puderam ser gravados."));
    EXPECT_TRUE(storeWords(store.state).coloured);
    EXPECT_TRUE(storeWords(store.state).dismissible);

    store.queueRows(3, 2);
    store.commitRefusing({3}, QStringLiteral("Y"));
    EXPECT_EQ(store.words(),
              waitText(QStringLiteral("do dispositivo 03"), QStringLiteral("Y")) + QLatin1Char(' ') + kOthers);
    store.commitAccepting(3);
    EXPECT_EQ(store.words(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 3, que não "
                                            "puderam ser gravados."));
    EXPECT_EQ(store.state.lost, store.queue.left().rows);
}

// While table 3's rows wait, table 1 gives rows up for one reason, then
// for another, then the first again, and table 2 for the second: each
// reason is told with its own rows and tables, none taken for another, and
// the end counts them all.
TEST(StoreRecordTest, RowsGivenUpForDifferentReasonsAreToldApart)
{
    Store store;
    store.queueRows(3, 1);
    store.commitRefusing({3}, QStringLiteral("Z"));
    for (const auto &[k, reason] : {std::pair{1, "X"}, {1, "Y"}, {1, "X"}, {2, "Y"}}) {
        store.queueRows(k, 2);
        store.commitGivingUp(k, 1, QLatin1String(reason));
    }
    const QString givenUp = QStringLiteral(
        "O banco de dados recusou 2 eventos do dispositivo 01 (o banco de dados respondeu \"X\"), que "
        "foram descartados e não serão gravados; os eventos seguintes continuam sendo gravados. O "
        "banco de dados recusou 2 eventos dos dispositivos 01 e 02 (o banco de dados respondeu \"Y\"), "
        "que foram descartados e não serão gravados; os eventos seguintes continuam sendo gravados.");
    EXPECT_EQ(store.words(), waitText(QStringLiteral("do dispositivo 03"), QStringLiteral("Z")) + QLatin1Char(' ')
                                 + kOthers + QLatin1Char(' ') + givenUp);
    store.commitAccepting(3);
    EXPECT_EQ(store.words(), givenUp
                                 + QStringLiteral(" Os eventos pendentes foram gravados no banco de dados, exceto 4, "
                                                  "que não puderam ser gravados."));
    EXPECT_EQ(store.state.lost, store.queue.left().rows);
}

// Another program's trigger that gives every row a reason of its own: the
// first causes are told apart, the rest counted together, no row left out.
TEST(StoreRecordTest, CausesPastTheBoundAreCountedTogether)
{
    StoreState::Losses losses;
    for (int i = 0; i < 20; ++i)
        StoreState::addLoss(losses, whyOf(QStringLiteral("r%1").arg(i), kConstraint, QStringLiteral("r%1").arg(i)),
                            false, 1);
    StoreState::addLoss(losses, whyOf(QStringLiteral("r0"), kConstraint, QStringLiteral("r0")), false, 1);
    ASSERT_EQ(losses.size(), StoreState::maxLossCauses);
    EXPECT_EQ(losses.first().rows, 2);
    EXPECT_EQ(losses.last().why.cause, QStringLiteral("outros motivos"));
    EXPECT_EQ(losses.last().rows, 20 - (StoreState::maxLossCauses - 1));
    EXPECT_EQ(StoreState::rowsOf(losses), 21);

    // Rows let go while they waited, past the bound too: the table's losses
    // stay within it, and every row is still counted.
    for (int i = 20; i < 30; ++i)
        StoreState::addLoss(losses, whyOf(QStringLiteral("r%1").arg(i), kConstraint, QStringLiteral("r%1").arg(i)),
                            true, 1);
    EXPECT_EQ(losses.size(), StoreState::maxLossCauses);
    EXPECT_EQ(StoreState::rowsOf(losses), 31);
}

// Tables refusing some of their rows (one channel's "OFF") while they
// accept the others give rows up across many commits, with tries that
// refuse nothing between them, and the store fails as a whole meanwhile:
// every end counts every row given up so far, as the exit does.
TEST(StoreRecordTest, EveryEndCountsEveryRowGivenUpSoFar)
{
    const QString reason = QStringLiteral("OFF");
    Store store;
    int givenUp = 0;
    const auto end = [&] {
        return QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto %1, que não puderam ser "
                              "gravados.")
            .arg(givenUp);
    };
    for (int round = 0; round < 3; ++round) {
        for (int k : {1, 2, 3}) {
            SCOPED_TRACE(QStringLiteral("round %1, table %2").arg(round).arg(k).toStdString());
            store.queueRows(k, 2);
            store.commitRefusing({k}, reason); // the OFF row waits alone
            EXPECT_FALSE(storeWords(store.state).dismissible);
            store.commitGivingUp(k, 1, reason);
            ++givenUp;
            if (givenUp > 1) {
                EXPECT_TRUE(store.words().endsWith(end())) << store.words().toStdString();
            }
            store.queueRows(k, 1);
            store.commitAccepting(k); // a try that refuses nothing
            EXPECT_EQ(store.state.lost, givenUp);
            EXPECT_EQ(store.state.lost, store.queue.left().rows);
        }
    }
    // A failure of the whole store, during which another row is given up:
    // its end counts every row given up so far.
    store.queueRows(1, 2);
    store.commitFailing();
    EXPECT_TRUE(store.words().startsWith(QStringLiteral("Não foi possível gravar eventos no banco de dados (erro de "
                                                        "leitura ou gravação no disco do banco de dados).")));
    store.commitGivingUp(1, 1, reason);
    ++givenUp;
    EXPECT_TRUE(store.words().endsWith(end())) << store.words().toStdString();
    EXPECT_EQ(store.state.lost, store.queue.left().rows);
}

// Rows the queue's bound lets go while a wait is told (behind the table's
// refusal, behind a fault of the whole file), taken in several reports, are
// told as rows that waited, with the wait's reason, and counted since
// everything was last stored; the wait's end and the exit count them with
// the rest. With nothing waiting they are told as a disk that does not keep
// up. After an end, the next rows let go start a new count.
TEST(StoreRecordTest, RowsLetGoDuringAWaitAreToldWithItsReasonAndCounted)
{
    enum class Wait { Refusal, Fault, None };
    struct Case {
        const char *name;
        Wait wait;
        QString waiting; // the words of the wait
        QString letGo;   // %1: the rows let go
    };
    const QString kBound = QStringLiteral(
        ", pois o registro de eventos de cada dispositivo guarda apenas os últimos 1000.");
    const QString kDisk = QStringLiteral("erro de leitura ou gravação no disco do banco de dados");
    const std::vector<Case> cases{
        {"behind the table's refusal", Wait::Refusal,
         waitText(QStringLiteral("do dispositivo 01"), QStringLiteral("X")) + QLatin1Char(' ') + kOthers,
         QStringLiteral("Dos eventos do dispositivo 01 que aguardavam gravação (o banco de dados respondeu \"X\"), "
                        "os %1 mais antigos foram descartados")
             + kBound},
        {"behind a fault of the whole file", Wait::Fault, eventsWaitingText(kDisk),
         QStringLiteral("Dos eventos do dispositivo 01 que aguardavam gravação (") + kDisk
             + QStringLiteral("), os %1 mais antigos foram descartados") + kBound},
        {"nothing waits: the disk's pace", Wait::None, QString(),
         QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles chegam (o disco não "
                        "acompanha o ritmo dos eventos), e %1 eventos do dispositivo 01 foram descartados; os "
                        "eventos seguintes continuam sendo gravados.")},
    };
    const QString kDraining = QStringLiteral("Os eventos que aguardavam estão sendo gravados no banco de dados.");
    const auto end = [](int lost) {
        return QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto %1, que não puderam ser "
                              "gravados.")
            .arg(lost);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        // The wait begins with 2 rows of table 1 queued.
        const auto waitBegins = [&] {
            if (c.wait == Wait::None)
                return 0;
            store.queueRows(1, 2);
            if (c.wait == Wait::Refusal)
                store.commitRefusing({1}, QStringLiteral("X"));
            else
                store.commitFailing();
            EXPECT_EQ(store.words(), c.waiting);
            return 2;
        };
        const auto told = [&](int rows) {
            QStringList words{c.letGo.arg(rows)};
            if (c.wait == Wait::None)
                words << kDraining;
            else
                words.prepend(c.waiting);
            return words.join(QLatin1Char(' '));
        };
        // 5 rows let go, then 7 more, each take handed out at once.
        store.queueRows(1, EventLog::maxRows + 5 - waitBegins());
        store.report();
        EXPECT_EQ(store.words(), told(5));
        store.queueRows(1, 7);
        store.report();
        EXPECT_EQ(store.words(), told(12));
        EXPECT_EQ(store.state.lost, 12);
        store.commitAccepting(1);
        EXPECT_EQ(store.words(), c.letGo.arg(12) + QLatin1Char(' ') + end(12));
        EXPECT_EQ(store.state.lost, store.queue.left().rows) << "the exit's count";

        store.queueRows(1, EventLog::maxRows + 3 - waitBegins());
        store.report();
        EXPECT_EQ(store.words(), told(3));
        store.commitAccepting(1);
        EXPECT_EQ(store.words(), c.letGo.arg(3) + QLatin1Char(' ') + end(15));
        EXPECT_EQ(store.state.lost, store.queue.left().rows) << "the exit's count";
    }
}
