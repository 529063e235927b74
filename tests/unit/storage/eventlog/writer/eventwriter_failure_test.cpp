#include "storage/eventlog/writer/eventwriter.h"
#include "storage/sqlite/ownwriterhold.h"
#include "storage/sqlite/transaction.h"
#include "writer_fixture.h"

using namespace zelto;
using namespace zelto::test;

// The writer under failures of a whole batch: another program's lock, a
// failing disk or commit, the stop; and deletions answered whatever befalls.

TEST_F(BackgroundWriterTest, NoRowIsLostWhileTheDatabaseRefusesThem)
{
    struct Stage {
        QString cause; // contained in the cause the operator is told
        std::function<void()> release;
    };
    struct Case {
        const char *name;
        std::function<void()> arm;
        QList<Stage> stages;
    };
    const auto createRefusal = [this] {
        run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov7 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    };
    const auto dropRefusal = [this] { runInWriter({"DROP TRIGGER refuse"}); };
    const QList<Case> cases{
        {"locked by another program for longer than the busy wait",
         [this] { lock(); },
         {{kLocked, [this] { unlock(); }}}},
        {"connection that cannot write until it is opened again",
         [this] { readOnly = true; },
         {{kReadOnly, [this] { readOnly = false; }}}},
        {"disk error on commit", [this] { commitFails = true; }, {{kDiskError, [this] { commitFails = false; }}}},
        // Once the lock goes, the batch holds every row: the first (table 3)
        // is written before table 7 refuses its row, and must go back too.
        {"locked, then a batch refused half-way",
         [&] {
             createRefusal();
             lock();
         },
         // A refusal of none of the usual causes: with the database's own
         // words.
         {{kLocked, [this] { unlock(); }}, {"recusa da tabela do dispositivo 07: \"refused\"", dropRefusal}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k : {3, 5, 7})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        fill(5, EventLog::maxRows); // every row of table 5 trims one
        queued.clear();
        states.clear();
        told.clear();
        clockReadings = 0;

        c.arm();
        // Every row queued before the first batch is taken: the wait told
        // names the devices of all of them from its first words.
        auto held = settings();
        held.startsHeld = true;
        log.startBackgroundWriter(held);
        queueRows(9, {3, 7, 5});
        log.letWrite();
        const QString stored = QStringLiteral("Os eventos pendentes foram gravados no banco de dados.");
        for (int s = 0; s < c.stages.size(); ++s) {
            ASSERT_TRUE(waitUntil([&] { return shown().contains(c.stages[s].cause); })) << shown().toStdString();
            const qsizetype toldThen = told.size();
            EXPECT_FALSE(storeWords(states.last()).dismissible);
            int waiting = 0;
            for (const StoreState::Table &table : states.last().tables)
                waiting += table.waiting;
            EXPECT_GT(waiting, 0);
            // Retries come and go without telling the operator anything new,
            // and new rows join the queue behind the waiting ones.
            const int attempts = log.failedAttempts();
            ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= attempts + 3; }));
            queueRows(2, {5, 3});
            deliverReports();
            EXPECT_EQ(told.size(), toldThen) << told.join(QLatin1Char('\n')).toStdString();
            c.stages[s].release();
        }
        ASSERT_TRUE(waitUntil([&] { return shown() == stored; })) << shown().toStdString();
        EXPECT_EQ(log.pendingRows(), 0);
        expectStoredInQueueOrder({{5, EventLog::maxRows}});
        EXPECT_EQ(log.stopBackgroundWriter().rows, 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(told.filter(stored).size(), 1) << "the end told before everything was stored";
    }
}

