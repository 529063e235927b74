#include "storage/eventlog.h"

#include "storage/database.h"
#include "storage/sqlutil.h"

#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <array>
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
        const qint64 sequencial = (m_last.next() ? m_last.value(0).toLongLong() : 0) + 1;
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

// What keeps rows out of the database, as the operator is told it.
QString causeOf(const QString &message, int code)
{
    switch (code & 0xff) { // the primary SQLite result code
    case 5:  // SQLITE_BUSY
    case 6:  // SQLITE_LOCKED
        return QStringLiteral("banco de dados bloqueado por outro programa");
    case 8:  // SQLITE_READONLY
        return QStringLiteral("banco de dados somente para leitura");
    case 10: // SQLITE_IOERR
        return QStringLiteral("erro de leitura ou gravação no disco");
    case 13: // SQLITE_FULL
        return QStringLiteral("disco cheio");
    case 14: // SQLITE_CANTOPEN
        return QStringLiteral("arquivo do banco de dados inacessível");
    default:
        return message;
    }
}

// Another connection holds the lock: the connection itself is sound.
bool isLockContention(int code)
{
    return (code & 0xff) == 5 || (code & 0xff) == 6;
}

} // namespace

// The background writer: one thread, one connection, rows in queue order.
// Rows leave the queue only once their transaction is committed.
class EventLog::Writer
{
public:
    Writer(const QString &file, WriterSettings settings, QObject *context, StoreListener listener)
        : m_file(file), m_settings(std::move(settings)), m_context(context), m_listener(std::move(listener))
    {
        m_settings.batchLimit = std::max(1, m_settings.batchLimit);
        m_thread = std::thread([this] { run(); });
    }

    ~Writer() { finish(); }

    // Ends the thread once its attempt in progress is over; returns the rows
    // left in the queue.
    int finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return pending();
    }

    const WriterSettings &settings() const { return m_settings; }

    void push(PendingRow row)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(row));
            ++m_queuedTotal;
        }
        m_wake.notify_all();
    }

    bool flush(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_mutex);
        return m_idle.wait_for(lock, bound, [this] { return m_queue.empty(); });
    }

    int pending() const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_queue.size());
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
    void run()
    {
        Database database;
        std::chrono::milliseconds pause = m_settings.firstPause;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                break;
            const std::size_t n = std::min(m_queue.size(), static_cast<std::size_t>(m_settings.batchLimit));
            std::vector<PendingRow> batch(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(n));
            lock.unlock();

            QString failure;
            int code = 0;
            try {
                if (!database.isOpen())
                    openConnection(database);
                EventLog::append(database, batch, m_settings.beforeCommit);
            } catch (const StorageError &error) {
                failure = error.message();
                code = error.code();
            } catch (const std::exception &error) {
                failure = QString::fromUtf8(error.what());
            }
            if (!failure.isEmpty() && !isLockContention(code))
                database.close(); // opened afresh for the next attempt

            lock.lock();
            if (failure.isEmpty()) {
                m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(n));
                m_storedTotal += n;
                pause = m_settings.firstPause;
                stored();
                if (m_queue.empty())
                    m_idle.notify_all();
                continue;
            }
            failed(failure, code);
            m_wake.wait_for(lock, pause, [this] { return m_stop; });
            pause = std::min(pause * 2, std::max(m_settings.longestPause, m_settings.firstPause));
        }
    }

    void openConnection(Database &database)
    {
        DatabaseOptions options;
        options.busyTimeoutMs = m_settings.busyTimeoutMs;
        if (m_settings.open)
            m_settings.open(database, m_file, options);
        else
            database.open(m_file, options);
    }

    // After a commit (mutex held): the end of a waiting spell once every row
    // that was waiting when storing worked again is stored.
    void stored()
    {
        if (!m_waiting)
            return;
        if (m_recoveryTarget == 0)
            m_recoveryTarget = m_queuedTotal;
        if (m_storedTotal < m_recoveryTarget)
            return;
        m_waiting = false;
        m_recoveryTarget = 0;
        m_causes.clear();
        qInfo().noquote() << QStringLiteral("Eventos pendentes gravados.");
        report({StoreState::Kind::Stored, QString(), 0});
    }

    // After a failed attempt (mutex held): told once per cause while rows wait.
    void failed(const QString &failure, int code)
    {
        ++m_failedAttempts;
        m_waiting = true;
        m_recoveryTarget = 0;
        const QString cause = causeOf(failure, code);
        if (m_causes.contains(cause))
            return;
        m_causes.insert(cause);
        qWarning().noquote() << QStringLiteral("Eventos aguardam gravação (%1 na fila): %2").arg(m_queue.size()).arg(failure);
        report({StoreState::Kind::Waiting, cause, static_cast<int>(m_queue.size())});
    }

    // Hands a state change to the listener's thread (mutex held).
    void report(const StoreState &state)
    {
        if (!m_context || !m_listener)
            return;
        QMetaObject::invokeMethod(m_context, [listener = m_listener, state] { listener(state); }, Qt::QueuedConnection);
    }

    const QString m_file;
    WriterSettings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<PendingRow> m_queue;
    bool m_stop = false;
    std::uint64_t m_queuedTotal = 0;
    std::uint64_t m_storedTotal = 0;
    int m_failedAttempts = 0;
    // While rows wait: the causes already reported, and once storing works
    // again, the count of rows queued by then that must be stored.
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
    return !m_writer || m_writer->flush(bound);
}

int EventLog::stopBackgroundWriter()
{
    if (!m_writer)
        return 0;
    m_writer->flush(m_writer->settings().stopWait);
    m_writer->setListener(nullptr, {});
    const int left = m_writer->finish();
    m_writer.reset();
    if (left > 0)
        qWarning().noquote() << QStringLiteral("%1 eventos não puderam ser gravados.").arg(left);
    return left;
}

int EventLog::pendingRows() const
{
    return m_writer ? m_writer->pending() : 0;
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
        m_writer->push(std::move(row));
    else
        append(m_database, row);
}

void EventLog::append(Database &database, const PendingRow &row)
{
    append(database, std::span<const PendingRow>(&row, 1));
}

void EventLog::append(Database &database, std::span<const PendingRow> rows,
                      const std::function<void(int rows)> &beforeCommit)
{
    Transaction transaction(database);
    std::map<int, TableAppender> tables;
    for (const PendingRow &row : rows) {
        auto at = tables.find(row.k);
        if (at == tables.end())
            at = tables.try_emplace(row.k, database, row.k).first;
        at->second.append(row);
    }
    if (beforeCommit)
        beforeCommit(static_cast<int>(rows.size()));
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

QList<EventRow> EventLog::rows(int k) const
{
    flush();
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
    flush();
    return static_cast<int>(sql::scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table(k))));
}

void EventLog::clear(int k)
{
    flush();
    QSqlQuery query = sql::prepare(m_database, QStringLiteral("DELETE FROM %1").arg(table(k)));
    sql::exec(query);
}

} // namespace zelto
