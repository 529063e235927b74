#pragma once

// The background writer's fixture: a log on an empty database with a
// writer whose hooks the tests steer (its commits held, failed or slowed),
// another program's connection, and what the tests compare.

#include "logcapture.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/eventlog/writer/eventwriter.h"
#include "storage/settings/configtable.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/transaction.h"
#include "storage_fixture.h"
#include "wait.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QMap>
#include <QSqlDriver>
#include <QSet>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelto::test {

using namespace std::chrono_literals;

inline QList<int> sequence(int from, int to)
{
    QList<int> numbers;
    for (int s = from; s <= to; ++s)
        numbers << s;
    return numbers;
}

inline const QDateTime kFirstEvent(QDate(2024, 12, 31), QTime(23, 59, 50));
inline const QString kLocked = QStringLiteral("o banco de dados está ocupado por outro programa");
inline const QString kReadOnly = QStringLiteral("o arquivo ou a pasta Dados é somente leitura");
inline const QString kDiskError = QStringLiteral("erro de leitura ou gravação no disco do banco de dados");

// Every queued row gets its own Status ("evento i") and its own time (one
// second after the one before), so that what is stored can be matched with
// what was queued, in order, with its time.
class BackgroundWriterTest : public zelto::test::StorageFixture
{
protected:
    BackgroundWriterTest()
    {
        // The words as the program shows them: with the rows lost by the
        // last time the operator put a loss away (putAway()), none before.
        log.setStoreListener(&context, [this](const StoreState &state) {
            states << state;
            if (const QString text = storeWords(state, lostPutAway).text(); told.isEmpty() || told.last() != text)
                told << text;
        });
        locker.open(Database::defaultPath());
    }

    // A writer held in its commit by a failed test must not keep the log
    // from stopping. The writer is stopped here, while the members its
    // hooks and listener use still live (they go before the log does).
    ~BackgroundWriterTest() override
    {
        if (gate.wait_for(0s) != std::future_status::ready)
            release.set_value();
        if (gateAgain.wait_for(0s) != std::future_status::ready)
            releaseAgain.set_value();
        log.stopBackgroundWriter(0ms);
    }

    EventLog::WriterSettings settings()
    {
        EventLog::WriterSettings s;
        s.batchLimit = 200;               // (the batches these tests are written for)
        s.queuedRows = EventLog::maxRows; // (the bound these tests fill: a table's rows)
        s.busyTimeoutMs = 200;
        s.firstPause = 10ms;
        s.longestPause = 80ms;
        s.batchTime = 1min; // a batch is cut by its rows only, whatever the machine's pace
        s.open = [this](Database &database, const QString &file, const DatabaseOptions &options) {
            DatabaseOptions o = options;
            o.readOnly = readOnly;
            database.open(file, o);
            writerDatabase = &database;
        };
        s.beforeCommit = [this](int rows) {
            runStatementsInWriter();
            commits.push_back(rows);
            commitsReached = static_cast<int>(commits.size());
            if (holdCommit.exchange(false) || static_cast<int>(commits.size()) == holdAtCommit) {
                holding = true;
                gate.wait();
            }
            if (static_cast<int>(commits.size()) == holdAgainAtCommit) {
                holdingAgain = true;
                gateAgain.wait();
            }
            if (failingCommits > 0) {
                --failingCommits;
                throw StorageError(QStringLiteral("Erro no banco de dados: disk I/O error"), 10);
            }
            if (commitFails)
                throw StorageError(QStringLiteral("Erro no banco de dados: disk I/O error"), 10);
        };
        return s;
    }

    // (`evento`: what a table's trigger may tell its rows apart by.)
    void queue(int k, const char *evento = "Entrada")
    {
        const int i = static_cast<int>(queued.size());
        log.GravaMov(k, evento, QStringLiteral("evento %1").arg(i), "10.0.0.1", 5000, "00001", "Portaria");
        queued.append(k);
    }

    void queueRows(int count, const QList<int> &tables)
    {
        for (int i = 0; i < count; ++i)
            queue(tables[i % tables.size()]);
    }