// The connection the log was given (the window's) and the writer's share the
// file. While the writer's transaction holds the write lock, the window waits
// for it to end, however much longer than its busy timeout that takes (a
// commit on a disk another program keeps busy), and then takes the lock.
// Only a transaction of the writer's that outlasts the window's own limit
// for it fails, and then as the program's own writer, never as another
// program's lock.
TEST_F(BackgroundWriterTest, TheWindowWaitsForTheWritersCommit)
{
    DeviceRow row;
    row.Numero = QStringLiteral("03");
    row.Local = QStringLiteral("PORTARIA");
    // 100 ms for another program's lock, as long as it takes for the writer.
    db.open(Database::defaultPath(), DatabaseOptions{100, false, 600000});
    holdCommit = true;
    log.startBackgroundWriter(settings());
    queue(2);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    std::thread releaser([this] {
        std::this_thread::sleep_for(1s); // ten times the window's busy timeout
        release.set_value();
    });
    EXPECT_NO_THROW(DeviceTable(db).save(row));
    releaser.join();
    EXPECT_TRUE(DeviceTable(db).findByNumero(QStringLiteral("03")));
    EXPECT_EQ(log.count(2), 1);

    // A commit that does not end within the window's limit for it.
    db.open(Database::defaultPath(), DatabaseOptions{100, false, 100});
    holdAgainAtCommit = static_cast<int>(commits.size()) + 1;
    queue(2);
    ASSERT_TRUE(waitUntil([&] { return holdingAgain.load(); }));
    row.Local = QStringLiteral("PORTARIA 2");
    try {
        DeviceTable(db).save(row);
        ADD_FAILURE() << "saved while the writer held the lock";
    } catch (const StorageError &error) {
        EXPECT_TRUE(error.isBusy());
        EXPECT_EQ(error.code(), sqlite::BusyOwnWriter);
        EXPECT_EQ(databaseFailureCause(error),
                  QStringLiteral("o banco de dados está ocupado com a gravação de eventos deste "
                                 "programa"));
    }
    releaseAgain.set_value();
    // Once the writer has let go the window saves again, on a connection
    // that waits as long as a loaded disk keeps the writer's commit (and its
    // reads after it) going.
    db.open(Database::defaultPath(), DatabaseOptions{600000, false, 600000});
    EXPECT_NO_THROW(DeviceTable(db).save(row));
    EXPECT_EQ(log.count(2), 2);
}

// Another program's lock is told after the window's busy timeout, also while
// the writer runs or waits for that lock itself: only the writer's own
// transaction is waited for.
TEST_F(BackgroundWriterTest, AnotherProgramsLockIsToldAsSuchBesideTheWriter)
{
    DeviceRow row;
    row.Numero = QStringLiteral("03");
    row.Local = QStringLiteral("PORTARIA");
    db.open(Database::defaultPath(), DatabaseOptions{100, false, 600000});
    log.startBackgroundWriter(settings());
    queue(2);
    ASSERT_TRUE(log.flush(60s));
    for (const bool writerWaits : {false, true}) {
        SCOPED_TRACE(writerWaits ? "the writer waits for the lock" : "the writer has nothing to store");
        lock();
        if (writerWaits) {
            queue(2);
            ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
        }
        try {
            DeviceTable(db).save(row);
            ADD_FAILURE() << "saved under another program's lock";
        } catch (const StorageError &error) {
            EXPECT_EQ(error.code(), sqlite::Busy);
            EXPECT_EQ(databaseFailureCause(error), QStringLiteral("o banco de dados está ocupado por outro programa"));
        }
        unlock();
        ASSERT_TRUE(log.flush(60s));
    }
    EXPECT_NO_THROW(DeviceTable(db).save(row));
    EXPECT_EQ(log.count(2), 2);
}

// A step of the window's own (a save whose syncs a slow disk makes long)
// holds the writer off for longer than the writer once waited for a hold
// (2 s) and then for another program's lock (its busy timeout): the writer
// waits for the step as the program's own for as long as it runs, never
// fails on the step's lock nor tells it as another program's, and stores
// its rows once the step is done. A writer asked to stop waits for no
// step's hold.
TEST_F(BackgroundWriterTest, TheWindowsOwnLongStepIsNeverAnotherProgramsLock)
{
    log.startBackgroundWriter(settings());
    queue(2);
    ASSERT_TRUE(log.flush(60s));
    {
        const OwnWriterHold hold(db, {});
        db.ownWriter()->beginOwnStep(); // as a window's step, once it runs
        Transaction step(db);
        run("INSERT INTO Vek_EquiMov5 (Numero, Sequencial, Evento) VALUES ('05', 1, 'Antigo')");
        queue(2);
        EXPECT_FALSE(waitUntil([&] { return log.failedAttempts() > 0; }, 3s)) << "the writer met the step's lock";
        step.commit();
        db.ownWriter()->endOwnStep();
    }
    ASSERT_TRUE(log.flush(60s));
    deliverReports();
    EXPECT_EQ(log.failedAttempts(), 0);
    for (const QString &words : told)
        EXPECT_FALSE(words.contains(kLocked)) << words.toStdString();
    EXPECT_EQ(log.count(2), 2);

    // Stopped while a step holds it off: it stops at once (its attempt cut
    // short by the step's lock), the row left unstored.
    const OwnWriterHold hold(db, {});
    Transaction step(db);
    queue(2);
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, 1);
}

