#include "storage/eventlog/tables/eventreader.h"

#include "core/logging.h"
#include "core/queuedcall.h"
#include "storage/eventlog/tables/eventtables.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/ownwriterhold.h"
#include "storage/sqlite/statements.h"
#include "storage/sqlite/storedvalues.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <iterator>
#include <limits>

namespace zelto {

namespace {

// A read waits for another connection's lock in slices of this length, so
// that a stop request is seen within one slice. The viewer's close stops
// the reader on the window's thread and waits for it there: a slice is kept
// well under a frame (16 ms), and a read in progress is interrupted.
constexpr int kLockSliceMs = 5;

// The reader's connection: each statement waits one slice for a lock,
// another program's or the program's own writer's.
void openForReading(Database &database, const QString &file)
{
    DatabaseOptions options;
    options.busyTimeoutMs = kLockSliceMs;
    options.ownWriterWaitMs = kLockSliceMs;
    // Only the viewer's own table is read: another table missing is none of
    // its business.
    options.check = DatabaseOptions::Check::Database;
    // Read-write, though it only reads: a hot journal left by a program that
    // died mid-write is rolled back only by a connection that may write. A
    // write-protected file is opened read-only by SQLite itself.
    database.open(file, options);
}

} // namespace

namespace {

// Field sizes of the columns the viewer reads as text. A date or a time is
// read as text of at most kDateTimeSize characters: more than any form of
// one takes.
constexpr int kDateTimeSize = 32;
const struct {
    const char *column;
    int size;
} kTextColumns[] = {
    {"Numero", schema::numeroSize}, {"NumSerie", schema::numSerieSize},
    {"Evento", schema::eventoSize}, {"Status", schema::statusSize},
    {"IP", schema::ipSize},         {"Porta", schema::portaSize},
    {"Obs", schema::obsSize},       {"Apelido", schema::apelidoSize},
    {"Data", kDateTimeSize},        {"Hora", kDateTimeSize},
};

// Tells the log, once, that table `table` holds more rows than a read
// takes: one row past the bound says so.
void warnWhenBeyondTheRead(const Database &database, const QString &table, const QString &quotedTable)
{
    QSqlQuery more = sql::prepare(
        database,
        QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM %1 LIMIT %2)").arg(quotedTable).arg(mostEventRowsRead + 1));
    sql::exec(more);
    if (more.next() && more.value(0).toLongLong() > mostEventRowsRead)
        sql::warnOnce(logStore(), QStringLiteral("A tabela %1 tem mais de %2 linhas, que outro programa gravou; só %2 "
                                                 "são lidas, as do dispositivo primeiro.")
                                      .arg(table)
                                      .arg(mostEventRowsRead));
}

// The row `query` stands on, its columns in the order of the select list:
// kTextColumns, then Sequencial.
EventRow rowRead(const QSqlQuery &query, const QString &table)
{
    const auto text = [&query](int i) { return sql::readText(query.value(i), kTextColumns[i].size); };
    const int sequencial = int(std::size(kTextColumns));
    EventRow row;
    row.Numero = text(0);
    row.NumSerie = text(1);
    row.Evento = text(2);
    row.Status = text(3);
    row.IP = text(4);
    row.Porta = text(5);
    row.Obs = text(6);
    row.Apelido = text(7);
    row.Data = QDate::fromString(text(8), Qt::ISODate);
    row.Hora = QTime::fromString(text(9), Qt::ISODate);
    // Another program's row shows whatever its Sequencial, as 0 when that is
    // not an integer of the field.
    row.Sequencial = sql::readInt(query.value(sequencial), std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max(),
                                  {logStore(), table, row.Numero, QStringLiteral("Sequencial")});
    return row;
}

} // namespace

QList<EventRow> readEventRows(const Database &database, int k)
{
    QStringList items;
    for (const auto &c : kTextColumns)
        items << sql::rawText(QString::fromLatin1(c.column), c.size);
    items << sql::boundedValue(QStringLiteral("Sequencial"));
    const QString table = eventtables::tableName(k);
    const QString quotedTable = eventtables::quotedTable(k);
    warnWhenBeyondTheRead(database, table, quotedTable);
    // Within the bound the device's own rows come first (the program keeps
    // EventLog::maxRows of them), by the rule of the numbering and the trim
    // (eventtables::ownRowCondition), then as many of the others as the
    // bound leaves room for, in the viewer's order; the rows read are shown
    // in that order. Each part walks the table's key and stops at its bound,
    // so that the read never sorts the whole table; the key columns are
    // named with the table, as the select list gives their names to the
    // texts read.
    const QString own = eventtables::ownRowCondition();
    QSqlQuery query = sql::prepare(
        database,
        QStringLiteral("SELECT * FROM (SELECT %1 FROM %2 WHERE %3 ORDER BY %2.\"Sequencial\" LIMIT %4) UNION ALL "
                       "SELECT * FROM (SELECT %1 FROM %2 WHERE (%3) IS NOT 1 ORDER BY %2.\"Numero\", %2.\"Sequencial\" "
                       "LIMIT %4 - (SELECT COUNT(*) FROM (SELECT 1 FROM %2 WHERE %3 LIMIT %4))) "
                       "ORDER BY \"Numero\", \"Sequencial\"")
            .arg(items.join(QStringLiteral(", ")), quotedTable, own)
            .arg(mostEventRowsRead));
    const QString numero = deviceNumberText(k);
    sql::exec(query, {numero, numero, numero});
    QList<EventRow> result;
    while (query.next())
        result << rowRead(query, table);
    // A step that failed ends the rows early: the read failed, it did not
    // find fewer rows.
    if (query.lastError().isValid())
        throw sql::failure(query.lastError(), database.connection().driver());
    return result;
}

EventTableReader::EventTableReader(const QString &file, int k, QObject *context, Done done,
                                   std::shared_ptr<const OwnWriterLock> ownWriter, LockSlice onLockSlice)
    : m_file(file), m_k(k), m_context(context), m_done(std::move(done)), m_ownWriter(std::move(ownWriter)),
      m_onLockSlice(std::move(onLockSlice))
{
    m_thread = std::thread([this] { run(); });
}

EventTableReader::~EventTableReader()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

std::uint64_t EventTableReader::read()
{
    std::uint64_t request = 0;
    {
        std::lock_guard lock(m_mutex);
        request = ++m_asked;
    }
    m_wake.notify_all();
    return request;
}

void EventTableReader::run()
{
    // The connection belongs to this thread: made, used and closed here.
    Database database;
    // Kept over every opening of the connection. A read under way when the
    // reader is stopped is interrupted: the stop waits for no long read.
    if (m_ownWriter)
        database.waitForOwnWriter(m_ownWriter);
    database.interruptWhen([this] { return m_stop.load(); });
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop.load() || m_asked > m_taken; });
        if (m_stop)
            break;
        lock.unlock();
        Result result = readOnce(database);
        if (!m_stop)
            postTo(m_context, [done = m_done, result = std::move(result)] { done(result); });
        lock.lock();
    }
    lock.unlock();
    database.close();
}

