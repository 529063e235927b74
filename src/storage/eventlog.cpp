#include "storage/eventlog.h"

#include "storage/database.h"
#include "storage/devicerow.h"
#include "storage/dberror.h"
#include "storage/sqlutil.h"

#include <QDebug>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QObject>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <array>
#include <atomic>
#include <list>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zelto {

namespace {

// The only way to an event table: device number K selects entry K.
constexpr std::array<const char *, EventLog::tableCount> kTables{
    "Vek_EquiMov1",  "Vek_EquiMov2",  "Vek_EquiMov3",  "Vek_EquiMov4",  "Vek_EquiMov5",
    "Vek_EquiMov6",  "Vek_EquiMov7",  "Vek_EquiMov8",  "Vek_EquiMov9",  "Vek_EquiMov10",
    "Vek_EquiMov11", "Vek_EquiMov12", "Vek_EquiMov13", "Vek_EquiMov14", "Vek_EquiMov15",
    "Vek_EquiMov16", "Vek_EquiMov17", "Vek_EquiMov18", "Vek_EquiMov19", "Vek_EquiMov20",
};

// Field sizes of the event row.
constexpr int kNumSerieSize = 20;
constexpr int kEventoSize = 50;
constexpr int kIpSize = 100;
constexpr int kPortaSize = 20;
constexpr int kApelidoSize = 50;

const QString kOn = QStringLiteral(" - ON");
const QString kOff = QStringLiteral(" - OFF");

QString table(int k)
{
    return sql::quoted(EventLog::tableName(k));
}

// A text cut to `size` that keeps `ending` whole.
QString cutKeeping(const QString &text, const QString &ending, int size)
{
    return sql::cut(text.left(text.size() - ending.size()), size - ending.size()) + ending;
}

// The Status column: at most 50 characters, never losing an ON/OFF ending.
QString fitStatus(const QString &status)
{
    if (status.size() <= EventLog::statusSize)
        return status;
    for (const QString &ending : {kOn, kOff})
        if (status.endsWith(ending))
            return cutKeeping(status, ending, EventLog::statusSize);
    return sql::cut(status, EventLog::statusSize);
}

// Trims and appends rows of one table inside the caller's transaction; the
// statements are prepared once for every row of a batch.
class TableAppender
{
public:
    TableAppender(Database &database, int k)
        : m_numero(QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0')))
    {
        const QString name = table(k);
        m_count = sql::prepare(database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(name));
        m_trim = sql::prepare(
            database,
            QStringLiteral("DELETE FROM %1 WHERE rowid IN (SELECT rowid FROM %1 ORDER BY \"Numero\", \"Sequencial\" LIMIT ?)")
                .arg(name));
        m_last = sql::prepare(database, QStringLiteral("SELECT MAX(\"Sequencial\") FROM %1 WHERE \"Numero\" = ?").arg(name));
        m_insert = sql::prepare(
            database,
            QStringLiteral("INSERT INTO %1 (\"Numero\", \"Sequencial\", \"Evento\", \"Status\", \"Data\", \"Hora\", "
                           "\"IP\", \"Porta\", \"NumSerie\", \"Apelido\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                .arg(name));
    }

    void append(const EventLog::PendingRow &row)
    {
        sql::exec(m_count);
        const qint64 n = m_count.next() ? m_count.value(0).toLongLong() : 0;
        m_count.finish();
        if (n >= EventLog::maxRows)
            sql::exec(m_trim, {n - (EventLog::maxRows - 1)});
        sql::exec(m_last, {m_numero});
        const qint64 sequencial = (m_last.next() ? m_last.value(0).toLongLong() : 0) + 1 + row.skipped;
        m_last.finish();
        sql::exec(m_insert, {
            m_numero,
            sequencial,
            sql::cut(row.tipo, kEventoSize),
            fitStatus(row.local),
            row.at.date().toString(QStringLiteral("yyyy-MM-dd")),
            row.at.time().toString(QStringLiteral("HH:mm:ss")),
            sql::cut(row.host, kIpSize),
            sql::cut(QString::number(row.porta), kPortaSize),
            sql::cut(row.serie, kNumSerieSize),
            sql::cut(row.apelido, kApelidoSize),
        });
    }

private:
    QString m_numero;
    QSqlQuery m_count, m_trim, m_last, m_insert;
};

// Every row of table k.
void deleteRows(Database &database, int k)
{
    QSqlQuery query = sql::prepare(database, QStringLiteral("DELETE FROM %1").arg(table(k)));
    sql::exec(query);
}

// The rows of one transaction, each through its table's prepared statements.
class TableAppenders
{
public:
    explicit TableAppenders(Database &database) : m_database(database) {}

    void append(const EventLog::PendingRow &row)
    {
        auto at = m_tables.find(row.k);
        if (at == m_tables.end())
            at = m_tables.try_emplace(row.k, m_database, row.k).first;
        at->second.append(row);
    }

private:
    Database &m_database;
    std::map<int, TableAppender> m_tables;
};

// The writer waits for another connection's lock in slices of this length,
// so that a stop request is seen within one slice.
constexpr int kLockSliceMs = 100;

} // namespace

// The background writer: one thread, one connection, entries in queue order.
// Entries leave the queue only once their transaction is committed, except
// rows the table would have trimmed anyway (see push) and device deletions
// whose transaction failed (they are refused, not retried).
class EventLog::Writer
{
public:
    struct Entry {
        enum class Kind { Row, Clear, Remove };
        Kind kind = Kind::Row;
        std::uint64_t id = 0;
        PendingRow row; // Row: the row; Clear and Remove: row.k is the table
        QString numero; // Remove
        QPointer<QObject> context;
        RemoveDone done;
    };
    using Queue = std::list<Entry>;

    Writer(const QString &file, WriterSettings settings, QObject *context, StoreListener listener)
        : m_file(file), m_settings(std::move(settings)), m_context(context), m_listener(std::move(listener))
    {
        m_settings.batchLimit = std::max(1, m_settings.batchLimit);
        m_thread = std::thread([this] { run(); });
    }

    ~Writer() { finish(); }

    // Ends the thread once its attempt in progress is over (cut short at its
    // next slice of lock wait); returns what is left in the queue.
    Unstored finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard lock(m_mutex);
        Unstored left;
        left.rows = m_rowsPending;
        for (const Entry &entry : m_queue)
            left.clears += entry.kind != Entry::Kind::Row ? 1 : 0;
        return left;
    }

    const WriterSettings &settings() const { return m_settings; }

    void pushRow(PendingRow row)
    {
        {
            std::lock_guard lock(m_mutex);
            Entry entry;
            entry.row = std::move(row);
            const int k = entry.row.k;
            const Queue::iterator at = append(std::move(entry));
            auto &rows = m_rows[static_cast<std::size_t>(k - 1)];
            rows.push_back(at);
            ++m_rowsPending;
            keepLastRows(rows);
        }
        m_wake.notify_all();
    }

    void pushClear(int k)
    {
        {
            std::lock_guard lock(m_mutex);
            // The rows of the table queued before the clear would be deleted
            // by it: they go now (those being written go with their batch).
            dropMoot(k);
            Entry entry;
            entry.kind = Entry::Kind::Clear;
            entry.row.k = k;
            append(std::move(entry));
        }
        m_wake.notify_all();
    }

    void pushRemove(const QString &numero, int k, QObject *context, RemoveDone done)
    {
        {
            std::lock_guard lock(m_mutex);
            Entry entry;
            entry.kind = Entry::Kind::Remove;
            entry.row.k = k;
            entry.numero = numero;
            entry.context = context;
            entry.done = std::move(done);
            // While nothing can be stored the deletion is refused at once
            // rather than left waiting with the window.
            if (m_failing) {
                reportRemoval(entry, databaseErrorText(StorageError(m_failure, m_failureCode)));
                return;
            }
            append(std::move(entry));
            // Rows queued before the deletion stay: should it fail, they are
            // still to be stored. Rows after it start the table afresh.
            if (k > 0)
                m_rows[static_cast<std::size_t>(k - 1)].clear();
        }
        m_wake.notify_all();
    }

    // Waits until every entry queued so far is done, at most `bound`; with
    // `untilFailing`, no longer than until an attempt fails.
    bool flush(std::chrono::milliseconds bound, bool untilFailing)
    {
        std::unique_lock lock(m_mutex);
        const std::uint64_t target = m_lastId;
        m_idle.wait_for(lock, bound, [&] { return oldestPending() > target || (untilFailing && m_failing); });
        return oldestPending() > target;
    }

    int pending() const
    {
        std::lock_guard lock(m_mutex);
        return m_rowsPending;
    }

    bool pending(int k) const
    {
        std::lock_guard lock(m_mutex);
        for (const Queue *entries : {&m_batch, &m_queue})
            for (const Entry &entry : *entries)
                if (entry.kind == Entry::Kind::Row && entry.row.k == k)
                    return true;
        return false;
    }

    int failedAttempts() const
    {
        std::lock_guard lock(m_mutex);
        return m_failedAttempts;
    }

    void setListener(QObject *context, StoreListener listener)
    {
        std::lock_guard lock(m_mutex);
        m_context = context;
        m_listener = std::move(listener);
    }

private:
    // The outcome of one attempt at a batch.
    struct Outcome {
        bool stored = false;
        QString failure;
        int code = 0;
    };

    // (mutex held)
    Queue::iterator append(Entry entry)
    {
        entry.id = ++m_lastId;
        m_queue.push_back(std::move(entry));
        return std::prev(m_queue.end());
    }

    // Drops the queued rows of table k that a clear queued now makes moot
    // (mutex held).
    void dropMoot(int k)
    {
        auto &rows = m_rows[static_cast<std::size_t>(k - 1)];
        for (const Queue::iterator &row : rows)
            m_queue.erase(row);
        m_rowsPending -= static_cast<int>(rows.size());
        rows.clear();
    }

    // The rows each table may still drop, after a failed batch went back to
    // the front of the queue (mutex held).
    void reindex()
    {
        for (auto &rows : m_rows)
            rows.clear();
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            const std::size_t t = static_cast<std::size_t>(it->row.k - 1);
            switch (it->kind) {
            case Entry::Kind::Row:
                m_rows[t].push_back(it);
                break;
            case Entry::Kind::Clear:
                dropMoot(it->row.k);
                break;
            case Entry::Kind::Remove:
                if (it->row.k > 0)
                    m_rows[t].clear();
                break;
            }
        }
        for (auto &rows : m_rows)
            keepLastRows(rows);
    }

