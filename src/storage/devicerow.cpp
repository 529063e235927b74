#include "storage/devicerow.h"

#include "core/logging.h"
#include "storage/database.h"
#include "storage/eventlog.h"
#include "storage/sqlutil.h"

#include <QCoreApplication>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QTimer>
#include <functional>

namespace zelto {

namespace {

// How the system treats each column of Vek_Equi. Unused columns are read
// with the row but never written: left null on insert, untouched on update.
enum class Kind { Text, Integer, Boolean, Real, Unused };

struct Column {
    QString name;
    Kind kind;
    int size = 0; // field size of a text column
    std::function<QVariant(const DeviceRow &)> get;
    std::function<void(DeviceRow &, const QVariant &)> set;
};

Column text(const QString &name, int size, QString DeviceRow::*member)
{
    return {name, Kind::Text, size, [member, size](const DeviceRow &r) { return QVariant(sql::cut(r.*member, size)); },
            [member, size](DeviceRow &r, const QVariant &v) { r.*member = sql::readText(v, size); }};
}

// The place of a value of row `r` (its Numero, the first column, is read
// before the others), to name a bad value in the registry's log.
sql::ValuePlace placeIn(const DeviceRow &r, const QString &column)
{
    return {logRegistry(), QStringLiteral("Vek_Equi"), r.Numero, column};
}

// A count of channels: 0 … 20.
Column channelCount(const QString &name, int DeviceRow::*member)
{
    return {name, Kind::Integer, 0, [member](const DeviceRow &r) { return QVariant(r.*member); },
            [member, name](DeviceRow &r, const QVariant &v) {
                r.*member = sql::readInt(v, 0, DeviceTable::channels, placeIn(r, name));
            }};
}

Column boolean(const QString &name, bool DeviceRow::*member)
{
    return {name, Kind::Boolean, 0, [member](const DeviceRow &r) { return QVariant(r.*member ? 1 : 0); },
            [member](DeviceRow &r, const QVariant &v) { r.*member = sql::readBool(v); }};
}

Column unused(const QString &name)
{
    return {name, Kind::Unused, 0, {}, {}};
}

// Channel columns: member `m` of input or output `i`.
template <typename Config>
Column channelText(const QString &name, std::array<Config, 20> DeviceRow::*list, int i, QString Config::*m)
{
    constexpr int size = 50;
    return {name, Kind::Text, size, [=](const DeviceRow &r) { return QVariant(sql::cut((r.*list)[i].*m, size)); },
            [=](DeviceRow &r, const QVariant &v) { (r.*list)[i].*m = sql::readText(v, size); }};
}

template <typename Config>
Column channelBool(const QString &name, std::array<Config, 20> DeviceRow::*list, int i, bool Config::*m)
{
    return {name, Kind::Boolean, 0, [=](const DeviceRow &r) { return QVariant((r.*list)[i].*m ? 1 : 0); },
            [=](DeviceRow &r, const QVariant &v) { (r.*list)[i].*m = sql::readBool(v); }};
}

// An output's time: 0 … OutputConfig::maxTempo seconds.
Column channelTempo(const QString &name, std::array<OutputConfig, 20> DeviceRow::*list, int i, double OutputConfig::*m)
{
    return {name, Kind::Real, 0, [=](const DeviceRow &r) { return QVariant((r.*list)[i].*m); },
            [=](DeviceRow &r, const QVariant &v) {
                (r.*list)[i].*m = sql::readReal(v, 0.0, OutputConfig::maxTempo, placeIn(r, name));
            }};
}

QList<Column> buildLayout()
{
    QList<Column> columns{
        text(QStringLiteral("Numero"), 2, &DeviceRow::Numero),
        text(QStringLiteral("Local"), 20, &DeviceRow::Local),
        text(QStringLiteral("NumSerie"), 20, &DeviceRow::NumSerie),
        text(QStringLiteral("Modelo"), 30, &DeviceRow::Modelo),
        unused(QStringLiteral("Modelo_desc")),
        unused(QStringLiteral("NumExp_Ent8")),
        unused(QStringLiteral("NumExp_Sai4")),
        channelCount(QStringLiteral("NumEnt"), &DeviceRow::NumEnt),
        channelCount(QStringLiteral("NumSai"), &DeviceRow::NumSai),
        text(QStringLiteral("IP"), 100, &DeviceRow::IP),
        text(QStringLiteral("Porta"), 10, &DeviceRow::Porta),
        boolean(QStringLiteral("Conectar_aut"), &DeviceRow::Conectar_aut),
        text(QStringLiteral("Ordem"), 2, &DeviceRow::Ordem),
    };
    for (int i = 0; i < DeviceTable::channels; ++i) {
        const QString p = QStringLiteral("ENT%1_").arg(i + 1);
        columns << channelText(p + QLatin1String("DESC"), &DeviceRow::ent, i, &InputConfig::desc)
                << channelBool(p + QLatin1String("NANF"), &DeviceRow::ent, i, &InputConfig::nanf)
                << channelBool(p + QLatin1String("SOM"), &DeviceRow::ent, i, &InputConfig::som)
                << channelBool(p + QLatin1String("PU"), &DeviceRow::ent, i, &InputConfig::pu)
                << unused(p + QLatin1String("PU_SILENCIAR"));
    }
    for (int i = 0; i < DeviceTable::channels; ++i) {
        const QString p = QStringLiteral("SAI%1_").arg(i + 1);
        columns << channelText(p + QLatin1String("DESC"), &DeviceRow::sai, i, &OutputConfig::desc)
                << channelBool(p + QLatin1String("PULSO"), &DeviceRow::sai, i, &OutputConfig::pulso)
                << channelTempo(p + QLatin1String("TEMPO"), &DeviceRow::sai, i, &OutputConfig::tempo);
    }
    return columns;
}

const QList<Column> &layout()
{
    static const QList<Column> columns = buildLayout();
    return columns;
}

const QString kTable = QStringLiteral("\"Vek_Equi\"");

QString selectList()
{
    QStringList items;
    for (const Column &c : layout())
        items << (c.kind == Kind::Text ? sql::rawText(c.name, c.size) : sql::boundedValue(c.name));
    return items.join(QStringLiteral(", "));
}

QString orderBy(DeviceTable::Ordering ordering)
{
    switch (ordering) {
    case DeviceTable::Ordering::Local:
        return QStringLiteral("\"Local\", \"Numero\"");
    case DeviceTable::Ordering::Ordem:
        return QStringLiteral("\"Ordem\", \"Numero\"");
    case DeviceTable::Ordering::Numero:
        break;
    }
    return QStringLiteral("\"Numero\"");
}

// Set on a connection's driver while a read of the registry on it has found
// another program's lock in the current pass of the event loop: the SQLite
// code and the driver's text of that failure.
const char *const kLockSeenCode = "zeltoRegistryLockSeenCode";
const char *const kLockSeenDetail = "zeltoRegistryLockSeenDetail";

// Runs a read of the registry. On the application's own thread a read that
// finds another program's lock has waited the connection's busy timeout for
// it (300 ms on the window's connection); the reads that follow before the
// event loop runs again (the rest of the operator's step: the registration
// window's button pressed as it opens, the main window's read as the window
// closes) fail at once as busy, without trying, instead of waiting for the
// same lock again, so that one step holds the user-interface thread for one
// wait at most.
// The next pass of the event loop (the operator's next step) reads again.
// Threads without an event loop always read.
template <typename Read>
auto readOnce(const Database &database, Read read) -> decltype(read())
{
    QSqlDriver *driver = database.connection().driver();
    const QCoreApplication *app = QCoreApplication::instance();
    if (!driver || !app || driver->thread() != app->thread() || QThread::currentThread() != driver->thread())
        return read();
    if (const QVariant code = driver->property(kLockSeenCode); code.isValid())
        throw StorageError(StorageError::busyText(), code.toInt(), driver->property(kLockSeenDetail).toString());
    try {
        return read();
    } catch (const StorageError &error) {
        if (error.isBusy()) {
            driver->setProperty(kLockSeenCode, error.code());
            driver->setProperty(kLockSeenDetail, error.detail());
            QTimer::singleShot(0, driver, [driver] {
                driver->setProperty(kLockSeenCode, QVariant());
                driver->setProperty(kLockSeenDetail, QVariant());
            });
        }
        throw;
    }
}

bool numeroExists(const Database &database, const QString &numero)
{
    QSqlQuery query = sql::prepare(database,
                                   QStringLiteral("SELECT COUNT(*) FROM %1 WHERE \"Numero\" = ?").arg(kTable));
    sql::exec(query, {numero});
    return query.next() && query.value(0).toLongLong() > 0;
}

} // namespace

DeviceTable::DeviceTable(Database &database) : m_database(database) {}

QStringList DeviceTable::columnNames()
{
    QStringList names;
    for (const Column &c : layout())
        names << c.name;
    return names;
}

QList<DeviceRow> DeviceTable::rows(Ordering ordering) const
{
    return readOnce(m_database, [&] { return readRows(ordering); });
}

// The rows read: at most mostRowsRead, the devices' own numbers ("01" …
// "20") taken first, then in the table's order.
QString boundedRows()
{
    QStringList numeros;
    for (int n = 1; n <= MaxDevices; ++n)
        numeros << QStringLiteral("'%1'").arg(deviceNumberText(n));
    return QStringLiteral("SELECT \"Numero\" FROM %1 ORDER BY \"Numero\" IN (%2) DESC, \"Numero\" LIMIT %3")
        .arg(kTable, numeros.join(u','))
        .arg(DeviceTable::mostRowsRead);
}

QList<DeviceRow> DeviceTable::readRows(Ordering ordering) const
{
    QSqlQuery query = sql::prepare(m_database,
                                   QStringLiteral("SELECT %1 FROM %2 WHERE \"Numero\" IN (%3) ORDER BY %4 LIMIT %5")
                                       .arg(selectList(), kTable, boundedRows(), orderBy(ordering))
                                       .arg(mostRowsRead));
    sql::exec(query);
    // Columns are found by name once, then read by position.
    const QSqlRecord record = query.record();
    QList<int> positions;
    for (const Column &c : layout())
        positions << record.indexOf(c.name);
    QList<DeviceRow> result;
    while (query.next()) {
        DeviceRow row;
        for (qsizetype i = 0; i < layout().size(); ++i)
            if (layout()[i].set)
                layout()[i].set(row, query.value(positions[i]));
        result << row;
    }
    if (query.lastError().isValid())
        throw sql::failure(query.lastError(), m_database.connection().driver());
    if (result.size() == mostRowsRead
        && sql::scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(kTable)) > mostRowsRead)
        sql::warnOnce(logRegistry(),
                      QStringLiteral("A tabela Vek_Equi tem mais de %1 linhas, que outro programa gravou; só %1 "
                                     "são lidas.")
                          .arg(mostRowsRead));
    return result;
}