    // Fills table k with `count` rows numbered 1 … count that are none of ours.
    void fill(int k, int count)
    {
        Transaction t(db);
        for (int s = 1; s <= count; ++s)
            run(QStringLiteral("INSERT INTO Vek_EquiMov%1 (Numero, Sequencial, Evento) VALUES (?, ?, 'Antigo')").arg(k),
                {QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0')), s});
        t.commit();
    }

    // Runs the event loop until every report the writer sent by now has
    // reached the listener: a marker posted after them comes back. A writer
    // left in its attempt by a cut exit is waited for first, so that what
    // it might still tell is in too.
    void deliverReports()
    {
        ASSERT_TRUE(waitUntil([] { return EventWriter::abandonedStillRunning() == 0; }));
        auto delivered = std::make_shared<bool>(false);
        log.whenReportsDelivered([delivered] { *delivered = true; });
        ASSERT_TRUE(waitUntil([&] { return *delivered; }));
    }

    // Registers device 03 ("PORTARIA", event table 3).
    void registerDevice03()
    {
        DeviceRow row;
        row.Numero = QStringLiteral("03");
        row.Local = QStringLiteral("PORTARIA");
        DeviceTable(db).save(row);
    }
    // Queues the deletion of device 03; its answer is appended to `results`
    // (empty: done) while `window` lives.
    void removeDevice03(QObject &window, QStringList &results)
    {
        log.removeDevice(QStringLiteral("03"), &window, [&results](const QString &error) { results << error; });
    }

    // Runs `statements` in the writer's own transaction, at its next
    // commit, and waits for them: a change the test makes while the writer
    // works on (a table's retries) never meets the writer's lock. Made on
    // the test's connection, a commit slow on a busy disk would outlast the
    // writer's short busy wait and be told as another program's lock.
    void runInWriter(const QStringList &statements)
    {
        {
            std::lock_guard lock(statementsMutex);
            writerStatements = statements;
        }
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(statementsMutex);
            return writerStatements.isEmpty();
        }));
    }
    // (writer's thread, in its transaction)
    void runStatementsInWriter()
    {
        std::lock_guard lock(statementsMutex);
        for (const QString &statement : std::exchange(writerStatements, {})) {
            QSqlQuery query(writerDatabase->connection());
            EXPECT_TRUE(query.exec(statement)) << query.lastError().text().toStdString();
        }
    }

    void lock() { ASSERT_TRUE(QSqlQuery(locker.connection()).exec("BEGIN EXCLUSIVE")); }
    void unlock() { ASSERT_TRUE(QSqlQuery(locker.connection()).exec("ROLLBACK")); }

    // Every queued row is in its table exactly once, in queue order, with
    // its own time, numbered on from the rows that were there (`before`).
    void expectStoredInQueueOrder(const QMap<int, int> &before = {})
    {
        QSet<int> tables(queued.begin(), queued.end());
        for (int k : tables) {
            QStringList expected;
            QList<QDateTime> times;
            for (int i = 0; i < queued.size(); ++i)
                if (queued[i] == k) {
                    expected << QStringLiteral("evento %1").arg(i);
                    times << kFirstEvent.addSecs(i);
                }
            const QList<EventRow> rows = log.rows(k);
            const int total = before.value(k) + static_cast<int>(expected.size());
            ASSERT_EQ(rows.size(), std::min(total, EventLog::maxRows)) << "table " << k;
            // More of ours than the table keeps: the last of them, numbered on.
            const int gone = std::max(0, static_cast<int>(expected.size() - rows.size()));
            expected = expected.mid(gone);
            times = times.mid(gone);
            const QList<EventRow> ours = rows.mid(rows.size() - expected.size());
            QStringList statuses;
            for (int r = 0; r < ours.size(); ++r) {
                statuses << ours[r].Status;
                EXPECT_EQ(QDateTime(ours[r].Data, ours[r].Hora), times.value(r)) << ours[r].Status.toStdString();
                EXPECT_EQ(ours[r].Sequencial, before.value(k) + gone + r + 1) << ours[r].Status.toStdString();
            }
            EXPECT_EQ(statuses, expected) << "table " << k;
        }
    }

    // "Fechar": the rows lost by the last state told are put away.
    void putAway() { lostPutAway = states.isEmpty() ? 0 : states.last().lost; }

    QObject context;
    int lostPutAway = 0;
    int clockReadings = 0;
    EventLog log{db, [this] { return kFirstEvent.addSecs(clockReadings++); }};
    Database locker;          // another program's connection
    QList<int> queued;        // table of each queued row, in queue order
    QList<StoreState> states; // every state handed out, in order
    QStringList told;         // the words of those states, each change once, in order
    QString shown() const { return told.isEmpty() ? QString() : told.last(); }
    // The words told, each change once, leaving aside the sentence that the
    // other devices' rows are being stored: it comes once rows of theirs
    // were stored during the wait, which may be a report after the wait
    // itself is first told.
    QStringList toldBesidesOthersStored() const
    {
        QStringList texts;
        for (QString text : told) {
            text.remove(QStringLiteral(" Os eventos dos outros dispositivos continuam sendo gravados."));
            if (texts.isEmpty() || texts.last() != text)
                texts << text;
        }
        return texts;
    }

    std::atomic<bool> readOnly{false};
    std::atomic<bool> commitFails{false};
    std::atomic<bool> holdCommit{false};
    std::atomic<int> holdAtCommit{-1}; // holds the commit that is the n-th to reach it
    std::atomic<bool> holding{false};
    std::promise<void> release;
    std::shared_future<void> gate{release.get_future().share()};
    // A second hold, at another commit, with a gate of its own.
    std::atomic<int> holdAgainAtCommit{-1};
    std::atomic<bool> holdingAgain{false};
    std::promise<void> releaseAgain;
    std::shared_future<void> gateAgain{releaseAgain.get_future().share()};
    std::atomic<int> failingCommits{0}; // so many of the next commits fail
    std::vector<int> commits;           // rows of every batch that reached its commit (writer's thread)
    std::atomic<int> commitsReached{0}; // commits.size(), for a test's thread while the writer runs
    Database *writerDatabase = nullptr; // the writer's connection (writer's thread)
    std::mutex statementsMutex;
    QStringList writerStatements; // for the writer's next commit
};