    // The table keeps its last maxRows rows: an older queued row would be
    // trimmed as soon as it was stored. It goes now, and the next row of the
    // table takes its number (mutex held).
    template<typename Rows>
    void keepLastRows(Rows &rows)
    {
        while (rows.size() > static_cast<std::size_t>(EventLog::maxRows)) {
            const Queue::iterator oldest = rows.front();
            rows.pop_front();
            rows.front()->row.skipped += oldest->row.skipped + 1;
            m_queue.erase(oldest);
            --m_rowsPending;
        }
    }

    // The id of the oldest entry not done yet (mutex held).
    std::uint64_t oldestPending() const
    {
        if (!m_batch.empty())
            return m_batch.front().id;
        if (!m_queue.empty())
            return m_queue.front().id;
        return m_lastId + 1;
    }

    void run()
    {
        Database database;
        std::chrono::milliseconds pause = m_settings.firstPause;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop.load() || !m_queue.empty(); });
            if (m_stop)
                break;
            // The batch leaves the queue while it is written: rows are only
            // ever dropped from the queue.
            auto end = m_queue.begin();
            for (int n = 0; n < m_settings.batchLimit && end != m_queue.end(); ++n, ++end) {
                if (end->kind != Entry::Kind::Row)
                    continue;
                auto &rows = m_rows[static_cast<std::size_t>(end->row.k - 1)];
                if (!rows.empty() && rows.front() == end)
                    rows.pop_front();
            }
            m_batch.splice(m_batch.end(), m_queue, m_queue.begin(), end);
            lock.unlock();