// One read, waiting for a lock in slices unless the reader is being
// stopped: another program's up to lockWait; the program's own writer's
// until its transaction ends (holdOwnWriterOff), the try after it made while
// the writer is held off. Each try answers the newest read asked by then. A
// connection that failed for another cause is opened afresh by the next
// read.
EventTableReader::Result EventTableReader::readOnce(Database &database)
{
    Result result;
    std::chrono::steady_clock::duration othersWaited{0};
    std::optional<OwnWriterHold> writerOut;
    for (;;) {
        // A reader being stopped makes no further try (nothing is told).
        if (m_stop)
            return result;
        const auto tried = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(m_mutex);
            m_taken = m_asked;
            result.request = m_taken;
        }
        try {
            if (!database.isOpen())
                openForReading(database, m_file);
            result.rows = readEventRows(database, m_k);
            return result;
        } catch (const StorageError &error) {
            // A reader being stopped tells nothing.
            if (m_stop)
                return result;
            // Another program's lock is waited for with the writer let go.
            writerOut.reset();
            if (error.code() == sqlite::BusyOwnWriter) {
                if (holdOwnWriterOff(database, writerOut, result))
                    continue;
                return result;
            }
            othersWaited += std::chrono::steady_clock::now() - tried;
            if (!error.isBusy() || othersWaited >= lockWait) {
                result.busy = error.isBusy();
                // Another program's lock is asked about again while it
                // lasts: its sentence is taken without writing the driver's
                // text to the log at every try.
                result.error = result.busy ? StorageError::busyText() : databaseErrorText(error);
                if (!result.busy)
                    database.close();
                return result;
            }
        } catch (const std::exception &error) {
            database.close();
            result.error = QString::fromUtf8(error.what());
            return result;
        }
        if (m_onLockSlice)
            m_onLockSlice();
        // A lock answered at once (not waited for): the slice passes before
        // the next try, unless the reader is stopped meanwhile.
        const auto spent = std::chrono::steady_clock::now() - tried;
        const auto slice = std::chrono::milliseconds(kLockSliceMs);
        if (spent < slice) {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, slice - spent, [this] { return m_stop.load(); });
            othersWaited += slice - spent;
        }
    }
}

// The read met the program's own writer's lock: waits, in slices, for the
// writer's transaction to end and holds its next one off (`hold`) until the
// next try is done. False when the read ends instead: the reader is being
// stopped (nothing told), or the transaction outlasted ownWriterWait (told
// in `result` as the program's own busy writer).
bool EventTableReader::holdOwnWriterOff(Database &database, std::optional<OwnWriterHold> &hold, Result &result)
{
    struct Stopped {
    };
    OwnWriterHold::Waiting waiting;
    waiting.firstBlock = waiting.slice = std::chrono::milliseconds(kLockSliceMs);
    waiting.limit = ownWriterWait;
    waiting.betweenSlices = [this] {
        if (m_stop)
            throw Stopped{};
        if (m_onLockSlice)
            m_onLockSlice();
    };
    try {
        hold.emplace(database, waiting);
        return true;
    } catch (const Stopped &) {
        return false;
    } catch (const StorageError &error) {
        result.busy = true;
        result.error = databaseErrorText(error);
        return false;
    }
}

} // namespace zelto