// Another program holds the database locked for longer than the test runs
// (and than the writer's attempt lasts): a deletion, alone in the batch that
// meets the lock or queued behind one, is refused as busy within the
// writer's first attempt, so its window is not kept waiting. Nothing is
// deleted, the operator is not told that rows wait, and the rows around the
// deletion are stored once the lock goes.
TEST_F(BackgroundWriterTest, ADeletionIsRefusedWhileTheWriterMeetsALock)
{
    DeviceTable devices(db);
    registerDevice03();
    QObject window;
    QStringList results;
    const auto remove = [&] { removeDevice03(window, results); };
    EventLog::WriterSettings writing = settings();
    writing.busyTimeoutMs = 600000;
    writing.batchLimit = 1;
    log.startBackgroundWriter(writing);
    lock();

    remove(); // the whole batch
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], StorageError::busyText());

    queueRows(2, {3}); // the first is the batch, the rest waits behind it
    remove();
    queueRows(1, {3});
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], StorageError::busyText());
    EXPECT_EQ(log.failedAttempts(), 0);
    EXPECT_TRUE(states.isEmpty());
    EXPECT_EQ(log.pendingRows(), 3);

    unlock();
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(log.count(3), 3);
    EXPECT_TRUE(devices.findByNumero(QStringLiteral("03")).has_value());
    expectStoredInQueueOrder();
    EXPECT_TRUE(states.isEmpty());
}

// Stopping never waits out another program's lock: an attempt in progress
// is cut short, however long the writer would wait for the lock.
TEST_F(BackgroundWriterTest, StoppingCutsAnAttemptShort)
{
    auto s = settings();
    s.busyTimeoutMs = 10 * 60 * 1000;
    s.stopWait = 200ms;
    lock();
    log.startBackgroundWriter(s);
    queueRows(3, {1});
    QElapsedTimer clock;
    clock.start();
    const EventLog::Unstored left = log.stopBackgroundWriter();
    EXPECT_LT(clock.elapsed(), 60000);
    EXPECT_EQ(left.rows, 3);
    unlock();
}

// Nor does it wait out the pause after a failed attempt, however long: the
// rows of an attempt whose commit failed (a disk error) are counted as never
// stored as soon as the writer is stopped.
TEST_F(BackgroundWriterTest, StoppingEndsThePauseAfterAFailedAttempt)
{
    auto s = settings();
    s.firstPause = s.longestPause = 2min; // (a stop that waits it out fails below, not by the run's timeout)
    commitFails = true;
    log.startBackgroundWriter(s);
    queueRows(3, {1});
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
    QElapsedTimer clock;
    clock.start();
    const EventLog::Unstored left = log.stopBackgroundWriter();
    EXPECT_LT(clock.elapsed(), 60000) << "the stop waited out the pause";
    EXPECT_EQ(left.rows, 3);
}