            const Outcome outcome = attempt(database);
            if (!outcome.stored && !StorageError::isBusyCode(outcome.code))
                database.close(); // opened afresh for the next attempt

            lock.lock();
            if (outcome.stored) {
                committed();
                pause = m_settings.firstPause;
                continue;
            }
            failed(outcome);
            m_wake.wait_for(lock, pause, [this] { return m_stop.load(); });
            pause = std::min(pause * 2, std::max(m_settings.longestPause, m_settings.firstPause));
        }
    }

    // Tries the batch, waiting for another connection's lock in slices up to
    // the busy timeout unless the writer is being stopped.
    Outcome attempt(Database &database)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto budget = std::chrono::milliseconds(m_settings.busyTimeoutMs);
        for (;;) {
            const auto tried = std::chrono::steady_clock::now();
            Outcome outcome;
            try {
                if (!database.isOpen())
                    openConnection(database);
                write(database);
                outcome.stored = true;
            } catch (const StorageError &error) {
                outcome.failure = error.message();
                outcome.code = error.code();
            } catch (const std::exception &error) {
                outcome.failure = QString::fromUtf8(error.what());
            }
            if (outcome.stored || !StorageError::isBusyCode(outcome.code) || m_stop
                || std::chrono::steady_clock::now() - start >= budget)
                return outcome;
            // A lock answered at once (not waited for): the slice passes
            // before the next try.
            const auto slice = std::chrono::milliseconds(std::min(kLockSliceMs, m_settings.busyTimeoutMs));
            const auto spent = std::chrono::steady_clock::now() - tried;
            if (spent < slice)
                std::this_thread::sleep_for(slice - spent);
        }
    }

    void openConnection(Database &database)
    {
        DatabaseOptions options;
        options.busyTimeoutMs = std::min(kLockSliceMs, m_settings.busyTimeoutMs);
        if (m_settings.open)
            m_settings.open(database, m_file, options);
        else
            database.open(m_file, options);
    }

    // Every entry of the batch, in order, in one transaction. The batch is
    // not touched by the other threads while it is written.
    void write(Database &database)
    {
        Transaction transaction(database);
        TableAppenders tables(database);
        for (const Entry &entry : m_batch) {
            switch (entry.kind) {
            case Entry::Kind::Row:
                tables.append(entry.row);
                break;
            case Entry::Kind::Clear:
                deleteRows(database, entry.row.k);
                break;
            case Entry::Kind::Remove:
                DeviceTable(database).removeWithin(entry.numero);
                break;
            }
        }
        if (m_settings.beforeCommit)
            m_settings.beforeCommit(static_cast<int>(m_batch.size()));
        transaction.commit();
    }

    // After a commit (mutex held).
    void committed()
    {
        for (const Entry &entry : m_batch) {
            if (entry.kind == Entry::Kind::Row)
                --m_rowsPending;
            else if (entry.kind == Entry::Kind::Remove)
                reportRemoval(entry, QString());
        }
        m_batch.clear();
        m_failing = false;
        stored();
        m_idle.notify_all();
    }

    // The end of a waiting spell once every entry that was waiting when
    // storing worked again is done (mutex held).
    void stored()
    {
        if (!m_waiting)
            return;
        if (m_recoveryTarget == 0)
            m_recoveryTarget = m_lastId;
        if (oldestPending() <= m_recoveryTarget)
            return;
        m_waiting = false;
        m_recoveryTarget = 0;
        m_causes.clear();
        qInfo().noquote() << QStringLiteral("Eventos pendentes gravados.");
        report({StoreState::Kind::Stored, QString(), 0});
    }

    // After a failed attempt (mutex held): the batch goes back to the front
    // of the queue, deletions in it are refused, and the operator is told
    // once per cause while rows wait.
    void failed(const Outcome &outcome)
    {
        ++m_failedAttempts;
        m_failing = true;
        m_failure = outcome.failure;
        m_failureCode = outcome.code;
        for (auto it = m_batch.begin(); it != m_batch.end();) {
            if (it->kind == Entry::Kind::Remove) {
                reportRemoval(*it, databaseErrorText(StorageError(outcome.failure, outcome.code)));
                it = m_batch.erase(it);
            } else {
                ++it;
            }
        }
        m_queue.splice(m_queue.begin(), m_batch);
        reindex();
        m_idle.notify_all();
        m_waiting = true;
        m_recoveryTarget = 0;
        const QString cause = databaseFailureCause(StorageError(outcome.failure, outcome.code));
        if (m_causes.contains(cause))
            return;
        m_causes.insert(cause);
        qWarning().noquote() << QStringLiteral("Eventos aguardam gravação (%1 na fila): %2").arg(m_rowsPending).arg(outcome.failure);
        report({StoreState::Kind::Waiting, cause, m_rowsPending});
    }

    // Hands a state change to the listener's thread (mutex held).
    void report(const StoreState &state)
    {
        if (!m_context || !m_listener)
            return;
        QMetaObject::invokeMethod(m_context, [listener = m_listener, state] { listener(state); }, Qt::QueuedConnection);
    }

    // Hands the end of a deletion to its window's thread; nothing happens
    // when the window has gone by then.
    static void reportRemoval(const Entry &entry, const QString &error)
    {
        if (!entry.done || !QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [context = entry.context, done = entry.done, error] {
                if (context)
                    done(error);
            },
            Qt::QueuedConnection);
    }

    const QString m_file;
    WriterSettings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    Queue m_queue;
    Queue m_batch; // being written
    // Per table, the queued rows that may still be dropped, oldest first:
    // those after the table's last clear or deletion, not being written.
    std::array<std::deque<Queue::iterator>, EventLog::tableCount> m_rows;
    int m_rowsPending = 0;
    std::uint64_t m_lastId = 0;
    std::atomic<bool> m_stop{false};
    int m_failedAttempts = 0;
    // The last attempt failed, and why.
    bool m_failing = false;
    QString m_failure;
    int m_failureCode = 0;
    // While rows wait: the causes already reported, and once storing works
    // again, the last entry queued by then, which must be done.
    bool m_waiting = false;
    std::uint64_t m_recoveryTarget = 0;
    QSet<QString> m_causes;
    QObject *m_context = nullptr;
    StoreListener m_listener;
    std::thread m_thread;
};

