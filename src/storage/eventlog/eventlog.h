#pragma once

#include "core/devicenumber.h"
#include "storage/eventlog/queuedrows.h"
#include "storage/eventlog/rows/rowvalues.h"
#include "storage/eventlog/state/storestate.h"
#include "storage/eventlog/writer/writersettings.h"
#include "storage/schema/eventrow.h"
#include "storage/schema/tables.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

class QObject;

namespace zelto {

class Database;
struct DatabaseOptions;
class EventWriter;
class OwnWriterLock;

// The event log of every device: table K belongs to device number K
// ("01" … "20"), whatever dashboard slot shows the device.
class EventLog
{
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int tableCount = schema::eventTableCount;
    static constexpr int maxRows = schema::eventTableRows;
    static constexpr int statusSize = schema::statusSize;

    // Without a clock, rows take the local time of a LocalClock (cheap
    // enough to read for every row of a busy polling tick).
    explicit EventLog(Database &database, Clock clock = {});
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    // "Vek_EquiMov1" … "Vek_EquiMov20"; throws StorageError for any other k.
    static QString tableName(int k);
    // 1 … 20 for the device numbers "01" … "20" exactly, 0 for any other
    // text (deviceNumberOf()).
    static int tableFor(const QString &numero);
    // The device number of table k: "01" … "20".
    static QString numeroOf(int k);

    // Appends one event of device number k. While the table holds 1000 rows
    // or more the oldest go (lowest Sequencial) until 999 are left; the new
    // row gets the highest Sequencial plus one (1 in an empty table). Trim
    // and append are one transaction; date and time come from one reading
    // of the clock. Texts are cut to their fields; a Status longer than 50
    // keeps its " - ON" / " - OFF" ending.
    void GravaMov(int k, const QString &tipo, const QString &local, const QString &host, quint16 porta,
                  const QString &serie, const QString &apelido);

    // The event text of a channel edge: nickname + channel (": E01") +
    // ": " + description (when not empty) + " - ON" / " - OFF". Over 50
    // characters the description is shortened first, then the nickname, so
    // the ending always survives.
    static QString statusText(const QString &nickname, const QString &channel, const QString &description, bool on);

    using WriterSettings = EventWriterSettings;
    using StoreListener = EventStoreListener;

    // How long reading and counting wait for the entries queued before them.
    static constexpr std::chrono::milliseconds readWait{3000};
    // How long a window waits for the writer (waitForWriter): short, so that
    // with its connection's own wait for a lock the window never waits much
    // more than 300 ms.
    static constexpr std::chrono::milliseconds windowWait{200};

    // Writing in the background, for the running program: from now on
    // GravaMov takes the clock reading and queues the row, clear() and
    // removeDevice() queue their deletion, and a thread with a database
    // connection of its own works through the queue in order, as many
    // entries as are waiting (up to the batch limit) in one transaction,
    // each row with its trim. Every entry takes effect after the entries
    // queued before it and before those queued after it. A batch that fails
    // is rolled back whole and tried again after a pause, on a reopened
    // connection unless another connection's lock was the cause: a row is
    // never dropped and never stored twice.
    //
    // The queue holds at most the last `queuedRowsPerTable` rows of each
    // table, two minutes of the expansion maximum (a clear makes the rows of
    // its table queued before it moot): an older row leaves the queue
    // unstored (the exit counts it), and the rows after it are numbered as
    // if it had been stored, so the table ends exactly as if every row had
    // been stored and trimmed.
    //
    // Reading and counting first wait for what was queued before them, at
    // most `readWait`, and not at all while the writer cannot store.
    void startBackgroundWriter(WriterSettings settings = {});
    // A writer started held (WriterSettings::startsHeld) stores what is
    // queued from now on; while it is held, nothing is written to the file.
    void letWrite() const;
    bool writesHeld() const;
    // Waits until every entry queued before the call is done, at most
    // `bound`; false when some are still waiting.
    bool flush(std::chrono::milliseconds bound = readWait) const;
    // What a window waits for before a read or after a clear: the entries
    // queued up to now, at most `bound`, and not at all while the writer
    // cannot store. False when some are still waiting.
    bool waitForWriter(std::chrono::milliseconds bound = windowWait) const;
    // The same for the entries of table k queued up to now only (its rows,
    // a clear of it): another table that refuses its rows, or has many
    // queued, does not make the wait longer or its answer false.
    bool waitForTable(int k, std::chrono::milliseconds bound = windowWait) const;
    // Whether waitForTable(k) would return at once: the entries of table k
    // queued up to now are done, or the writer cannot store them now (its
    // last attempt failed, or the table refuses its rows and waits for its
    // next try). Never waits.
    bool tableSettled(int k) const;
    // A mark of what is queued now (0 without the background writer), and
    // whether the entries of table k queued up to that mark are done.
    std::uint64_t queueMark() const;
    bool tableDoneUpTo(int k, std::uint64_t mark) const;
    // How many rows of table k queued up to `mark` are not done yet (0
    // without the background writer). On the thread that queues the rows.
    int rowsWaitingUpTo(int k, std::uint64_t mark) const;