int DeviceTable::count() const
{
    return readOnce(m_database, [this] {
        return static_cast<int>(sql::scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(kTable)));
    });
}

std::optional<DeviceRow> DeviceTable::findByLocal(const QString &local) const
{
    for (const DeviceRow &row : rows(Ordering::Local))
        if (row.Local == local)
            return row;
    return std::nullopt;
}

std::optional<DeviceRow> DeviceTable::findByNumero(const QString &numero) const
{
    for (const DeviceRow &row : rows(Ordering::Numero))
        if (row.Numero == numero)
            return row;
    return std::nullopt;
}

void DeviceTable::save(const DeviceRow &row)
{
    const QString numero = sql::cut(row.Numero, 2);
    const QString local = sql::cut(row.Local, 20);
    if (numero.trimmed().isEmpty())
        throw StorageError(QStringLiteral("O número do dispositivo é obrigatório."));
    if (local.trimmed().isEmpty())
        throw StorageError(QStringLiteral("O apelido do dispositivo é obrigatório."));

    Transaction transaction(m_database);

    const QString shownNumero = sql::trimTrailingBlanks(numero);
    const QString shownLocal = sql::trimTrailingBlanks(local);
    for (const DeviceRow &other : rows(Ordering::Numero))
        if (other.Local == shownLocal && other.Numero != shownNumero)
            throw StorageError(QStringLiteral("Dispositivo já cadastrado!"));

    QStringList names;
    QVariantList values;
    for (const Column &c : layout()) {
        if (c.kind == Kind::Unused || c.name == QLatin1String("Numero"))
            continue;
        names << sql::quoted(c.name);
        values << c.get(row);
    }

    QString statement;
    if (numeroExists(m_database, numero)) {
        QStringList assignments;
        for (const QString &name : names)
            assignments << name + QLatin1String(" = ?");
        statement =
            QStringLiteral("UPDATE %1 SET %2 WHERE \"Numero\" = ?").arg(kTable, assignments.join(QStringLiteral(", ")));
        values << numero;
    } else {
        names.prepend(QStringLiteral("\"Numero\""));
        values.prepend(numero);
        QStringList marks;
        for (qsizetype i = 0; i < names.size(); ++i)
            marks << QStringLiteral("?");
        statement = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                        .arg(kTable, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    }
    QSqlQuery query = sql::prepare(m_database, statement);
    for (const QVariant &value : values)
        query.addBindValue(value);
    sql::exec(query);
    transaction.commit();
}

bool DeviceTable::remove(const QString &numero)
{
    Transaction transaction(m_database);
    const bool removed = removeWithin(numero);
    transaction.commit();
    return removed;
}

bool DeviceTable::removeWithin(const QString &numero)
{
    if (!numeroExists(m_database, numero))
        return false;
    // The event rows go first, the registry row last.
    if (const int k = EventLog::tableFor(numero)) {
        QSqlQuery rows = sql::prepare(m_database,
                                      QStringLiteral("DELETE FROM %1").arg(sql::quoted(EventLog::tableName(k))));
        sql::exec(rows);
    }
    QSqlQuery device = sql::prepare(m_database, QStringLiteral("DELETE FROM %1 WHERE \"Numero\" = ?").arg(kTable));
    sql::exec(device, {numero});
    return true;
}

QString DeviceTable::nextFreeNumero() const
{
    const QSet<QString> used = readOnce(m_database, [this] {
        QSqlQuery query = sql::prepare(
            m_database, QStringLiteral("SELECT %1 FROM %2").arg(sql::rawText(QStringLiteral("Numero"), 2), kTable));
        sql::exec(query);
        QSet<QString> numbers;
        while (query.next())
            numbers.insert(sql::readText(query.value(0), 2));
        return numbers;
    });
    for (int n = 1; n <= MaxDevices; ++n) {
        const QString candidate = deviceNumberText(n);
        if (!used.contains(candidate))
            return candidate;
    }
    return QString();
}

} // namespace zelto