EventLog::EventLog(Database &database, Clock clock)
    : m_database(database), m_clock(clock ? std::move(clock) : Clock(&QDateTime::currentDateTime))
{
}

EventLog::~EventLog()
{
    stopBackgroundWriter();
}

void EventLog::startBackgroundWriter(WriterSettings settings)
{
    if (!m_writer)
        m_writer = std::make_unique<Writer>(m_database.fileName(), std::move(settings), m_listenerContext, m_listener);
}

bool EventLog::flush(std::chrono::milliseconds bound) const
{
    return !m_writer || m_writer->flush(bound, false);
}

QString EventLog::Unstored::text() const
{
    QStringList parts;
    if (rows > 0)
        parts << (rows == 1 ? QStringLiteral("1 evento não pôde ser gravado no banco de dados.")
                            : QStringLiteral("%1 eventos não puderam ser gravados no banco de dados.").arg(rows));
    if (clears > 0)
        parts << (clears == 1 ? QStringLiteral("1 exclusão de registros de eventos não foi feita.")
                              : QStringLiteral("%1 exclusões de registros de eventos não foram feitas.").arg(clears));
    return parts.join(QLatin1Char(' '));
}

EventLog::Unstored EventLog::stopBackgroundWriter(std::optional<std::chrono::milliseconds> wait)
{
    if (!m_writer)
        return {};
    m_writer->flush(wait.value_or(m_writer->settings().stopWait), false);
    m_writer->setListener(nullptr, {});
    const Unstored left = m_writer->finish();
    m_writer.reset();
    if (left.any())
        qWarning().noquote() << left.text();
    return left;
}