// An exit cut short waits for the attempt in progress only so long: a
// commit that does not end by then (a slow disk) is abandoned, its rows
// counted as never stored, and the writer tells nothing more; an attempt
// that waits for another program's lock ends within its slice and the
// writer stops as usual.
TEST_F(BackgroundWriterTest, AStopCutShortAbandonsOnlyACommitInProgress)
{
    struct Case {
        const char *name;
        bool heldInItsCommit; // else: waiting for another program's lock
    };
    for (const Case c : {Case{"waiting for a lock", false}, Case{"held in its commit", true}}) {
        SCOPED_TRACE(c.name);
        auto s = settings();
        s.busyTimeoutMs = 10 * 60 * 1000;
        if (c.heldInItsCommit)
            holdCommit = true;
        else
            lock();
        log.startBackgroundWriter(s);
        // One row in the attempt, two more queued behind it.
        queue(1);
        if (c.heldInItsCommit) {
            ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        }
        queueRows(2, {1});
        deliverReports();
        const qsizetype statesBefore = states.size();
        const std::uint64_t commitsTold = log.changesOf(1).commits;

        // Should the cut wait for the commit, the commit is let go after a
        // while: the test fails instead of hanging.
        std::promise<void> cut;
        std::atomic<bool> letGoByTheGuard{false};
        std::thread guard([&, returned = cut.get_future()] {
            if (c.heldInItsCommit && returned.wait_for(timeout::Background) != std::future_status::ready) {
                letGoByTheGuard = true;
                release.set_value();
            }
        });
        const EventLog::Unstored left = log.cutBackgroundWriterShort(c.heldInItsCommit ? 200ms : timeout::Background);
        cut.set_value();
        guard.join();

        EXPECT_FALSE(letGoByTheGuard) << "the cut waited for the commit in progress";
        EXPECT_EQ(log.writerAbandoned(), c.heldInItsCommit);
        EXPECT_EQ(left.rows, 3);
        EXPECT_EQ(left.queued, 3);
        if (c.heldInItsCommit) {
            // Left to itself, the abandoned writer ends its commit (in the
            // program, the process ends first), tells nothing of it and
            // takes no further batch.
            if (!letGoByTheGuard)
                release.set_value();
            ASSERT_TRUE(waitUntil([&] { return log.count(1) == 1; }));
            deliverReports();
            EXPECT_EQ(states.size(), statesBefore);
            EXPECT_EQ(log.changesOf(1).commits, commitsTold);
            EXPECT_EQ(log.count(1), 1);
            EXPECT_EQ(commits.size(), 1u);
            // Its thread must not outlive the test's folder nor the process.
            EXPECT_TRUE(waitUntil([] { return EventWriter::abandonedStillRunning() == 0; }));
        } else {
            unlock();
            EXPECT_EQ(log.count(1), 0);
        }
    }
}

// An exit cut short in a commit counts what that attempt would have done as
// not done: its clears and deletions, and the rows a clear made moot (they
// left the queue when it was queued), beside its rows.
TEST_F(BackgroundWriterTest, AnExitCutShortCountsTheClearsOfTheAttemptItAbandons)
{
    registerDevice03();
    holdCommit = true;     // the first batch waits at its commit while the rest queues
    holdAgainAtCommit = 2; // the batch with the clear and the deletion waits at its commit
    log.startBackgroundWriter(settings());
    queue(6);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(3, {3});
    log.clear(3); // the three rows of table 3 are moot
    QObject window;
    QStringList results;
    removeDevice03(window, results);
    queueRows(1, {4});
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return holdingAgain.load(); }));

    const EventLog::Unstored left = log.cutBackgroundWriterShort(200ms);
    EXPECT_TRUE(log.writerAbandoned());
    EXPECT_EQ(left.clears, 2) << "the clear and the deletion";
    EXPECT_EQ(left.rows, 3 + 1) << "the rows the clear made moot, and the row of table 4";
    EXPECT_EQ(left.queued, 1);
    releaseAgain.set_value();
    EXPECT_TRUE(waitUntil([] { return EventWriter::abandonedStillRunning() == 0; }));
}

// When an attempt fails, every deletion still queued is answered, not only
// one in the failed batch: the registration window never waits for the
// database to work again.
TEST_F(BackgroundWriterTest, EveryQueuedDeletionIsAnsweredByTheFirstFailedAttempt)
{
    struct Case {
        const char *name;
        bool locked; // otherwise the commit fails
        QString answer;
    };
    const QList<Case> cases{
        {"locked by another program", true, StorageError::busyText()},
        {"disk error on commit", false,
         QStringLiteral(
             "Erro de leitura ou gravação no disco do banco de dados; verifique o disco e tente novamente.")},
    };
    QObject window;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k : {3, 5})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        QStringList results;
        auto s = settings();
        s.batchLimit = 2;
        s.busyTimeoutMs = 1000;
        if (c.locked) {
            lock();
        } else {
            commitFails = true;
            holdCommit = true; // the first batch waits at its commit while the rest queues
        }
        log.startBackgroundWriter(s);
        queueRows(1, {3});
        if (!c.locked) {
            ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        }
        queueRows(4, {3, 5});
        removeDevice03(window, results);
        ASSERT_EQ(log.failedAttempts(), 0) << "the deletion must be queued behind two batches";
        if (!c.locked)
            release.set_value();
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(results, QStringList{c.answer});

        if (c.locked)
            unlock();
        commitFails = false;
        ASSERT_TRUE(log.flush(60s));
        EXPECT_EQ(log.count(3), 3);
        EXPECT_EQ(log.stopBackgroundWriter().any(), false);
        EXPECT_EQ(results.size(), 1);
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
}

