#include "storage/eventlog/writer/storerecord.h"

#include "logcapture.h"
#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/eventlog/writer/batchattempt.h"
#include "storage/eventlog/writer/tablerefusals.h"
#include "storage/eventlog/writer/writerqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

using namespace zelto;
using namespace zelto::writer;
using zelto::test::LogCapture;
using namespace std::chrono_literals;

// The store's state kept by the record from sequences of attempts, and its
// words, with no writer and no database behind them: each attempt's batch is
// left as an attempt leaves it, and its outcome is read from it by the
// attempt's own rule (BatchAttempt::outcomeOf).

namespace {

constexpr int kConstraint = 19; // SQLITE_CONSTRAINT: a trigger's RAISE(ABORT)

// The writer's pieces between attempts, updated from each attempt's outcome
// as the writer hands it on.
struct Store {
    WriterQueue queue{EventLog::maxRows}; // (the bound these tests fill: a table's rows)
    TableRefusals tables{100ms, 3000ms};
    StoreRecord record;
    StoreState state;

    // The words as the program shows them: with the rows lost by the last
    // time the operator put a loss away (putAway()), none before.
    StoreWords told() const { return storeWords(state, lostPutAway); }
    void putAway() { lostPutAway = state.lost; }
    int lostPutAway = 0;
    QString words() const { return told().text(); }
    QString summary() const { return told().summary; }
    QStringList detail() const { return told().detailSentences; }
    // The moment of the next attempt, moved on by the test.
    Clock::time_point now = Clock::now();

    void queueRows(int k, int rows, const QString &evento = QStringLiteral("Entrada"))
    {
        for (int i = 0; i < rows; ++i) {
            Entry entry;
            PendingEventRow row;
            row.k = k;
            row.tipo = evento;
            entry.row = row;
            entry.queuedAt = now;
            queue.pushRow(std::move(entry));
        }
    }
    void queueClear(int k)
    {
        Entry entry;
        entry.kind = Entry::Kind::Clear;
        entry.row.k = k;
        queue.pushClear(std::move(entry));
    }
    // The state handed out between attempts (as when the queue's bound let
    // rows go).
    void report() { state = record.takeState(tables, queue, now); }

