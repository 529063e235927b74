#include "storage/eventlog.h"

#include "storage/database.h"
#include "storage/sqlutil.h"

#include <QDebug>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

} // namespace

// The background writer: one thread, one connection, rows in queue order.
class EventLog::Writer
{
public:
    explicit Writer(const QString &file) : m_file(file), m_thread([this] { run(); }) {}

    ~Writer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void push(PendingRow row)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(row));
        }
        m_wake.notify_all();
    }

    void flush()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_queue.empty() && !m_busy; });
    }

    int failures() const
    {
        std::lock_guard lock(m_mutex);
        return m_failures;
    }

private:
    void run()
    {
        Database database;
        QString openError;
        try {
            database.open(m_file);
        } catch (const std::exception &error) {
            openError = QString::fromUtf8(error.what());
        }
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) {
                if (m_stop)
                    break;
                continue;
            }
            PendingRow row = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            lock.unlock();
            QString failure = openError;
            if (failure.isEmpty()) {
                try {
                    EventLog::append(database, row);
                } catch (const std::exception &error) {
                    failure = QString::fromUtf8(error.what());
                }
            }
            if (!failure.isEmpty() && !m_reported.contains(failure)) {
                m_reported.insert(failure);
                qWarning().noquote() << QStringLiteral("Falha ao gravar evento em %1: %2").arg(tableName(row.k), failure);
            }
            lock.lock();
            m_busy = false;
            if (!failure.isEmpty())
                ++m_failures;
            if (m_queue.empty())
                m_idle.notify_all();
        }
        m_idle.notify_all();
    }

    const QString m_file;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<PendingRow> m_queue;
    bool m_busy = false;
    bool m_stop = false;
    int m_failures = 0;
    QSet<QString> m_reported; // used by the writer thread only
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

void EventLog::startBackgroundWriter()
{
    if (!m_writer)
        m_writer = std::make_unique<Writer>(m_database.fileName());
}

void EventLog::flush() const
{
    if (m_writer)
        m_writer->flush();
}

void EventLog::stopBackgroundWriter()
{
    if (m_writer) {
        m_writer->flush();
        m_writer.reset();
    }
}

int EventLog::backgroundFailures() const
{
    return m_writer ? m_writer->failures() : 0;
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
    const int k = row.k;
    const QString name = table(k);
    const QString numero = QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0'));
    const QDateTime &now = row.at;
    const QString &tipo = row.tipo;
    const QString &local = row.local;
    const QString &host = row.host;
    const quint16 porta = row.porta;
    const QString &serie = row.serie;
    const QString &apelido = row.apelido;

    Transaction transaction(database);

    const qint64 n = sql::scalar(database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(name));
    if (n >= maxRows) {
        QSqlQuery trim = sql::prepare(
            database,
            QStringLiteral("DELETE FROM %1 WHERE rowid IN (SELECT rowid FROM %1 ORDER BY \"Numero\", \"Sequencial\" LIMIT ?)")
                .arg(name));
        sql::exec(trim, {n - (maxRows - 1)});
    }
    QSqlQuery last = sql::prepare(database, QStringLiteral("SELECT MAX(\"Sequencial\") FROM %1 WHERE \"Numero\" = ?").arg(name));
    sql::exec(last, {numero});
    const qint64 sequencial = (last.next() ? last.value(0).toLongLong() : 0) + 1;

    QSqlQuery append = sql::prepare(
        database,
        QStringLiteral("INSERT INTO %1 (\"Numero\", \"Sequencial\", \"Evento\", \"Status\", \"Data\", \"Hora\", "
                       "\"IP\", \"Porta\", \"NumSerie\", \"Apelido\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .arg(name));
    sql::exec(append, {
        numero,
        sequencial,
        sql::cut(tipo, kEventoSize),
        fitStatus(local),
        now.date().toString(QStringLiteral("yyyy-MM-dd")),
        now.time().toString(QStringLiteral("HH:mm:ss")),
        sql::cut(host, kIpSize),
        sql::cut(QString::number(porta), kPortaSize),
        sql::cut(serie, kNumSerieSize),
        sql::cut(apelido, kApelidoSize),
    });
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