// While the writer cannot store, nothing waits for it: a wait "until
// failing" ends with the failed attempt (the window goes on with what is
// stored), whether the batch failed whole or only a table that refuses its
// rows still has entries, and a deletion is refused at once rather than at
// the next failed attempt. A deletion of a healthy device is not refused
// because another table refuses its rows.
TEST_F(BackgroundWriterTest, NothingWaitsForAWriterThatCannotStore)
{
    struct Case {
        const char *name;
        bool refusingTable; // otherwise every commit fails
    };
    QObject window;
    for (const Case &c : {Case{"the commit fails", false}, Case{"table 1 refuses its rows", true}}) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        if (c.refusingTable) {
            run(kRefuseInserts);
        } else {
            commitFails = true;
            holdAtCommit = 2; // the writer's second attempt waits at its commit
        }
        {
            EventWriter writer(Database::defaultPath(), settings(), nullptr, {});
            for (int i = 0; i < 4; ++i)
                writer.pushRow(
                    {i % 2 + 1, "Entrada", QStringLiteral("evento %1").arg(i), "h", 1, "1", "a", kFirstEvent});
            auto waited = std::async(std::launch::async, [&] { return writer.flush(10min, true); });
            const bool ended = waitUntil([&] { return waited.wait_for(0s) == std::future_status::ready; });
            EXPECT_TRUE(ended) << "the wait went on after the attempt failed";
            EXPECT_GE(writer.failedAttempts(), 1);
            EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt(), c.refusingTable ? 2 : 0);

            QStringList results;
            writer.pushRemove(QStringLiteral("02"), 2, &window, [&](const QString &error) { results << error; });
            if (c.refusingTable) {
                ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
                EXPECT_EQ(results[0], QString());
            } else {
                QCoreApplication::processEvents();
                EXPECT_EQ(results, QStringList{QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; "
                                                              "verifique o disco e tente novamente.")});
            }

            commitFails = false;
            if (c.refusingTable)
                run("DROP TRIGGER refuse");
            else
                release.set_value();
            EXPECT_TRUE(writer.flush(60s, false));
            if (ended) {
                EXPECT_FALSE(waited.get());
            }
            EXPECT_FALSE(writer.finish().any());
        }
        // (No device 02 was registered: its deletion leaves the table.)
        for (int k : {1, 2})
            EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Vek_EquiMov%1").arg(k)).toInt(), 2) << k;
        holdAtCommit = -1;
        holding = false;
        release = {};
        gate = release.get_future().share();
        commits.clear();
    }
}

// A failure while the backlog is being stored starts the count again: the
// operator is told "stored" only once the rows queued during the new
// failure are in too.
TEST_F(BackgroundWriterTest, AFailureDuringRecoveryWaitsForTheRowsQueuedSince)
{
    auto s = settings();
    s.batchLimit = 1;
    lock();
    log.startBackgroundWriter(s);
    queueRows(3, {2});
    ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));
    holdAtCommit = 2;      // the second row waits at its commit, which then fails
    holdAgainAtCommit = 5; // the row queued meanwhile waits at its commit
    unlock();
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    failingCommits = 1;
    queueRows(1, {2});
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return holdingAgain.load(); }));
    deliverReports();
    const QString stored = QStringLiteral("Os eventos pendentes foram gravados no banco de dados.");
    EXPECT_FALSE(told.contains(stored)) << "told \"stored\" before the last row was stored";
    EXPECT_TRUE(told.contains(faultWaitText(QStringLiteral("do dispositivo 02"), kDiskErrorWord, kDiskError)))
        << told.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(storeWords(states.last()).dismissible);
    releaseAgain.set_value();
    ASSERT_TRUE(waitUntil([&] { return shown() == stored; }));
    EXPECT_EQ(log.pendingRows(), 0);
    expectStoredInQueueOrder();
}

