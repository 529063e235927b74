#include "storage/eventlog/writer/writerthread.h"

#include "core/queuedcall.h"
#include "storage/eventlog/tables/eventtables.h"
#include "storage/eventlog/writer/removalanswers.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/locks/synctime.h"

#include <QScopeGuard>

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace zelto::writer {

namespace {

// The writer waits for another connection's lock in slices of this length,
// so that a stop request is seen within one slice.
constexpr int kLockSliceMs = 100;

// Once a backlog of at least this many entries has drained, the memory its
// entries took goes back to the system (malloc_trim): the allocator would
// otherwise keep it for reuse, and the program's resident size would stay
// at the largest backlog it ever had (up to the queue's bound, about 8 MB).
constexpr std::size_t kTrimAfterEntries = 2000;

// After a commit the writer takes the file's lock again no sooner than this
// (or than the time its attempt held the lock, when that was shorter):
// longer than one pause of SQLite's busy wait, which grows to 100 ms, so
// that another program waiting for the file (an operator's sqlite3 session,
// a backup) finds it free at one of its tries however slow the disk makes
// the writer's commits. A quick commit leaves a gap as short as itself.
constexpr auto kRoomAfterCommit = std::chrono::milliseconds(150);

// While another program has met the writer's lock, or another connection
// (another program's, or a save of the window's) committed between two of
// the writer's transactions, within kOtherLately (its writes wait for the
// writer's commits, or fit between them), the room after a commit grows to
// kRoomPerHeld times the time the attempt held the lock, kLongestRoom at
// most: that program gets two thirds of the file's time however slow the
// disk makes the writer's commits (beside a disk whose syncs take a second,
// a commit holds the file some four seconds). A quick commit leaves it
// kSharedRoom at least: beside a quick disk the writer commits every two
// seconds, not at every frame of the devices: each commit is a moment that
// program's writes wait, and its syncs slow that program's own on the same
// disk. (Not while a table refuses its rows: their retries keep their own
// pauses.) The writer meets that program again within
// StoreRecord::kBurstsApart, so that a wait told for it goes on as one
// (StoreRecord::kOtherProgramHeld). The room past kRoomAfterCommit ends as
// soon as a table has WriterQueue::kRowsThatCanWait rows waiting or someone
// waits for the rows (a flush, the exit): the batch then takes them, and
// the rows queued while it is written and committed find the whole bound,
// as without the room. So the room never lets a row go. Nothing of the
// room is told: it is the writer's pace, not a wait.
constexpr int kRoomPerHeld = 2;
constexpr auto kSharedRoom = std::chrono::seconds(2);
constexpr auto kLongestRoom = StoreRecord::kBurstsApart;
constexpr auto kOtherLately = std::chrono::seconds(5);

// Once a journal the writer made ahead of the lock was removed again before
// it (another program that commits again and again in DELETE mode), the
// writer's transactions leave the journal to SQLite, under the lock, for
// this long: as without another program, one folder's sync a commit, not
// that and one more for nothing ahead of it.
constexpr auto kAheadPause = std::chrono::seconds(5);

// While the writer is held (the start's check reads on), no attempt hands
// out the state: the rows the queue's bound lets go are handed out as they
// are counted, at most this often, the last count too.
constexpr auto kHeldReportEvery = std::chrono::milliseconds(250);

} // namespace

WriterThread::WriterThread(const QString &databaseFile, EventWriterSettings s, QObject *context, EventStoreListener l)
    : file(databaseFile), settings(std::move(s)), ownLock(std::make_shared<OwnWriterLock>()),
      queue(settings.queuedRows), tables(settings.firstPause, settings.longestPause), listenerContext(context),
      listener(std::move(l))
{
    settings.batchLimit = std::max(1, settings.batchLimit);
    // (Nothing happened yet: the state every state is told apart from.)
    reported.queueBound = queue.rowsPerTable();
    held = settings.startsHeld;
    if (held)
        record.checkHolds();
}

void WriterThread::askToStop(bool exit)
{
    if (!stop) {
        askedInAttempt = !queue.writing().empty();
        exitAttemptOwed = exit && everyRowFirst && !takenSinceEveryRowFirst && askedInAttempt;
    }
    stop = true;
    ownLock->writerStopping();
}

void WriterThread::threadEnded()
{
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    idle.notify_all();
}

// Rows the queue's bound let go as a row was queued (lock held): the record
// takes them in at once, by what they waited for (the next attempt may find
// their table accepting the row after them), and the state is handed out at
// once, once between two attempts at most (the next attempt's tells those let
// go after it).
void WriterThread::rowsLetGo()
{
    record.takeLetGo(tables, queue);
    if (!held && !reportedSinceAttempt)
        report();
}

// While held, what waits changed (lock held): the state is handed out now,
// or once kHeldReportEvery has passed since the last (waitForWork).
void WriterThread::heldStateChanged()
{
    const auto now = Clock::now();
    heldReportDue = now < nextHeldReport;
    if (heldReportDue)
        return;
    nextHeldReport = now + kHeldReportEvery;
    report();
}

// Whether every entry up to `target` (of table k, or of every table when k
// is -1) is done or, with `untilFailing`, refused for now: the last attempt
// failed and its retry is due, or only entries of tables that refuse their
// rows are left and their next try is not due yet (lock held).
bool WriterThread::settled(std::uint64_t target, bool untilFailing, int k) const
{
    if (queue.oldestUnfinished(k) > target)
        return true;
    if (!untilFailing)
        return false;
    if (record.failing() || held)
        return true;
    const auto now = Clock::now();
    for (const Queue *entries : {&queue.writing(), &queue.waiting()})
        for (const Entry &entry : *entries) {
            if (entry.id > target)
                break;
            if ((k < 0 || entry.table() == k) && !tables.waitsForRetry(entry.table(), now))
                return false;
        }
    return true;
}

// Whether the queue holds an entry to write now (lock held).
bool WriterThread::hasWork() const
{
    const auto now = Clock::now();
    return !held && std::any_of(queue.waiting().begin(), queue.waiting().end(), [&](const Entry &entry) {
        return !tables.waitsForRetry(entry.table(), now);
    });
}

// Takes the next batch out of the queue and sets up its attempt (lock
// held). Tables whose refusals ended the transaction in their last batch
// are probed first from the start, and those that refused an entry
// in their last batch apart, each entry in a savepoint.
bool WriterThread::takeBatch()
{
    if (held)
        return false;
    const Tables apart = tables.dueNow(Clock::now());
    const int queued = static_cast<int>(queue.waiting().size());
    if (!queue.takeBatch(tables, apart, settings.batchLimit))
        return false;
    takenSinceEveryRowFirst = everyRowFirst;
    Tables probedFirst;
    for (const Entry &entry : queue.writing())
        if (tables.probedFirst(entry.table()))
            probedFirst.set(at(entry.table()));
    // The batch's time bound never cuts it below the entries queued while
    // the one before was written, nor below half of those older (a backlog
    // drains in a few batches, at the cost of a longer wait for another
    // program only while there is one); while someone waits for the rows
    // (the exit, a flush), not at all. Either floor holds until the writer
    // is asked to end: its attempt in progress then writes no entry past its
    // time bound and commits, so that the stop waits for one attempt bounded
    // in time (batchTime of rows and one commit), whatever the batch took.
    const int meanwhile = std::exchange(queuedSinceTake, 0);
    const bool awaited = everyRowFirst || flushWaiters > 0;
    m_attempt.emplace(queue.writing(), settings, apart | tables.refusedInLastBatch(), probedFirst,
                      awaited ? settings.batchLimit : meanwhile + std::max(0, queued - meanwhile) / 2, &stop);
    reportedSinceAttempt = false;
    return true;
}

// Whether the room left to another program may go on past kRoomAfterCommit
// (lock held): the rows can wait, and nobody waits for them.
bool WriterThread::roomCanGrow() const
{
    return !stop && !everyRowFirst && flushWaiters == 0 && queue.rowsCanWait();
}

// The end of the room after a commit that held the lock for `heldFor`, as
// long as the rows can wait (kRoomPerHeld).
Clock::time_point WriterThread::sharedRoomUntil(Clock::time_point now, Clock::duration heldFor) const
{
    if (!otherMetAt || now - *otherMetAt >= kOtherLately)
        return now;
    const Clock::duration least = tables.anyRefusing() ? Clock::duration::zero() : Clock::duration(kSharedRoom);
    return now + std::clamp<Clock::duration>(kRoomPerHeld * heldFor, least, kLongestRoom);
}

// Waits (`lock` held) out the room left to the other connections (up to
// `sharedUntil` while it can grow) and for an entry to write, handing out a
// state changed meanwhile; false when stopping.
bool WriterThread::waitForWork(std::unique_lock<std::mutex> &lock, Clock::time_point roomUntil,
                               Clock::time_point sharedUntil)
{
    wake.wait_until(lock, roomUntil, [this] { return stop.load(); });
    if (sharedUntil > roomUntil)
        wake.wait_until(lock, sharedUntil, [this] { return !roomCanGrow(); });
    const auto ready = [this] { return stop.load() || hasWork() || heldReportDue; };
    std::optional<Clock::time_point> until = tables.nextRetry(queue.waiting());
    if (const auto change = record.nextChange(); change && (!until || *change < *until))
        until = change;
    if (until)
        wake.wait_until(lock, *until, ready);
    else
        wake.wait(lock, ready);
    // (The exit's one attempt owed is tried once, taken or not.)
    if (stop && !(std::exchange(exitAttemptOwed, false) && !held && hasWork()))
        return false;
    if (std::exchange(heldReportDue, false) && held) {
        wake.wait_until(lock, nextHeldReport, [this] { return stop.load() || !held; });
        if (stop)
            return false;
        nextHeldReport = Clock::now() + kHeldReportEvery;
        report();
    }
    if (const auto change = record.nextChange(); change && Clock::now() >= *change)
        report();
    return true;
}

// One short loop: take a batch, attempt it, settle it (the state handed out).
void WriterThread::run()
{
    Database database;
    database.announceTransactionsTo(ownLock);
    // (The syncs made in the rows' statements are told apart from them.)
    synctime::tellTo(progress.syncs());
    const auto stopTelling = qScopeGuard([] { synctime::tellTo(nullptr); });
    // The tables' statements, kept from batch to batch while the connection is open.
    std::optional<eventtables::TableAppenders> statements;
    std::chrono::milliseconds pause = settings.firstPause;
    std::size_t backlog = 0;       // the most entries queued since the queue was last empty
    Clock::time_point roomUntil;   // the file is left to the other connections until then
    Clock::time_point sharedUntil; // and further, while the rows can wait
    std::unique_lock lock(mutex);
    for (;;) {
        if (!waitForWork(lock, roomUntil, sharedUntil))
            break;
        backlog = std::max(backlog, queue.size());
        if (!takeBatch())
            continue;
        lock.unlock();

        AttemptOutcome outcome = attempt(database, statements);
        if (!outcome.committed && !StorageError::isBusyCode(outcome.code)) {
            statements.reset();
            database.close(); // opened afresh for the next attempt
        }

        lock.lock();
        if (abandoned)
            return;
        if (outcome.committed) {
            committed(outcome);
            const auto now = Clock::now();
            roomUntil = now + std::min<Clock::duration>(kRoomAfterCommit, outcome.held);
            sharedUntil = sharedRoomUntil(now, outcome.held);
            pause = settings.firstPause;
            if (queue.empty()) {
                if (std::exchange(backlog, 0) >= kTrimAfterEntries) {
                    lock.unlock();
                    malloc_trim(0);
                    lock.lock();
                }
            }
            continue;
        }
        failed(outcome);
        // The pause holds back only the entries due a retry: with nothing
        // left to retry (a lone deletion failed), an entry queued now is
        // taken at once, as its window waits for the answer.
        wake.wait_for(lock, pause, [this] { return stop.load() || (!record.failing() && hasWork()); });
        pause = std::min(pause * 2, std::max(settings.longestPause, settings.firstPause));
    }
}

// Tries the batch, waiting for another connection's lock in slices up to
// the busy timeout unless the writer is being stopped. A commit that meets
// the file's readers waits for them with the transaction let go
// (waitsForReaders), within the same timeout, and the next try writes the
// batch anew.
AttemptOutcome WriterThread::attempt(Database &database, std::optional<eventtables::TableAppenders> &statements)
{
    const auto start = Clock::now();
    bool toldMeeting = false;
    m_attempt->waitForReadersWith(
        [this, start, &toldMeeting](const StorageError &busy) { return waitsForReaders(start, toldMeeting, busy); });
    const auto forgetWait = qScopeGuard([this] { m_attempt->waitForReadersWith({}); }); // (it refers to this call)
    for (;;) {
        const auto tried = Clock::now();
        AttemptOutcome outcome;
        outcome.began = start;
        setUpTry(database, tried);
        const int letInBefore = database.timesLetIn();
        const int aheadForNothingBefore = database.journalsMadeForNothing();
        const int metBefore = database.locksMet();
        const int othersBefore = database.othersCommitsSeen();
        writeOnce(database, statements, tried, outcome);
        // (Lately is counted from the try's end: beside a slow disk a commit
        // holds the file for seconds, as long as kOtherLately nearly.)
        if (database.locksMet() != metBefore || database.othersCommitsSeen() != othersBefore)
            otherMetAt = Clock::now();
        const bool letIn = database.timesLetIn() != letInBefore;
        if (database.journalsMadeForNothing() != aheadForNothingBefore)
            aheadForNothingAt = tried;
        if (letIn) {
            std::lock_guard lock(mutex);
            lettingInSince = lettingInSince.value_or(tried);
        }
        if (outcome.committed || !StorageError::isBusyCode(outcome.code)
            || !metLock(start, toldMeeting, outcome.failure, outcome.code))
            return outcome;
        if (refuseWaitingRemovals(outcome.failure, outcome.code)) {
            AttemptOutcome nothingLeft; // nothing of the batch is left to store
            nothingLeft.committed = true;
            return nothingLeft;
        }
        // A lock answered at once (not waited for): the slice passes
        // before the next try. (Once the file was given to another
        // program, the next try waits for its lock at once.)
        const auto slice = std::chrono::milliseconds(std::min(kLockSliceMs, settings.busyTimeoutMs));
        const auto spent = Clock::now() - tried;
        if (spent < slice && !letIn)
            std::this_thread::sleep_for(slice - spent);
    }
}

// The attempt begun at `start` has met another connection's lock
// (`failure`, `code`) now, at a try's BEGIN or its COMMIT: a wait for
// another program told goes on, and one that has lasted kTellAfter is told
// now (`told`: once an attempt), not at the attempt's end. Whether the
// attempt waits on: the writer is not being stopped and the busy timeout
// has not passed.
bool WriterThread::metLock(Clock::time_point start, bool &told, const QString &failure, int code)
{
    const auto now = Clock::now();
    if (stop || now - start >= std::chrono::milliseconds(settings.busyTimeoutMs))
        return false;
    std::lock_guard lock(mutex);
    record.metOtherProgram(now);
    if (!told && now - start >= StoreRecord::kTellAfter) {
        told = true;
        record.meets(whyOf(failure, code, QString()), start);
        if (!abandoned)
            report();
    }
    return true;
}

// The commit of the attempt begun at `start` meets the file's readers (its
// connection's busy wait for them spent): another program that reads the
// file, or reads before it writes (SQLite refuses its write at once while
// the writer holds the write lock, and the writer's commit then waits for
// its read to end). The transaction lets go of the file, so that new reads
// (and that program's write) are not kept out while the reads under way
// last, and the readers are waited for as long as a wait at the BEGIN
// would (metLock, which tells it alike); the batch is written anew once
// they have ended, not at every slice of the wait. A deletion, in the
// batch or queued behind it, that has waited removeWait ends the wait: it
// is refused between the tries, as at a BEGIN's wait
// (refuseWaitingRemovals).
bool WriterThread::waitsForReaders(Clock::time_point start, bool &told, const StorageError &busy)
{
    if (!metLock(start, told, busy.message(), busy.code()))
        return false;
    const auto now = Clock::now();
    const auto overdue = [&](const Entry &entry) {
        return entry.kind == Entry::Kind::Remove && now - entry.queuedAt >= settings.removeWait;
    };
    std::lock_guard lock(mutex);
    return std::none_of(queue.writing().begin(), queue.writing().end(), overdue)
           && std::none_of(queue.waiting().begin(), queue.waiting().end(), overdue);
}

// How the next try meets another program. The batch in hand waits while
// that program writes first only where its rows and those behind it can
// wait (none would be let go meanwhile), nobody waits for them (a flush, the
// exit) and no other program was let in since the last commit. No journal
// is made ahead of the lock once one was let in, or lately removed again:
// that program writes on, and would spend the folder's sync for nothing.
void WriterThread::setUpTry(Database &database, Clock::time_point tried)
{
    std::lock_guard lock(mutex);
    database.letWritersIn(!stop && !everyRowFirst && flushWaiters == 0 && queue.rowsCanWait() && !lettingInSince);
    database.makeJournalAheadOfTheLock(!lettingInSince
                                       && (!aheadForNothingAt || tried - *aheadForNothingAt >= kAheadPause));
}

// One try of the batch begun at `tried`, into `outcome`; the connection and
// the tables' statements made anew where it is not open.
void WriterThread::writeOnce(Database &database, std::optional<eventtables::TableAppenders> &statements,
                             Clock::time_point tried, AttemptOutcome &outcome)
{
    try {
        if (!database.isOpen()) {
            statements.reset();
            openConnection(database);
            statements.emplace(database);
            statements->watch(progress.watcher());
        }
        progress.begin(tried);
        const auto syncedBefore = synctime::onThisThread();
        m_attempt->write(database, *statements);
        outcome.committed = true;
        outcome.held = Clock::now() - tried;
        outcome.synced = synctime::onThisThread() - syncedBefore;
        // (Tables found missing: the whole file may have been emptied.)
        outcome.fileEmptied = std::any_of(queue.writing().begin(), queue.writing().end(),
                                          [](const Entry &e) { return e.refused && e.code == sqlite::NoSuchTable; })
                              && eventtables::fileEmptied(database);
    } catch (const StorageError &error) {
        outcome.failure = error.message();
        outcome.code = error.code();
    } catch (const std::exception &error) {
        outcome.failure = QString::fromUtf8(error.what());
    }
    progress.end();
}

void WriterThread::openConnection(Database &database)
{
    DatabaseOptions options;
    options.busyTimeoutMs = std::min(kLockSliceMs, settings.busyTimeoutMs);
    // Beside a program that commits without pause, the file is free for a
    // few microseconds between two of its commits: the writer waits in line.
    options.waitsInLine = true;
    // A batch at its bound (20,000 rows, another program's audit rows
    // beside them) changes some 6 MB of pages: they stay in the cache until
    // the commit, which then makes its four syncs, not six; between batches
    // the cache holds SQLite's 2 MiB.
    options.spillKb = 16384;
    // Each table's rows are written in a savepoint of their own: its
    // journal in memory, not some 10 KB written to a file per row.
    options.tempInMemory = true;
    // A database is all the writer needs: a table another program dropped
    // refuses its own rows, and the other tables' go on.
    options.check = DatabaseOptions::Check::Database;
    if (settings.open)
        settings.open(database, file, options);
    else
        database.open(file, options);
}

// After a commit (lock held): the attempt gives what became of the batch,
// from which the queue lets go of the entries that left and counts them;
// its deletions are answered and what is left goes back to the queue in
// its places; the tables' refusals and the store's record are updated from
// the outcome, and the state is handed out.
void WriterThread::committed(const AttemptOutcome &run)
{
    const AttemptOutcome outcome = m_attempt->outcome(run);
    lettingInSince.reset();
    if (commitHook && outcome.commit.tables != 0)
        commitHook(outcome.commit);
    // (A batch whose deletions were all refused while it waited for a lock
    // ends here empty.)
    const std::uint64_t lastWritten = queue.writing().empty() ? 0 : queue.writing().back().id;
    queue.settleBatch(outcome);
    answerRemovals(queue.writing(), [](const Entry &entry) -> std::optional<QString> {
        if (entry.state == Entry::State::Done)
            return QString();
        if (entry.state == Entry::State::Refused)
            return databaseErrorText(StorageError(entry.failure(), entry.code));
        return std::nullopt;
    });
    queue.returnBatch();
    tables.settle(outcome, Clock::now());
    record.settle(outcome, queue);
    if (outcome.refusing.any()) {
        ++failedAttempts;
        // A clear or deletion queued while the table was found refusing is
        // tried at once, as one queued afterwards would be.
        for (const Entry &entry : queue.waiting())
            if (entry.id > lastWritten && !entry.isRow() && outcome.refusing.test(at(entry.table())))
                retryNow(entry.table());
    }
    report();
    idle.notify_all();
}

// After a failed attempt (lock held): the batch goes back to its place in the queue, every
// deletion in it or still queued is refused (its window waits for nothing), the store's
// record takes the fault and the state is handed out. Deletions queued later are refused at
// once while the retry of what is left is due; with nothing left to retry, they are tried.
void WriterThread::failed(const AttemptOutcome &outcome)
{
    ++failedAttempts;
    queue.mergeBatch();
    // The operator's text is worked out (and the failure logged) only when a
    // deletion is answered with it, not at every failed attempt.
    std::optional<QString> answer;
    answerRemovals(queue.waiting(), [&](const Entry &) {
        if (!answer)
            answer = databaseErrorText(StorageError(outcome.failure, outcome.code));
        return answer;
    });
    queue.reindex();
    record.settle(outcome, queue);
    idle.notify_all();
    report();
}

// Hands the state to the listener's thread, when it differs from the one
// handed before (lock held).
void WriterThread::report()
{
    reportedSinceAttempt = true;
    StoreState state = record.takeState(tables, queue);
    if (state == reported)
        return;
    reported = state;
    if (!listenerContext || !listener)
        return;
    postTo(listenerContext, [listener = listener, state = std::move(state)] { listener(state); });
}

// A deletion queued while nothing can be stored: refused at once with the
// last attempt's failure (lock held).
void WriterThread::answerAtOnce(const Entry &entry) const
{
    answerRemoval(entry, databaseErrorText(StorageError(record.failure(), record.failureCode())));
}

// Between two tries at a batch that meets another connection's lock (no transaction open):
// a device deletion that has waited removeWait, in the batch or queued after it, is refused
// as busy and leaves the queue, so that its window is not kept waiting for the lock. The
// rows around it stay. True when that left nothing of the batch to store.
bool WriterThread::refuseWaitingRemovals(const QString &failure, int code)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (abandoned)
        return false;
    // Worked out (and the failure logged) only for a deletion refused here,
    // not at every slice of the lock wait.
    std::optional<QString> busy;
    const auto waited = [&](const Entry &entry) -> std::optional<QString> {
        if (now - entry.queuedAt < settings.removeWait)
            return std::nullopt;
        if (!busy)
            busy = databaseErrorText(StorageError(failure, code));
        return busy;
    };
    const bool inBatch = answerRemovals(queue.writing(), waited); // (both lists, whatever the first gives)
    if (!(answerRemovals(queue.waiting(), waited) || inBatch))
        return false;
    // Rows queued before a refused deletion may be dropped again.
    queue.reindex();
    idle.notify_all();
    return queue.writing().empty();
}

} // namespace zelto::writer