// The words for rows of `devices` ("do dispositivo 01") waiting behind
// their table's refusal, with the database's own reason; `othersStored`:
// other tables' rows were stored lately.
inline QString refusedWaitText(const QString &devices, const QString &reason, bool othersStored = true)
{
    const bool many = devices.startsWith(QLatin1String("dos "));
    return QStringLiteral("Eventos %1 aguardam gravação (%2). Motivo da recusa %3 %1: \"%4\".")
               .arg(devices, many ? QStringLiteral("recusa das tabelas") : QStringLiteral("recusa da tabela"),
                    many ? QStringLiteral("das tabelas") : QStringLiteral("da tabela"), reason)
           + (othersStored ? QStringLiteral(" Os eventos dos outros dispositivos continuam sendo gravados.")
                           : QString());
}

// The words for rows of `devices` waiting behind a fault of the whole file:
// the summary with the cause's word, and the cause's sentence.
inline QString faultWaitText(const QString &devices, const QString &word, const QString &cause)
{
    return QStringLiteral("Eventos %1 aguardam gravação (%2). ").arg(devices, word)
           + eventsWaitingSentences(cause).join(QLatin1Char(' '));
}
inline const QString kLockedWord = QStringLiteral("bloqueio de outro programa");
inline const QString kDiskErrorWord = QStringLiteral("erro de disco");

inline const char *kRefuseInserts =
    "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(ABORT, 'refused'); END";
inline const char *kRefuseDeletes =
    "CREATE TRIGGER refuseDelete BEFORE DELETE ON Vek_EquiMov1 BEGIN SELECT RAISE(ABORT, 'refused'); END";
inline const char *kRefuseSaida = "CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END";

} // namespace zelto::test