// Which database results fail the whole batch (nothing of it stored, every
// table waits) and which are one table's refusal (only its entries wait).
TEST(EventWriterFailures, WhichResultsFailTheWholeBatch)
{
    const struct {
        const char *name;
        int code;
        bool oneTable;
    } cases[] = {
        {"not from SQLite", 0, false},
        {"busy", 5, false},
        {"busy, snapshot", 517, false},
        {"locked", 6, false},
        {"read-only", 8, false},
        {"read-only, cannot lock", 264, false},
        {"disk I/O error", 10, false},
        {"disk I/O error on write", 778, false},
        {"disk I/O error on fsync", 1034, false},
        {"disk full", 13, false},
        {"cannot open", 14, false},
        {"cannot open, no folder", 1038, false},
        {"not a database", 26, false},
        {"permission", 3, false},
        {"out of memory", 7, false},
        {"interrupted", 9, false},
        {"error (a missing table, RAISE)", 1, true},
        {"constraint", 19, true},
        {"constraint of a trigger", 1811, true},
        {"check constraint", 275, true},
        {"damaged page", 11, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sqlite::failsOneTable(c.code), c.oneTable) << c.name;
}

// A deletion refused by a failure other than a lock, with nothing else
// queued, leaves nothing to retry: the next deletion, once the database
// works again, is tried at once (not after the writer's pause) and done
// rather than refused with the old cause.
TEST_F(BackgroundWriterTest, ADeletionAfterTheDatabaseRecoveredIsTried)
{
    struct Case {
        const char *name;
        std::atomic<bool> *failing;
        QString answer;
    };
    const QList<Case> cases{
        {"disk error on commit", &commitFails,
         QStringLiteral(
             "Erro de leitura ou gravação no disco do banco de dados; verifique o disco e tente novamente.")},
        {"read-only file", &readOnly, QString()},
    };
    DeviceTable devices(db);
    QObject window;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        registerDevice03();
        QStringList results;
        const auto remove = [&] { removeDevice03(window, results); };
        *c.failing = true;
        auto s = settings();
        s.firstPause = s.longestPause = 10min;
        log.startBackgroundWriter(s);
        remove();
        ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
        EXPECT_FALSE(results[0].isEmpty());
        if (!c.answer.isEmpty()) {
            EXPECT_EQ(results[0], c.answer);
        }
        EXPECT_TRUE(devices.findByNumero(QStringLiteral("03")).has_value());

        *c.failing = false;
        remove();
        ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }, 10s)) << "the deletion waited out the pause";
        EXPECT_EQ(results[1], QString());
        EXPECT_FALSE(devices.findByNumero(QStringLiteral("03")).has_value());
        EXPECT_FALSE(log.stopBackgroundWriter().any());
    }
}

// Rows held back by a failed attempt, then stored once the database works
// again: that commit ends the failure. A device deletion queued afterwards
// is tried and done, not refused at once with the old cause as while the
// failed attempt's retry was due.
TEST_F(BackgroundWriterTest, ACommitAfterAFailedAttemptLetsTheNextDeletionBeTried)
{
    struct Case {
        const char *name;
        std::function<void()> fail, recover;
    };
    const QList<Case> cases{
        {"another program's lock", [this] { lock(); }, [this] { unlock(); }},
        {"disk error on commit", [this] { commitFails = true; }, [this] { commitFails = false; }},
        {"read-only file", [this] { readOnly = true; }, [this] { readOnly = false; }},
    };
    DeviceTable devices(db);
    QObject window;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        registerDevice03();
        QStringList results;
        c.fail();
        log.startBackgroundWriter(settings());
        queueRows(2, {5});
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
        c.recover();
        ASSERT_TRUE(log.flush(60s));

        removeDevice03(window, results);
        ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
        EXPECT_EQ(results[0], QString());
        EXPECT_FALSE(devices.findByNumero(QStringLiteral("03")).has_value());
        EXPECT_FALSE(log.stopBackgroundWriter().any());
    }
}