int EventLog::pendingRows() const
{
    return m_writer ? m_writer->pending() : 0;
}

bool EventLog::hasPendingRows(int k) const
{
    return m_writer && m_writer->pending(k);
}

int EventLog::failedAttempts() const
{
    return m_writer ? m_writer->failedAttempts() : 0;
}

void EventLog::setStoreListener(QObject *context, StoreListener listener)
{
    m_listenerContext = listener ? context : nullptr;
    m_listener = std::move(listener);
    if (m_writer)
        m_writer->setListener(m_listenerContext, m_listener);
}

QString EventLog::tableName(int k)
{
    if (k < 1 || k > tableCount)
        throw StorageError(QStringLiteral("Não existe tabela de eventos para o dispositivo %1.").arg(k));
    return QString::fromLatin1(kTables[static_cast<std::size_t>(k - 1)]);
}

int EventLog::tableFor(const QString &numero)
{
    for (int k = 1; k <= tableCount; ++k)
        if (numero == QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0')))
            return k;
    return 0;
}

void EventLog::GravaMov(int k, const QString &tipo, const QString &local, const QString &host,
                        quint16 porta, const QString &serie, const QString &apelido)
{
    tableName(k); // refuses a number without a table at once, in both ways of writing
    PendingRow row{k, tipo, local, host, porta, serie, apelido, m_clock()};
    if (m_writer)
        m_writer->pushRow(std::move(row));
    else
        append(m_database, row);
}

void EventLog::append(Database &database, const PendingRow &row)
{
    append(database, std::span<const PendingRow>(&row, 1));
}

void EventLog::append(Database &database, std::span<const PendingRow> rows)
{
    Transaction transaction(database);
    TableAppenders tables(database);
    for (const PendingRow &row : rows)
        tables.append(row);
    transaction.commit();
}

QString EventLog::statusText(const QString &nickname, const QString &channel, const QString &description, bool on)
{
    const QString &ending = on ? kOn : kOff;
    const QString separator = QStringLiteral(": ");
    const QString head = nickname + channel;
    if (!description.isEmpty()) {
        const QString whole = head + separator + description + ending;
        if (whole.size() <= statusSize)
            return whole;
        // Shorten the description first.
        const qsizetype room = statusSize - head.size() - separator.size() - ending.size();
        if (room > 0) {
            const QString shortened = sql::trimTrailingBlanks(sql::cut(description, static_cast<int>(room)));
            if (!shortened.isEmpty())
                return head + separator + shortened + ending;
        }
    }
    // No room for any of the description: the nickname gives way.
    const QString bare = head + ending;
    if (bare.size() <= statusSize)
        return bare;
    const qsizetype nicknameRoom = statusSize - channel.size() - ending.size();
    if (nicknameRoom >= 0)
        return sql::cut(nickname, static_cast<int>(nicknameRoom)) + channel + ending;
    return cutKeeping(bare, ending, statusSize);
}

bool EventLog::waitForWriter() const
{
    return !m_writer || m_writer->flush(windowWait, true);
}

QList<EventRow> EventLog::rows(int k) const
{
    waitForWriter();
    QStringList items;
    for (const char *column : {"Numero", "NumSerie", "Evento", "Status", "IP", "Porta", "Obs", "Apelido"})
        items << sql::rawText(QString::fromLatin1(column));
    items << QStringLiteral("\"Sequencial\"") << QStringLiteral("\"Data\"") << QStringLiteral("\"Hora\"");
    QSqlQuery query = sql::prepare(m_database, QStringLiteral("SELECT %1 FROM %2 ORDER BY \"Numero\", \"Sequencial\"")
                                                   .arg(items.join(QStringLiteral(", ")), table(k)));
    sql::exec(query);
    const QSqlRecord record = query.record();
    const auto at = [&record](const char *column) { return record.indexOf(QLatin1String(column)); };
    const int numero = at("Numero"), sequencial = at("Sequencial"), numSerie = at("NumSerie"), evento = at("Evento"),
              status = at("Status"), data = at("Data"), hora = at("Hora"), ip = at("IP"), porta = at("Porta"),
              obs = at("Obs"), apelido = at("Apelido");
    QList<EventRow> result;
    while (query.next()) {
        EventRow row;
        row.Numero = sql::readText(query.value(numero));
        row.Sequencial = sql::readInt(query.value(sequencial));
        row.NumSerie = sql::readText(query.value(numSerie));
        row.Evento = sql::readText(query.value(evento));
        row.Status = sql::readText(query.value(status));
        row.Data = QDate::fromString(sql::readText(query.value(data)), Qt::ISODate);
        row.Hora = QTime::fromString(sql::readText(query.value(hora)), Qt::ISODate);
        row.IP = sql::readText(query.value(ip));
        row.Porta = sql::readText(query.value(porta));
        row.Obs = sql::readText(query.value(obs));
        row.Apelido = sql::readText(query.value(apelido));
        result << row;
    }
    return result;
}

int EventLog::count(int k) const
{
    waitForWriter();
    return static_cast<int>(sql::scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table(k))));
}

void EventLog::clear(int k)
{
    tableName(k);
    if (m_writer) {
        m_writer->pushClear(k);
        return;
    }
    deleteRows(m_database, k);
}

void EventLog::removeDevice(const QString &numero, QObject *context, RemoveDone done)
{
    if (m_writer) {
        m_writer->pushRemove(numero, tableFor(numero), context, std::move(done));
        return;
    }
    QString error;
    try {
        DeviceTable(m_database).remove(numero);
    } catch (const StorageError &e) {
        error = databaseErrorText(e);
    }
    if (done)
        done(error);
}

} // namespace zelto
