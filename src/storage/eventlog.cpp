#include "storage/eventlog.h"

#include "storage/database.h"
#include "storage/sqlutil.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <array>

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

EventLog::EventLog(Database &database, Clock clock)
    : m_database(database), m_clock(clock ? std::move(clock) : Clock(&QDateTime::currentDateTime))
{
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
    const QString name = table(k);
    const QString numero = QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0'));
    const QDateTime now = m_clock();

    Transaction transaction(m_database);

    const qint64 n = sql::scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(name));
    if (n >= maxRows) {
        QSqlQuery trim = sql::prepare(
            m_database,
            QStringLiteral("DELETE FROM %1 WHERE rowid IN (SELECT rowid FROM %1 ORDER BY \"Numero\", \"Sequencial\" LIMIT ?)")
                .arg(name));
        sql::exec(trim, {n - (maxRows - 1)});
    }
    QSqlQuery last = sql::prepare(m_database, QStringLiteral("SELECT MAX(\"Sequencial\") FROM %1 WHERE \"Numero\" = ?").arg(name));
    sql::exec(last, {numero});
    const qint64 sequencial = (last.next() ? last.value(0).toLongLong() : 0) + 1;

    QSqlQuery append = sql::prepare(
        m_database,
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
    return static_cast<int>(sql::scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table(k))));
}

void EventLog::clear(int k)
{
    QSqlQuery query = sql::prepare(m_database, QStringLiteral("DELETE FROM %1").arg(table(k)));
    sql::exec(query);
}

} // namespace zelto