// A lone deletion refused while the writer meets another program's lock
// is no failed attempt: the operator is not told that rows wait, and the
// next deletion, once the lock goes, is tried and done.
TEST_F(BackgroundWriterTest, ALoneDeletionRefusedUnderALockLeavesNoFailureBehind)
{
    DeviceTable devices(db);
    registerDevice03();
    QObject window;
    QStringList results;
    const auto remove = [&] { removeDevice03(window, results); };
    auto s = settings();
    // The deletion is refused at the first slice of the lock wait, well
    // within the attempt's busy wait.
    s.busyTimeoutMs = 2000;
    s.removeWait = 0ms;
    log.startBackgroundWriter(s);
    lock();
    remove();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], StorageError::busyText());
    deliverReports();
    EXPECT_EQ(log.failedAttempts(), 0);
    EXPECT_TRUE(states.isEmpty());
    EXPECT_TRUE(log.waitForWriter(0ms));

    unlock();
    remove();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], QString());
    EXPECT_FALSE(devices.findByNumero(QStringLiteral("03")).has_value());
    deliverReports();
    EXPECT_TRUE(states.isEmpty());
}

// A commit that waits for another program's read keeps its transaction
// only while no deletion in its batch has waited removeWait: the deletion
// is then refused as busy while the read goes on (its window is not kept
// waiting for the read's end), and the batch's rows are stored once the
// read is over.
TEST_F(BackgroundWriterTest, ADeletionIsRefusedWhileItsCommitWaitsForAnotherProgramsRead)
{
    registerDevice03();
    QObject window;
    QStringList results;
    auto s = settings();
    s.busyTimeoutMs = 60000; // the commit could wait for the read to its end
    s.removeWait = 0ms;
    log.startBackgroundWriter(s);
    queue(3);
    ASSERT_TRUE(log.flush(30s));
    std::atomic<bool> reading{false};
    std::atomic<bool> endRead{false};
    std::thread other([&] {
        sqlite3 *connection = nullptr;
        sqlite3_open_v2(Database::defaultPath().toUtf8().constData(), &connection, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_exec(connection, "SELECT count(*) FROM Vek_EquiMov3", nullptr, nullptr, nullptr);
        reading = true;
        // (Until the test has seen the answer; a bound for a failed one.)
        waitUntil([&] { return endRead.load(); }, 20s);
        reading = false;
        sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(connection);
    });
    ASSERT_TRUE(waitUntil([&] { return reading.load(); }));
    queue(3);
    removeDevice03(window, results);
    const bool answered = waitUntil([&] { return !results.isEmpty() || !reading; });
    const bool answeredWhileReading = answered && reading;
    endRead = true;
    other.join();
    EXPECT_TRUE(answeredWhileReading) << "the deletion waited for the read's end";
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(3); }));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0], StorageError::busyText());
    EXPECT_TRUE(DeviceTable(db).findByNumero(QStringLiteral("03")).has_value());
    EXPECT_EQ(log.rows(3).size(), 2);
}

// A lone deletion that fails with its batch (a failing disk, a read-only
// file) is answered with the cause; nothing else waited, so the operator is
// not told that events wait.
TEST_F(BackgroundWriterTest, ALoneFailedDeletionIsNotToldAsEventsWaiting)
{
    registerDevice03();
    QObject window;
    for (const bool readOnlyFile : {false, true}) {
        SCOPED_TRACE(readOnlyFile ? "read-only" : "commit fails");
        states.clear();
        told.clear();
        commitFails = !readOnlyFile;
        readOnly = readOnlyFile;
        log.startBackgroundWriter(settings());
        QStringList results;
        removeDevice03(window, results);
        ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
        EXPECT_FALSE(results[0].isEmpty());
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
        deliverReports();
        EXPECT_TRUE(states.isEmpty()) << shown().toStdString();
        log.stopBackgroundWriter(0ms);
        EXPECT_TRUE(DeviceTable(db).findByNumero(QStringLiteral("03")).has_value());
    }
}