    // A commit of a batch of every queued entry, each left by `end` as an
    // attempt leaves it (untried unless `end` says otherwise), with `during`
    // done while the batch is written (rows queued meanwhile). The attempt's
    // outcome, read from the batch, goes to the queue, the tables' refusals
    // and the record as the writer hands it on; `run` is the commit as the
    // writer saw it (its time, the tables probed first, the pace).
    void commit(const std::function<void(Entry &)> &end, AttemptOutcome run = {},
                const std::function<void()> &during = {})
    {
        queue.takeBatch(tables, Tables().set(), std::numeric_limits<int>::max());
        std::array<Refusal, groupCount> refusals{};
        for (Entry &entry : queue.writing()) {
            entry.state = Entry::State::Untried;
            entry.refused = false;
            end(entry);
            Refusal &first = refusals[at(entry.table())];
            if (entry.state == Entry::State::Waiting && !first.any)
                first = {true, entry.failure(), entry.code, entry.reason()};
        }
        if (during)
            during();
        run.committed = true;
        const AttemptOutcome outcome = BatchAttempt::outcomeOf(std::move(run), queue.writing(), refusals);
        queue.settleBatch(outcome);
        queue.returnBatch();
        tables.settle(outcome, now);
        record.settle(outcome, queue, now);
        report();
    }
    // An entry its table refused, for `reason` (the database's own words
    // too): it waits, or is given up.
    static void refuse(Entry &entry, const QString &reason, Entry::State state = Entry::State::Waiting)
    {
        entry.state = state;
        entry.refused = true;
        entry.setRefusal(reason, kConstraint, reason);
    }
    // A commit in which every table of `refusing` refused all its rows,
    // with the database's own reason (`rollback`: refusals that end the
    // whole transaction, whose rows are probed first).
    void commitRefusing(const std::vector<int> &refusing, const QString &reason, bool rollback = false)
    {
        AttemptOutcome run;
        for (int t : refusing)
            run.probedFirst.set(at(t), rollback);
        commit(
            [&](Entry &entry) {
                if (std::find(refusing.begin(), refusing.end(), entry.table()) != refusing.end())
                    refuse(entry, reason);
            },
            run);
    }
    // A commit in which table k gave up its first `rows` rows, refused for
    // `reason`, and stored the rest of its own but for the last `left`, still
    // to come; the other tables' rows are not tried.
    void commitGivingUp(int k, int rows, const QString &reason, int left = 0)
    {
        int ofTable = 0;
        for (const Entry &entry : queue.waiting())
            ofTable += entry.table() == k ? 1 : 0;
        ASSERT_GE(ofTable, rows + left);
        int seen = 0;
        commit([&](Entry &entry) {
            if (entry.table() != k)
                return;
            ++seen;
            if (seen <= rows)
                refuse(entry, reason, Entry::State::GivenUp);
            else if (seen <= ofTable - left)
                entry.state = Entry::State::Done;
        });
    }
    // A commit in which table k stored every row of its own.
    void commitAccepting(int k)
    {
        commit([k](Entry &entry) { entry.state = entry.table() == k ? Entry::State::Done : entry.state; });
    }
    // An attempt that failed as a whole (a disk error; SQLITE_BUSY: another
    // program's lock): nothing of its batch is done.
    void commitFailing(int code = 10)
    {
        AttemptOutcome outcome;
        outcome.failure = code == 5 ? QStringLiteral("database is locked") : QStringLiteral("disk I/O error");
        outcome.code = code;
        record.settle(outcome, queue, now);
        report();
    }
};

QString waitText(const QString &devices, const QString &reason)
{
    return QStringLiteral("Motivo da recusa %1 %2: \"%3\".")
        .arg(devices.startsWith(QLatin1String("dos ")) ? QStringLiteral("das tabelas") : QStringLiteral("da tabela"),
             devices, reason);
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
        bool othersStore;                      // rows were stored meanwhile (none here)
    };
    const std::vector<Case> cases{
        {"together", {{2, 3}}, "dos dispositivos 02 e 03", 4, false},
        {"one after the other", {{2}, {2, 3}}, "dos dispositivos 02 e 03", 4, false},
        {"a third later still", {{2}, {2, 3}, {2, 3, 5}}, "dos dispositivos 02, 03 e 05", 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        for (int k : {2, 3, 5})
            store.queueRows(k, 2);
        for (const std::vector<int> &refusing : c.commits)
            store.commitRefusing(refusing, QStringLiteral("X"));
        EXPECT_EQ(store.summary(), QStringLiteral("Eventos %1 aguardam gravação (recusa das tabelas).").arg(c.devices));
        QStringList detail{waitText(c.devices, QStringLiteral("X"))};
        if (c.othersStore)
            detail << kOthers;
        EXPECT_EQ(store.detail(), detail);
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
    EXPECT_EQ(store.summary(),
              QStringLiteral("Eventos dos dispositivos 02 e 05 aguardam gravação (recusa das tabelas)."));
    EXPECT_EQ(store.detail(),
              QStringList({waitText(QStringLiteral("do dispositivo 02"), QStringLiteral("X")),
                           waitText(QStringLiteral("do dispositivo 05"), QStringLiteral("Z")), kOthers}));
    store.commitAccepting(2);
    EXPECT_EQ(store.detail(),
              QStringList({waitText(QStringLiteral("do dispositivo 05"), QStringLiteral("Z")), kOthers}));
    store.commitAccepting(5);
    EXPECT_EQ(store.words(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados."));
    EXPECT_TRUE(storeWords(store.state).dismissible);
}

// Rows given up while everything else is stored are told with the end once
// their table stores rows of their Evento again, with their reason; until
// then it is told as refusing them. A table that starts waiting afterwards is told
// as waiting, in a record of its own: its end lost nothing, and says the
// exit's count since the start apart, never as its own loss.
TEST(StoreRecordTest, RowsGivenUpBeforeAWaitAreNotThatWaitsLoss)
{
    Store store;
    store.queueRows(2, 3, QStringLiteral("Saida"));
    store.queueRows(2, 1);
    store.commitGivingUp(2, 3, QStringLiteral("X"));
    EXPECT_EQ(
        store.words(),
        QStringLiteral("A tabela do dispositivo 02 recusa os eventos \"Saida\"; 3 eventos do dispositivo 02 "
                       "descartados. Cada evento que a tabela do dispositivo 02 recusa é descartado assim que "
                       "ela grava um evento seguinte. O banco de dados recusou 3 eventos \"Saida\" do dispositivo 02 "
                       "(motivo: \"X\"), que foram descartados nesta ocorrência."));
    EXPECT_FALSE(store.told().dismissible);
    store.queueRows(2, 1, QStringLiteral("Saida"));
    store.commitAccepting(2);
    EXPECT_EQ(store.words(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 3 eventos "
                                            "do dispositivo 02 descartados (recusa da tabela). O banco de "
                                            "dados recusou 3 eventos \"Saida\" do dispositivo 02 (motivo: "
                                            "\"X\"), que foram descartados nesta ocorrência."));
    EXPECT_TRUE(store.told().coloured);
    EXPECT_TRUE(store.told().dismissible);
    EXPECT_FALSE(store.told().leavesByItself);
    store.putAway();

    store.now += 2s; // (no other table's rows stored lately)
    store.queueRows(3, 2);
    store.commitRefusing({3}, QStringLiteral("Y"));
    EXPECT_EQ(store.words(), QStringLiteral("Eventos do dispositivo 03 aguardam gravação (recusa da tabela). ")
                                 + waitText(QStringLiteral("do dispositivo 03"), QStringLiteral("Y")));
    store.commitAccepting(3);
    EXPECT_EQ(store.words(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados. Desde o início do "
                                            "programa, 3 eventos não puderam ser gravados no banco de dados."));
    EXPECT_TRUE(store.told().leavesByItself);
    EXPECT_EQ(store.state.lost, store.queue.left().rows);
}

// Rows given up after an end start a new record: its words name them alone,
// and a new end is logged.
TEST(StoreRecordTest, RowsGivenUpAfterAnEndStartANewRecord)
{
    Store store;
    store.queueRows(2, 2);
    store.commitRefusing({2}, QStringLiteral("X"));
    store.commitAccepting(2);
    ASSERT_EQ(store.words(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados."));
    LogCapture captured;
    store.queueRows(4, 1, QStringLiteral("Saida"));
    store.queueRows(4, 2);
    store.commitGivingUp(4, 1, QStringLiteral("Y"));
    EXPECT_FALSE(store.state.waited) << "nothing waited in the new record";
    EXPECT_EQ(store.state.lostSince(), 1);
    store.queueRows(4, 1, QStringLiteral("Saida"));
    store.commitAccepting(4);
    EXPECT_EQ(store.words(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 1 evento "
                                            "do dispositivo 04 descartado (recusa da tabela). O banco de "
                                            "dados recusou 1 evento \"Saida\" do dispositivo 04 (motivo: "
                                            "\"Y\"), que foi descartado nesta ocorrência."));
    EXPECT_EQ(captured.containing(store.words()).size(), 1) << captured.lines().join(u'\n').toStdString();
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
        store.queueRows(k, 1, QStringLiteral("Saida"));
        store.queueRows(k, 1);
        store.commitGivingUp(k, 1, QLatin1String(reason));
    }
    const QStringList givenUp{
        QStringLiteral("O banco de dados recusou 2 eventos \"Saida\" do dispositivo 01 (motivo: \"X\"), que foram "
                       "descartados nesta ocorrência."),
        QStringLiteral("O banco de dados recusou 2 eventos \"Saida\" dos dispositivos 01 e 02 (motivo: \"Y\"), "
                       "que foram descartados nesta ocorrência.")};
    EXPECT_EQ(store.summary(), QStringLiteral("As tabelas de 2 dispositivos recusam os eventos \"Saida\"; eventos do "
                                              "dispositivo 03 aguardam gravação (recusa da tabela); 4 eventos de 2 "
                                              "dispositivos descartados."));
    EXPECT_EQ(store.detail(), QStringList({waitText(QStringLiteral("do dispositivo 03"), QStringLiteral("Z")),
                                           QStringLiteral("Cada evento que as tabelas dos dispositivos 01 e 02 recusam "
                                                          "é descartado assim que a sua tabela grava um evento "
                                                          "seguinte."),
                                           kOthers})
                                  + givenUp);
    // (Once tables 1 and 2 store their "Saida" rows again.)
    for (int k : {1, 2}) {
        store.queueRows(k, 1, QStringLiteral("Saida"));
        store.commitAccepting(k);
    }
    store.commitAccepting(3);
    EXPECT_EQ(store.summary(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 4 eventos "
                                              "dos dispositivos 01 e 02 descartados (recusa das tabelas)."));
    EXPECT_EQ(store.detail(), givenUp);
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
// accept the others give rows up across many commits, and the store fails
// as a whole meanwhile: the occurrence never ends between two batches while
// a table gives rows up, only after a batch of its that refuses nothing.
// Every end's first line counts the rows lost since the operator last put a
// loss away, with the count since the start after them; left on the band,
// never put away, the ends count the same, since the start.
TEST(StoreRecordTest, EveryEndCountsItsOwnRowsAndTheExitsApart)
{
    const QString reason = QStringLiteral("OFF");
    Store store;
    int givenUp = 0;
    const auto ends = [&](int k) {
        const StoreWords words = store.told();
        const QString own = QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 1 evento "
                                           "do dispositivo %1 descartado (recusa da tabela)%2.")
                                .arg(EventLog::numeroOf(k),
                                     givenUp > 1 ? QStringLiteral(", %1 eventos desde o início").arg(givenUp)
                                                 : QString());
        EXPECT_EQ(storeWords(store.state).summary, own);
        store.putAway();
        return words.summary == own && words.dismissible && !words.detailText().contains(u'í');
    };
    // Gives up one row of table k's, a row of it still to come, then
    // stores its rows again.
    const auto givesUpOne = [&](int k) {
        store.queueRows(k, 2);
        store.commitGivingUp(k, 1, reason, 1);
        ++givenUp;
        EXPECT_FALSE(store.told().dismissible) << store.words().toStdString();
        EXPECT_TRUE(store.state.table(k).givingUp);
        store.commitAccepting(k); // a try that refuses nothing
        EXPECT_TRUE(store.state.table(k).givingUp) << "its OFF rows are still refused";
        store.queueRows(k, 1, reason);
        store.commitAccepting(k); // it stores them again
        EXPECT_TRUE(ends(k)) << store.words().toStdString();
    };
    for (int round = 0; round < 3; ++round) {
        for (int k : {1, 2, 3}) {
            SCOPED_TRACE(QStringLiteral("round %1, table %2").arg(round).arg(k).toStdString());
            store.queueRows(k, 1, reason);
            store.commitRefusing({k}, reason); // the OFF row waits alone
            EXPECT_FALSE(store.told().dismissible);
            givesUpOne(k);
            EXPECT_EQ(store.state.lost, givenUp);
            EXPECT_EQ(store.state.lost, store.queue.left().rows);
        }
    }
    // A failure of the whole store, during which another row is given up:
    // its end counts that row, and the exit's count apart.
    store.queueRows(1, 1, reason);
    store.queueRows(1, 1);
    store.commitFailing();
    EXPECT_EQ(store.summary(), QStringLiteral("Eventos do dispositivo 01 aguardam gravação (erro de disco)."));
    EXPECT_EQ(store.detail(), eventsWaitingSentences(QStringLiteral("erro de leitura ou gravação no disco do banco de "
                                                                    "dados")));
    givesUpOne(1);
    EXPECT_EQ(store.state.lost, store.queue.left().rows);
}

// Rows the queue's bound lets go while a wait is told (behind the table's
// refusal, behind a fault of the whole file), taken in several reports, are
// told as rows that waited, with the wait's reason, and counted since
// everything was last stored; the wait's end counts them. With nothing
// waiting they are told as a disk that does not keep up, and the rows
// queued by then wait for it. After an end, the next rows let go start a
// new count, and the exit's count since the start is told apart.
TEST(StoreRecordTest, RowsLetGoDuringAWaitAreToldWithItsReasonAndCounted)
{
    enum class Wait { Refusal, Fault, None };
    struct Case {
        const char *name;
        Wait wait;
        QStringList waiting; // the words of the wait (detail)
        QString word;        // the summary's word for what waits
        QString lossWord, endLossWord;
        QString letGo; // %1: the rows let go
        // The same while the detail tells the wait's cause: without it
        // again (empty: as letGo).
        QString letGoWaiting;
    };
    const QString kBound = QStringLiteral(
        " nesta ocorrência, pois a fila de gravação guarda apenas os últimos 1000 eventos de cada dispositivo.");
    const QString kDisk = QStringLiteral("erro de leitura ou gravação no disco do banco de dados");
    const std::vector<Case> cases{
        {"behind the table's refusal",
         Wait::Refusal,
         {waitText(QStringLiteral("do dispositivo 01"), QStringLiteral("X"))},
         QStringLiteral("recusa da tabela"),
         QStringLiteral("limite da fila"),
         QStringLiteral("limite da fila"),
         QStringLiteral("Dos eventos do dispositivo 01 que aguardavam gravação (motivo: \"X\"), "
                        "os %1 mais antigos foram descartados")
             + kBound,
         QStringLiteral("Dos eventos do dispositivo 01 que aguardavam gravação, os %1 mais antigos foram descartados")
             + kBound},
        {"behind a fault of the whole file", Wait::Fault, eventsWaitingSentences(kDisk),
         QStringLiteral("erro de disco"), QStringLiteral("limite da fila"), QStringLiteral("limite da fila"),
         QStringLiteral("Dos eventos do dispositivo 01 que aguardavam gravação (") + kDisk
             + QStringLiteral("), os %1 mais antigos foram descartados") + kBound,
         QStringLiteral("Dos eventos do dispositivo 01 que aguardavam gravação, os %1 mais antigos foram descartados")
             + kBound},
        // (The disk's pace said once: in the summary's wait.)
        {"nothing waits: the disk's pace",
         Wait::None,
         {},
         QStringLiteral("disco lento"),
         QStringLiteral("limite da fila"),
         QStringLiteral("limite da fila, disco lento"),
         QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles chegam, e %1 eventos do "
                        "dispositivo 01 foram descartados nesta ocorrência."),
         {}},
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
            EXPECT_EQ(store.detail(), c.waiting);
            return 2;
        };
        const auto told = [&](int rows, const QString &sinceStart = {}) {
            return QStringLiteral("Eventos do dispositivo 01 aguardam gravação (%1); %2 eventos do dispositivo 01 "
                                  "descartados (%3)%4. ")
                       .arg(c.word)
                       .arg(rows)
                       .arg(c.lossWord, sinceStart)
                   + (c.waiting.isEmpty() ? QString() : c.waiting.join(QLatin1Char(' ')) + QLatin1Char(' '))
                   + (c.letGoWaiting.isEmpty() ? c.letGo : c.letGoWaiting).arg(rows);
        };
        const auto end = [&](int rows, const QString &sinceStart = {}) {
            return QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto %1 eventos do "
                                  "dispositivo 01 descartados (%2)%3. ")
                       .arg(rows)
                       .arg(c.endLossWord, sinceStart)
                   + c.letGo.arg(rows);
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
        EXPECT_EQ(store.words(), end(12));
        EXPECT_EQ(store.state.lost, store.queue.left().rows) << "the exit's count";
        store.putAway();

        store.now += 2s; // (no other table's rows stored lately)
        store.queueRows(1, EventLog::maxRows + 3 - waitBegins());
        store.report();
        EXPECT_EQ(store.words(), told(3, QStringLiteral(", 15 eventos desde o início")));
        store.commitAccepting(1);
        EXPECT_EQ(store.words(), end(3, QStringLiteral(", 15 eventos desde o início")));
        EXPECT_EQ(store.state.lost, store.queue.left().rows) << "the exit's count";
    }
}

// On a disk too slow for the rows the bound lets rows go take after take:
// the record does not end while it does, whatever was stored meanwhile, so
// its count never starts again; it ends once every row queued by the last
// take is stored.
TEST(StoreRecordTest, TheEndWaitsForAQueueTheBoundNoLongerLetsRowsGoFrom)
{
    Store store;
    store.queueRows(1, EventLog::maxRows + 4);
    store.report();
    ASSERT_TRUE(store.state.draining);
    for (int take = 1; take <= 5; ++take) {
        SCOPED_TRACE(take);
        // Nearly every row queued before is stored, more come, and the
        // bound lets rows go again.
        const int stored = EventLog::maxRows - 4;
        int seen = 0;
        store.commit([&](Entry &entry) { entry.state = ++seen <= stored ? Entry::State::Done : entry.state; }, {},
                     [&] { store.queueRows(1, stored + 3); });
        EXPECT_TRUE(store.state.draining) << store.words().toStdString();
        EXPECT_FALSE(storeWords(store.state).dismissible);
        EXPECT_EQ(store.state.lostSince(), 4 + 3 * take);
        EXPECT_EQ(store.state.table(1).queued, EventLog::maxRows);
    }
    store.commitAccepting(1);
    EXPECT_FALSE(store.state.draining);
    EXPECT_EQ(store.summary(),
              QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 19 eventos do "
                             "dispositivo 01 descartados (limite da fila, disco lento)."));
}

// A clear done while another table's rows wait is told with the end only
// when entries of its own table waited.
TEST(StoreRecordTest, AClearOfATableThatNeverWaitedIsNoPartOfTheWait)
{
    for (const bool clearedTableWaited : {false, true}) {
        SCOPED_TRACE(clearedTableWaited ? "its rows waited" : "none of its entries waited");
        Store store;
        store.queueRows(2, 2);
        if (clearedTableWaited) {
            store.queueRows(4, 1);
            store.commitRefusing({2, 4}, QStringLiteral("X"));
        } else {
            store.commitRefusing({2}, QStringLiteral("X"));
        }
        // (Table 4's waiting rows, moot, leave the queue with the clear.)
        store.queueClear(4);
        store.commit([](Entry &entry) { entry.state = entry.table() == 4 ? Entry::State::Done : entry.state; });
        store.commitAccepting(2);
        EXPECT_EQ(store.state.table(4).cleared, clearedTableWaited);
        EXPECT_EQ(store.told().detailText().contains(QStringLiteral("dispositivo 04")), clearedTableWaited)
            << store.told().detailText().toStdString();
    }
}

// Tables that begin refusing one after another: the other devices' rows are
// said to be stored only while rows of a table none of whose entries wait
// were in fact stored lately, never once every table with rows refuses them.
TEST(StoreRecordTest, TheOthersAreSaidStoredOnlyWhileTheyAre)
{
    Store store;
    const auto others = [&] { return store.detail().contains(kOthers); };
    for (int k : {1, 2, 3})
        store.queueRows(k, 2);
    store.commit([](Entry &entry) {
        if (entry.table() == 1)
            Store::refuse(entry, QStringLiteral("X"));
        else if (entry.table() == 2)
            entry.state = Entry::State::Done;
    });
    EXPECT_TRUE(others()) << store.words().toStdString();
    // Table 3 begins refusing too, half a second later: table 2's rows were
    // stored lately.
    store.now += 500ms;
    store.queueRows(2, 1);
    store.queueRows(3, 1);
    store.commitRefusing({1, 3}, QStringLiteral("X"));
    EXPECT_TRUE(others()) << store.words().toStdString();
    // Then table 2, as a row of table 5 is stored: rows of a table that
    // waits now do not count.
    store.now += 500ms;
    store.queueRows(5, 1);
    store.commitAccepting(5);
    store.commitRefusing({1, 2, 3}, QStringLiteral("X"));
    EXPECT_TRUE(store.state.storing) << "within a short while of table 5's rows stored";
    store.now += StoreRecord::kStoringHeld + 1ms;
    store.commitRefusing({1, 2, 3}, QStringLiteral("X"));
    EXPECT_FALSE(store.state.storing);
    EXPECT_EQ(store.words(), QStringLiteral("Eventos dos dispositivos 01, 02 e 03 aguardam gravação (recusa das "
                                            "tabelas). ")
                                 + waitText(QStringLiteral("dos dispositivos 01, 02 e 03"), QStringLiteral("X")));
}

// Once nothing waits, the end waits for every row queued while something
// did, and the rows still being stored are told as those of the tables whose
// rows waited, never of every table with rows in the queue.
TEST(StoreRecordTest, TheEndWaitsForTheRowsQueuedDuringTheWait)
{
    Store store;
    store.queueRows(2, 2);
    store.commitRefusing({2}, QStringLiteral("X"));
    store.queueRows(7, 3); // another table's rows, queued during the wait
    store.queueRows(2, 1);
    // Table 2's first rows are stored; its row queued later and table 7's
    // are not tried.
    store.commit([](Entry &entry) { entry.state = entry.id <= 2 ? Entry::State::Done : entry.state; });
    EXPECT_TRUE(store.state.draining);
    EXPECT_FALSE(store.told().dismissible);
    EXPECT_EQ(store.summary(), QStringLiteral("Eventos do dispositivo 02 que aguardavam estão sendo gravados."));
    store.commitAccepting(2);
    EXPECT_TRUE(store.state.draining) << "table 7's rows were queued during the wait";
    EXPECT_EQ(store.summary(), QStringLiteral("Os eventos que aguardavam estão sendo gravados."));
    store.commitAccepting(7);
    EXPECT_FALSE(store.state.draining);
    EXPECT_EQ(store.summary(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados."));
}

// Rows the bound lets go after a quiet spell start the wait for the queue
// anew: the end waits for the rows queued until the bound last let rows go,
// not only for those queued until it first did.
TEST(StoreRecordTest, TheEndWaitsForTheRowsQueuedUntilTheBoundLastLetRowsGo)
{
    Store store;
    store.queueRows(1, EventLog::maxRows + 4);
    store.report();
    ASSERT_TRUE(store.state.draining);
    // Every row queued by then is stored, and with the rows queued meanwhile
    // the bound lets rows go again.
    store.commit([](Entry &entry) { entry.state = Entry::State::Done; }, {},
                 [&] { store.queueRows(1, EventLog::maxRows + 2); });
    EXPECT_TRUE(store.state.draining) << store.words().toStdString();
    EXPECT_FALSE(store.told().dismissible);
    EXPECT_EQ(store.state.lostSince(), 6);
}

// While a table refuses by ending the whole transaction, the rows of the
// others that the bound lets go are told as held back by that table's
// refusals: it is named, never the disk.
TEST(StoreRecordTest, RowsLetGoBehindARefusingTableNameIt)
{
    Store store;
    store.queueRows(3, 2);
    store.commitRefusing({3}, QStringLiteral("X"), true);
    store.queueRows(1, EventLog::maxRows + 5);
    store.report();
    EXPECT_EQ(store.summary(), QStringLiteral("Eventos do dispositivo 03 aguardam gravação (recusa da tabela); 5 "
                                              "eventos do dispositivo 01 descartados (limite da fila)."));
    EXPECT_TRUE(store.detail().contains(QStringLiteral("A tabela do dispositivo 03, que recusa eventos, atrasa a "
                                                       "gravação dos outros dispositivos, e 5 eventos do dispositivo "
                                                       "01 foram descartados nesta ocorrência.")))
        << store.told().detailText().toStdString();
    EXPECT_FALSE(store.words().contains(QStringLiteral("disco"))) << store.words().toStdString();
}

// Rows the bound lets go while the writer falls behind are told as held back
// by the table whose statements took most of the last batches' time (another
// program's slow trigger), that table named; only when no table stands out
// (the commits take the time) is the disk named.
TEST(StoreRecordTest, RowsLetGoBehindASlowTableNameItAndOnlyOtherwiseTheDisk)
{
    struct Case {
        const char *name;
        int held, ms5; // the batch's time, and table 5's statements' of it (ms)
        QString summary;
    };
    const QList<Case> cases{
        {"a slow trigger", 100, 90,
         QStringLiteral("Eventos do dispositivo 01 aguardam gravação (tabela lenta do dispositivo 05); 5 eventos do "
                        "dispositivo 01 descartados (limite da fila).")},
        {"a slow disk", 100, 10,
         QStringLiteral("Eventos do dispositivo 01 aguardam gravação (disco lento); 5 eventos do dispositivo 01 "
                        "descartados (limite da fila).")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        store.queueRows(1, 40);
        store.queueRows(5, 2);
        AttemptOutcome run;
        run.held = std::chrono::milliseconds(c.held);
        run.pace.rows[at(1)] = 40;
        run.pace.spent[at(1)] = 4ms;
        run.pace.rows[at(5)] = 2;
        run.pace.spent[at(5)] = std::chrono::milliseconds(c.ms5);
        store.commit([](Entry &entry) { entry.state = Entry::State::Done; }, run);
        ASSERT_TRUE(store.words().isEmpty()) << store.words().toStdString();
        store.queueRows(1, EventLog::maxRows + 5);
        store.report();
        EXPECT_EQ(store.summary(), c.summary);
    }
}

// A table that refuses only its "Saida" rows, storing its others, is told as
// refusing those for as long as it does, the one that waits for the next row
// included; rows given up of two Eventos are never told as of one.
TEST(StoreRecordTest, ATableRefusingOneKindOfRowIsToldAsRefusingIt)
{
    Store store;
    const QString saida = QStringLiteral("Saida");
    const QString refusing = QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; 2 eventos do "
                                            "dispositivo 01 descartados.");
    store.queueRows(1, 2, saida);
    store.queueRows(1, 2);
    store.commitGivingUp(1, 2, QStringLiteral("X"), 1);
    EXPECT_EQ(store.summary(), refusing);
    EXPECT_FALSE(store.told().dismissible) << "rows of the table are still to come";
    // A "Saida" row refused now waits for the next row, the others stored.
    store.queueRows(1, 1, saida);
    store.commit([&](Entry &entry) {
        if (entry.row.tipo() == saida)
            Store::refuse(entry, QStringLiteral("X"));
        else
            entry.state = Entry::State::Done;
    });
    EXPECT_EQ(store.state.table(1).waiting, 1);
    EXPECT_EQ(store.summary(), refusing);
    EXPECT_FALSE(store.words().contains(QStringLiteral("aguardam"))) << store.words().toStdString();
    // Then it is given up, and one of another Evento beside it, with a row
    // after them stored.
    store.queueRows(1, 3);
    int seen = 0;
    store.commit([&](Entry &entry) {
        if (++seen <= 2)
            Store::refuse(entry, QStringLiteral("X"), Entry::State::GivenUp);
        else if (seen == 3)
            entry.state = Entry::State::Done;
    });
    EXPECT_EQ(store.summary(), QStringLiteral("A tabela do dispositivo 01 recusa parte dos eventos; 4 eventos do "
                                              "dispositivo 01 descartados."));
    // (It refused "Entrada" rows beside others it stored: it goes on
    // refusing some rows after a batch that refuses none.)
    store.commitAccepting(1);
    EXPECT_FALSE(store.told().dismissible);
    EXPECT_EQ(store.detail(),
              QStringList({QStringLiteral("Cada evento que a tabela do dispositivo 01 recusa é "
                                          "descartado assim que ela grava um evento seguinte."),
                           QStringLiteral("O banco de dados recusou 4 eventos do dispositivo 01 "
                                          "(motivo: \"X\"), que foram descartados nesta ocorrência.")}));
}

// A table that gave a "Saida" row up is told as refusing them until the hold
// of that refusal passes, and the writer is told when that is: then, with
// nothing of the table pending, the refusal is told in the past and the
// record ends, in the words and in the log, and nothing is left for the
// writer to hand out by itself. A row it refuses again begins a new record;
// while that row waits for its table's next row, the table is told as
// refusing, its hold passed or not.
TEST(StoreRecordTest, ARefusalIsOverOnceItsHoldPassesWithNothingOfItsTablePending)
{
    Store store;
    LogCapture captured;
    const QString saida = QStringLiteral("Saida");
    const QString refusing = QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; 1 evento do "
                                            "dispositivo 01 descartado.");
    store.queueRows(1, 1, saida);
    store.queueRows(1, 1);
    store.commitGivingUp(1, 1, QStringLiteral("X"));
    EXPECT_EQ(store.summary(), refusing);
    EXPECT_EQ(store.record.nextChange(), store.now + RefusedKinds::kRefusingHeld);
    store.now += RefusedKinds::kRefusingHeld - 1ms;
    store.report();
    EXPECT_EQ(store.summary(), refusing);

    store.now += 1ms;
    store.report();
    const QString end = QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 1 evento do "
                                       "dispositivo 01 descartado (recusa da tabela).");
    EXPECT_EQ(store.summary(), end);
    ASSERT_FALSE(store.detail().isEmpty());
    EXPECT_TRUE(store.detail().first().startsWith(
        QStringLiteral("A tabela do dispositivo 01 recusou os eventos \"Saida\" em ")))
        << store.words().toStdString();
    EXPECT_TRUE(store.told().dismissible);
    EXPECT_EQ(captured.containing(end).size(), 1);
    EXPECT_EQ(store.record.nextChange(), std::nullopt);
    store.report();
    EXPECT_EQ(captured.containing(end).size(), 1) << "one end, logged once";

    store.queueRows(1, 1, saida);
    store.commit([](Entry &entry) { Store::refuse(entry, QStringLiteral("X")); });
    ASSERT_EQ(store.state.table(1).waiting, 1);
    store.now += 2 * RefusedKinds::kRefusingHeld;
    store.report();
    EXPECT_TRUE(store.summary().startsWith(QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"")))
        << store.words().toStdString();
    EXPECT_FALSE(store.told().dismissible);
    EXPECT_EQ(store.record.nextChange(), std::nullopt) << "the table's next try hands the state out";
}

// A damaged page of one table is logged as that table's, not the whole
// file's.
TEST(StoreRecordTest, ADamagedTableIsLoggedAsThatTable)
{
    constexpr int kCorrupt = 11; // SQLITE_CORRUPT
    LogCapture captured;
    Store store;
    store.queueRows(3, 2);
    store.commit([](Entry &entry) {
        entry.state = Entry::State::Waiting;
        entry.refused = true;
        entry.setRefusal(QStringLiteral("database disk image is malformed"), kCorrupt, QString());
    });
    ASSERT_EQ(store.state.table(3).refusal.kind, StoreWhy::Kind::Damaged);
    EXPECT_EQ(captured.containing(QStringLiteral("a tabela Vek_EquiMov3 está danificada")).size(), 1)
        << captured.lines().join(u'\n').toStdString();
    EXPECT_TRUE(captured.containing(QStringLiteral("o arquivo do banco de dados está danificado")).isEmpty())
        << captured.lines().join(u'\n').toStdString();
    EXPECT_TRUE(store.summary().startsWith(QStringLiteral("A tabela do dispositivo 03 está danificada: substitua")));
}

// Rows the bound lets go are told with what held them: a fault of the whole
// file (another program's lock) that held the writer for most of their wait
// is their cause, told of them as long as it lasts and at its end; one that
// lasted a moment of a long wait is not (the disk that did not keep up is).
TEST(StoreRecordTest, RowsLetGoAreToldWithTheFaultOnlyWhereItHeldThem)
{
    using Kind = StoreWhy::Kind;
    struct Case {
        const char *name;
        Clock::duration lockFrom; // into the wait of 5 s
        Kind kind;
        bool waiting;
        QString letGo; // the detail's sentence of the rows let go, at the end
    };
    const QString kBound = QStringLiteral(
        " nesta ocorrência, pois a fila de gravação guarda apenas os últimos 1000 eventos de cada dispositivo.");
    const Case cases[]{
        {"a lock over the whole wait", 0s, Kind::Busy, true,
         QStringLiteral(
             "Dos eventos do dispositivo 01 que aguardavam gravação (o banco de dados está ocupado por outro "
             "programa), os 5 mais antigos foram descartados")
             + kBound},
        {"a lock over most of it", 2s, Kind::Busy, true,
         QStringLiteral(
             "Dos eventos do dispositivo 01 que aguardavam gravação (o banco de dados está ocupado por outro "
             "programa), os 5 mais antigos foram descartados")
             + kBound},
        {"a lock of 0.4 s at its end", 4600ms, Kind::SlowDisk, false,
         QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles chegam, e 5 eventos do "
                        "dispositivo 01 foram descartados nesta ocorrência.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        const Clock::time_point start = store.now;
        store.queueRows(1, EventLog::maxRows);
        store.now = start + c.lockFrom;
        store.commitFailing(5);
        ASSERT_EQ(store.state.fault.kind, Kind::Busy);
        store.now = start + 5s;
        store.queueRows(1, 5);
        store.report();
        ASSERT_EQ(store.state.table(1).letGo.size(), 1);
        const StoreState::Loss loss = store.state.table(1).letGo.first();
        EXPECT_EQ(loss.rows, 5);
        EXPECT_EQ(loss.why.kind, c.kind);
        EXPECT_EQ(loss.waiting, c.waiting);
        store.commitAccepting(1);
        EXPECT_EQ(store.detail(), QStringList{c.letGo});
    }
}

// Another program that writes in bursts (its lock held a while, then let go
// for a moment, again and again) holds the writer at each burst: the first
// burst's wait is told, the next one, met within kBurstsApart of its end,
// makes them one wait for the whole run, told also between them; its end is
// told once the bursts are over, kOtherProgramHeld after the last was met,
// with every row queued meanwhile stored. A wait met later than
// kBurstsApart after the end told before it is a wait of its own.
TEST(StoreRecordTest, AnotherProgramsBurstsAreToldAsOneWaitEndedOnceTheyAreOver)
{
    const StoreWhy busy = whyOf(QStringLiteral("database is locked"), 5, QString());
    const QString ended = QStringLiteral("Os eventos pendentes foram gravados no banco de dados.");
    Store store;
    // An attempt that waits for a burst (kTellAfter told, met until `held`
    // after its beginning), then commits every row queued, and more rows
    // queued while it waits.
    const auto burst = [&](std::chrono::milliseconds held) {
        const Clock::time_point began = store.now;
        store.queueRows(1, 2);
        store.now += StoreRecord::kTellAfter;
        store.record.metOtherProgram(store.now);
        store.record.meets(busy, began);
        store.report();
        EXPECT_EQ(store.state.fault.kind, StoreWhy::Kind::Busy) << store.words().toStdString();
        store.now = began + held;
        store.record.metOtherProgram(store.now);
        store.commit([](Entry &entry) { entry.state = Entry::State::Done; }, {}, [&] { store.queueRows(1, 1); });
    };
    const auto drain = [&] {
        store.commit([](Entry &entry) { entry.state = Entry::State::Done; });
        store.report();
    };

    burst(1200ms);
    EXPECT_NE(store.words(), ended) << "the rows queued during the wait are still to come";
    for (int i = 0; i < 4; ++i) {
        store.now += 30ms;
        burst(1200ms);
        EXPECT_EQ(store.state.fault.kind, StoreWhy::Kind::Busy) << i << ": " << store.words().toStdString();
        drain();
        EXPECT_EQ(store.state.fault.kind, StoreWhy::Kind::Busy)
            << i << ", everything stored between two bursts: " << store.words().toStdString();
        EXPECT_NE(store.words(), ended) << i;
    }
    ASSERT_TRUE(store.record.nextChange().has_value());
    EXPECT_EQ(*store.record.nextChange(), store.now + StoreRecord::kOtherProgramHeld) << "the last burst met now";
    store.now += StoreRecord::kOtherProgramHeld - 1ms;
    store.report();
    EXPECT_EQ(store.state.fault.kind, StoreWhy::Kind::Busy);
    store.now += 1ms;
    store.report();
    EXPECT_EQ(store.words(), ended) << "the bursts are over";

    // Met again later than kBurstsApart after that end: a wait of its own,
    // whose end is told as soon as everything is stored.
    store.now += StoreRecord::kBurstsApart + 1ms;
    burst(1200ms);
    drain();
    EXPECT_EQ(store.words(), ended);
}