    // What the background writer had to give up when it was stopped.
    using Unstored = UnstoredEvents;
    // Waits for the queued entries (at most `wait`; by default the
    // settings' stopWait) and ends the background writing; an attempt in
    // progress is cut short at its next slice of lock wait. What is still
    // queued then is given up and counted, with every row that left the
    // queue unstored before (let go by its bound, or refused by its table).
    Unstored stopBackgroundWriter(std::optional<std::chrono::milliseconds> wait = std::nullopt);
    // The same when the exit is cut short: the queued entries are not waited
    // for, and the attempt in progress at most `bound`. One still under way
    // then (a commit on a slow disk) is left to the end of the process,
    // which must follow at once (writerAbandoned()): its entries are counted
    // with those given up, and the file's journal rolls its transaction back
    // at the next opening.
    Unstored cutBackgroundWriterShort(std::chrono::milliseconds bound);
    // Asks the background writer to end once its attempt in progress is
    // over, without waiting; true once it has ended, or without one (then
    // stopBackgroundWriter() returns at once). `exitWaitEnded`: the exit's
    // wait for the rows (storeEveryRowFirst) is over; rows no batch took
    // since, behind an attempt begun before it, get one attempt first
    // (EventWriter::askToFinish).
    bool askBackgroundWriterToEnd(bool exitWaitEnded = false) const;
    // Whether the writer's end, once asked, waited for an attempt it had in
    // progress then (EventWriter::askedInAttempt); false without a writer.
    bool writerEndedAfterAnAttempt() const;
    // The exit waits for every queued entry: from now on the writer stores
    // them before it lets another program's writes in (EventWriter::
    // storeEveryRowFirst).
    void storeEveryRowFirst() const;
    // Whether cutBackgroundWriterShort() left the writer in its attempt: the
    // writer may still hold the database's write lock.
    bool writerAbandoned() const { return m_writerAbandoned; }
    bool writesInBackground() const { return m_writer != nullptr; }
    // What the program's other connections to the file wait for while the
    // background writer holds the lock (Database::waitForOwnWriter); null
    // without it.
    std::shared_ptr<const OwnWriterLock> ownWriterLock() const;
    // Rows queued and not stored yet.
    int pendingRows() const;
    // Whether rows of table k are queued and not stored yet.
    bool hasPendingRows(int k) const;
    // Attempts to store a batch that failed since the writer started.
    int failedAttempts() const;
    // `listener` hears of every change of the store's state, on the thread
    // of `context` through its event loop. The context must outlive the
    // background writer; an empty listener stops the reports.
    void setStoreListener(QObject *context, StoreListener listener);
    // Runs `done` on the listener's thread once every state the background
    // writer reported before the call has reached the listener
    // (EventWriter::whenReportsDelivered); without the writer, on the
    // listener's thread (the application's without a listener) at its next
    // turn.
    void whenReportsDelivered(std::function<void()> done) const;

    // Rows of table k, oldest first (Numero, Sequencial).
    QList<EventRow> rows(int k) const;
    int count(int k) const;
    // The same without waiting for the writer: what is stored now.
    QList<EventRow> storedRows(int k) const;
    int storedCount(int k) const;

    using Commit = EventCommit;
    using CommitListener = std::function<void(const EventCommit &)>;
    // `listener` hears which tables were changed by every commit of rows,
    // clears and deletions, in the background or not, on the thread of
    // `context` through its event loop; commits that come while a report
    // waits to be delivered are added to it. Remove it (by the returned id)
    // before `context` goes.
    int addCommitListener(QObject *context, CommitListener listener);
    void removeCommitListener(int id);
    // How many commits changed table k so far, and how many of them cleared
    // it (a clear, or its device deleted); from any thread. A commit is
    // counted before the writer lets its entries go, so when hasPendingRows(k)
    // says no rows wait and then the numbers are the ones seen before a read,
    // the table is as that read found it.
    struct TableChanges {
        std::uint64_t commits = 0;
        std::uint64_t clears = 0;
    };
    TableChanges changesOf(int k) const;
    // The database file the log is stored in.
    QString fileName() const;
    // Deletes every row of table k; in the background, queued after the
    // rows queued so far (returns at once).
    void clear(int k);

    using RemoveDone = DeviceRemoveDone;
    // Deletes device `numero` ("01" … "20"): its event rows and its
    // registry row in one transaction (DeviceTable::remove). In the
    // background it is queued after the rows queued so far and `done` runs
    // on the thread of `context` once it was done or refused; while the
    // writer cannot store, when its transaction fails, or once it has
    // waited WriterSettings::removeWait for another connection's lock,
    // nothing is deleted and `done` gets the cause. Without the background writer it
    // runs at once and so does `done`.
    void removeDevice(const QString &numero, QObject *context, RemoveDone done);

    using PendingRow = PendingEventRow;
    // Trim and append of one row in one transaction on `database`.
    static void append(Database &database, const PendingRow &row);
    // Trim and append of every row, in order, in one transaction. On
    // failure nothing is stored.
    static void append(Database &database, std::span<const PendingRow> rows);

private:
    struct CommitListeners;
    void committed(const Commit &commit) const;
    Unstored writerEnded(const Unstored &left);

    Database &m_database;
    Clock m_clock;
    QObject *m_listenerContext = nullptr;
    StoreListener m_listener;
    std::shared_ptr<CommitListeners> m_commitListeners;
    std::unique_ptr<EventWriter> m_writer;
    mutable QueuedRows m_queuedRows;
    bool m_writerAbandoned = false;
};

} // namespace zelto