// Tables 1 and 2 refuse their "Saida" rows by ending the transaction; their
// entries are probed in transactions that are rolled back, and the batch is
// committed in one transaction with the deletion of device 03. That commit
// meets another program's lock for longer than a deletion waits: nothing of
// the batch is done, the deletion is refused as busy (its window waits no
// longer), and once the lock is gone the batch is probed and written anew:
// every accepted row stored once, in order, numbered on, the refused ones
// given up, the device still registered.
TEST_F(BackgroundWriterTest, ALockAtTheCommitAfterTheProbesLeavesTheBatchToWriteAnew)
{
    registerDevice03();
    for (int k : {1, 2})
        run(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 WHEN NEW.Evento = 'Saida' BEGIN "
                           "SELECT RAISE(ROLLBACK, 'refused'); END")
                .arg(k));
    auto s = settings();
    s.busyTimeoutMs = 60000;
    std::atomic<int> locks{0};
    // The batch's commit (its 42 entries) meets the lock for as long as the
    // deletion is in it.
    s.beforeCommit = [&, before = s.beforeCommit](int entries) {
        before(entries);
        if (entries != 42)
            return;
        ++locks;
        throw StorageError(QStringLiteral("Erro no banco de dados: database is locked"), 5);
    };
    holdCommit = true;
    log.startBackgroundWriter(s);
    log.GravaMov(6, "Entrada", "antes", "h", 1, "1", "a");
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    QMap<int, QStringList> expected;
    int n = 0;
    const auto gravaMov = [&](int k, const char *evento) {
        const QString status = QStringLiteral("evento %1").arg(n++);
        log.GravaMov(k, evento, status, "h", 1, "1", "a");
        if (qstrcmp(evento, "Saida") != 0)
            expected[k] << status;
    };
    // Table 1's 35 entries, table 2's 6 and the deletion: one batch.
    gravaMov(1, "Entrada");
    gravaMov(1, "Saida");
    for (int i = 0; i < 33; ++i)
        gravaMov(1, "Entrada");
    gravaMov(2, "Saida");
    for (int i = 0; i < 5; ++i)
        gravaMov(2, "Entrada");
    QObject window;
    QStringList results;
    removeDevice03(window, results);
    release.set_value();
    ASSERT_TRUE(log.flush(60s));
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_GE(locks.load(), 1);
    EXPECT_EQ(results[0], StorageError::busyText());
    EXPECT_TRUE(DeviceTable(db).findByNumero(QStringLiteral("03")).has_value());
    for (int k : {1, 2}) {
        QStringList statuses;
        QList<int> numbers;
        for (const EventRow &row : log.rows(k)) {
            statuses << row.Status;
            numbers << row.Sequencial;
        }
        EXPECT_EQ(statuses, expected[k]) << "table " << k;
        EXPECT_EQ(numbers, sequence(1, static_cast<int>(expected[k].size()))) << "table " << k;
    }
    EXPECT_EQ(log.stopBackgroundWriter().rows, 2);
}

// Another program damages one table's root page (its type byte, with the
// file's change counter moved on so that the writer reads the page anew):
// that table refuses its rows with the file's "damaged" result, which also
// fails the commit of a transaction that met it. The damage stays that
// table's: its rows wait, the other tables' rows are stored attempt after
// attempt, and no state tells a fault of the whole file.
TEST_F(BackgroundWriterTest, ADamagedPageOfOneTableHoldsBackThatTableOnly)
{
    log.startBackgroundWriter(settings());
    for (int k = 1; k <= 10; ++k)
        queue(k);
    ASSERT_TRUE(log.flush(10s));
    int root = 0, pageSize = 0;
    {
        QSqlQuery query(db.connection());
        ASSERT_TRUE(query.exec("SELECT rootpage FROM sqlite_master WHERE name = 'Vek_EquiMov3'") && query.next());
        root = query.value(0).toInt();
        query.finish();
        ASSERT_TRUE(query.exec("PRAGMA page_size") && query.next());
        pageSize = query.value(0).toInt();
    }
    {
        QFile file(Database::defaultPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(qint64(root - 1) * pageSize));
        ASSERT_EQ(file.write("\x07", 1), 1);
        ASSERT_TRUE(file.seek(24));
        QByteArray counter = file.read(4);
        counter[3] = static_cast<char>(counter[3] + 1);
        ASSERT_TRUE(file.seek(24));
        ASSERT_EQ(file.write(counter), 4);
    }
    for (int round = 0; round < 12; ++round) {
        for (int k = 1; k <= 10; ++k)
            queue(k);
        ASSERT_TRUE(waitUntil([&] {
            for (int k = 1; k <= 10; ++k)
                if (k != 3 && log.hasPendingRows(k))
                    return false;
            return true;
        }));
        std::this_thread::sleep_for(15ms); // (table 3's retries come and go meanwhile)
    }
    deliverReports();
    ASSERT_FALSE(states.isEmpty());
    for (const StoreState &state : states)
        EXPECT_TRUE(state.fault.cause.isEmpty()) << storeWords(state).text().toStdString();
    EXPECT_EQ(states.last().table(3).waiting, 12);
    EXPECT_EQ(log.count(1), 13);
}
