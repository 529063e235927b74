#include "storage/devices/devicerow.h"

#include "core/logging.h"
#include "storage/schema/tables.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/statements.h"
#include "storage/sqlite/storedvalues.h"
#include "storage/sqlite/transaction.h"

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
                r.*member = sql::readInt(v, 0, MaxChannels, placeIn(r, name));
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
Column channelText(const QString &name, std::array<Config, MaxChannels> DeviceRow::*list, int i, QString Config::*m)
{
    constexpr int size = 50;
    return {name, Kind::Text, size, [=](const DeviceRow &r) { return QVariant(sql::cut((r.*list)[i].*m, size)); },
            [=](DeviceRow &r, const QVariant &v) { (r.*list)[i].*m = sql::readText(v, size); }};
}

template <typename Config>
Column channelBool(const QString &name, std::array<Config, MaxChannels> DeviceRow::*list, int i, bool Config::*m)
{
    return {name, Kind::Boolean, 0, [=](const DeviceRow &r) { return QVariant((r.*list)[i].*m ? 1 : 0); },
            [=](DeviceRow &r, const QVariant &v) { (r.*list)[i].*m = sql::readBool(v); }};
}

// An output's time: 0 … OutputConfig::maxTempo seconds.
Column channelTempo(const QString &name, std::array<OutputConfig, MaxChannels> DeviceRow::*list, int i,
                    double OutputConfig::*m)
{
    return {name, Kind::Real, 0, [=](const DeviceRow &r) { return QVariant((r.*list)[i].*m); },
            [=](DeviceRow &r, const QVariant &v) {
                (r.*list)[i].*m = sql::readReal(v, 0.0, OutputConfig::maxTempo, placeIn(r, name));
            }};
}

QList<Column> buildLayout()
{
    QList<Column> columns{
        text(QStringLiteral("Numero"), DeviceTable::numeroReadSize, &DeviceRow::Numero),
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
    for (int i = 0; i < MaxChannels; ++i) {
        const QString p = QStringLiteral("ENT%1_").arg(i + 1);
        columns << channelText(p + QLatin1String("DESC"), &DeviceRow::ent, i, &InputConfig::desc)
                << channelBool(p + QLatin1String("NANF"), &DeviceRow::ent, i, &InputConfig::nanf)
                << channelBool(p + QLatin1String("SOM"), &DeviceRow::ent, i, &InputConfig::som)
                << channelBool(p + QLatin1String("PU"), &DeviceRow::ent, i, &InputConfig::pu)
                << unused(p + QLatin1String("PU_SILENCIAR"));
    }
    for (int i = 0; i < MaxChannels; ++i) {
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
// wait at most. A read made to fail at once (beside the program's own
// writer, which the step then waits for) waited for nothing, and leaves
// nothing for the reads after it.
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
        if (error.isBusy() && !database.failsLocksAtOnce()) {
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

// The devices' own numbers "01" … "20", as a list of SQL texts; a Numero
// is one of them only when it is that text exactly.
QString ownNumeros()
{
    QStringList numeros;
    for (int n = 1; n <= MaxDevices; ++n)
        numeros << QStringLiteral("'%1'").arg(deviceNumberText(n));
    return numeros.join(u',');
}

// Select-list entry that says whether the row's Numero comes whole: a text
// whose bytes all fit the read's bound (sql::rawText). It names the row
// when it also reads as those bytes (namesItsRow()).
const QString kNumeroReadWhole = QStringLiteral("zelto_numero_inteiro");
QString numeroReadWhole()
{
    return QStringLiteral("(typeof(\"Numero\") = 'text' AND length(CAST(\"Numero\" AS BLOB)) <= %1) AS \"%2\"")
        .arg(3 * DeviceTable::numeroReadSize)
        .arg(kNumeroReadWhole);
}

// Whether the Numero read (`numero`, from the stored bytes `stored`) binds
// back to the stored one: a text that came whole, which the read neither
// cut to numeroReadSize characters nor stripped of trailing blanks nor took
// for text in a single-byte code page.
bool namesItsRow(const QString &numero, const QVariant &stored, const QVariant &readWhole)
{
    return readWhole.toInt() == 1 && numero.toUtf8() == stored.toByteArray();
}

// The line that a row whose Numero does not name it is left out: with the
// bytes stored (as far as the read took them), so that two rows read as the
// same text ("01 " and the bytes of "01") are told apart, each once.
QString numeroNotReadText(const QString &numero, const QByteArray &stored)
{
    constexpr qsizetype kShownBytes = 16;
    QString bytes = QString::fromLatin1(stored.left(kShownBytes).toHex(' ').toUpper());
    if (stored.size() > kShownBytes)
        bytes += QStringLiteral(" …");
    return QStringLiteral("Uma linha da tabela Vek_Equi não é lida: outro programa gravou seu número (lido \"%1\", "
                          "gravado como os bytes %2), que não é um texto de até %3 caracteres tal como gravado.")
        .arg(numero, stored.isEmpty() ? QStringLiteral("(nenhum)") : bytes)
        .arg(DeviceTable::numeroReadSize);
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

// The rows read: the devices' own numbers ("01" … "20", found through the
// key), then the others in the order of their numbers up to mostRowsRead in
// all (the key walked and left at the bound), the whole in `ordering`. No
// statement reads or sorts more than mostRowsRead rows, however many another
// program has added; the key column is named with the table, as the select
// list gives its name to the text read.
QList<DeviceRow> DeviceTable::readRows(Ordering ordering) const
{
    const QString own = ownNumeros();
    const QString select = selectList() + QStringLiteral(", ") + numeroReadWhole();
    QSqlQuery query = sql::prepare(
        m_database,
        QStringLiteral("SELECT * FROM (SELECT %1 FROM %2 WHERE \"Numero\" IN (%3) LIMIT %4) UNION ALL SELECT * "
                       "FROM (SELECT %1 FROM %2 WHERE \"Numero\" NOT IN (%3) ORDER BY %2.\"Numero\" LIMIT "
                       "%4 - (SELECT COUNT(*) FROM (SELECT 1 FROM %2 WHERE \"Numero\" IN (%3) LIMIT %4))) "
                       "ORDER BY %5")
            .arg(select, kTable, own)
            .arg(mostRowsRead)
            .arg(orderBy(ordering)));
    sql::exec(query);
    // Columns are found by name once, then read by position.
    const QSqlRecord record = query.record();
    QList<int> positions;
    for (const Column &c : layout())
        positions << record.indexOf(c.name);
    const int whole = record.indexOf(kNumeroReadWhole);
    const int numero = record.indexOf(QStringLiteral("Numero"));
    QList<DeviceRow> result;
    int read = 0;
    while (query.next()) {
        ++read;
        DeviceRow row;
        for (qsizetype i = 0; i < layout().size(); ++i)
            if (layout()[i].set)
                layout()[i].set(row, query.value(positions[i]));
        // A row its Numero cannot name would be saved or deleted as
        // another: it is left out.
        if (!namesItsRow(row.Numero, query.value(numero), query.value(whole))) {
            sql::warnOnce(logRegistry(), numeroNotReadText(row.Numero, query.value(numero).toByteArray()));
            continue;
        }
        result << row;
    }
    if (query.lastError().isValid())
        throw sql::failure(query.lastError(), m_database.connection().driver());
    if (read == mostRowsRead
        && sql::scalar(
               m_database,
               QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM %1 LIMIT %2)").arg(kTable).arg(mostRowsRead + 1))
               > mostRowsRead)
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

namespace {

// Refuses ("Dispositivo já cadastrado!") a save of device `numero` whose
// nickname another device stores: `local`, or the one `numero` stores when
// it is kept. Another device's nickname is what that device stores,
// compared with what the save leaves stored (as the table's unique index
// compares).
void requireNicknameFree(const Database &database, const QString &numero, const QString &local, bool keepLocal)
{
    QSqlQuery taken = sql::prepare(
        database,
        QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM %1 WHERE \"Numero\" IS NOT ? AND \"Local\" = %2 "
                       "LIMIT 1)")
            .arg(kTable, keepLocal ? QStringLiteral("(SELECT \"Local\" FROM %1 WHERE \"Numero\" = ?)").arg(kTable)
                                   : QStringLiteral("?")));
    sql::exec(taken, {numero, keepLocal ? QVariant(numero) : QVariant(local)});
    if (taken.next() && taken.value(0).toLongLong() > 0)
        throw StorageError(QStringLiteral("Dispositivo já cadastrado!"));
}

} // namespace

void DeviceTable::save(const DeviceRow &row)
{
    // An existing row is found by its Numero as read, whole; a new row takes
    // its number cut to the field.
    const QString local = sql::cut(row.Local, 20);
    if (sql::cut(row.Numero, 2).trimmed().isEmpty())
        throw StorageError(QStringLiteral("O número do dispositivo é obrigatório."));
    if (local.trimmed().isEmpty())
        throw StorageError(QStringLiteral("O apelido do dispositivo é obrigatório."));

    Transaction transaction(m_database);

    const bool exists = numeroExists(m_database, row.Numero);
    const QString numero = exists ? row.Numero : sql::cut(row.Numero, 2);
    // A nickname that reads as the stored one is the stored one: it stays
    // as it is, however much longer than the field another program stored
    // it, so that a device read is saved back unchanged.
    const bool keepLocal = exists && storedLocalReadsAs(numero, sql::trimTrailingBlanks(local));
    requireNicknameFree(m_database, numero, local, keepLocal);

    QStringList names;
    QVariantList values;
    for (const Column &c : layout()) {
        if (c.kind == Kind::Unused || c.name == QLatin1String("Numero")
            || (keepLocal && c.name == QLatin1String("Local")))
            continue;
        names << sql::quoted(c.name);
        values << c.get(row);
    }

    QString statement;
    if (exists) {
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

// Whether the nickname stored under `numero` reads (cut to its field, as
// rows() reads it) as `shown`.
bool DeviceTable::storedLocalReadsAs(const QString &numero, const QString &shown) const
{
    QSqlQuery query = sql::prepare(m_database, QStringLiteral("SELECT %1 FROM %2 WHERE \"Numero\" = ?")
                                                   .arg(sql::rawText(QStringLiteral("Local"), 20), kTable));
    sql::exec(query, {numero});
    return query.next() && sql::readText(query.value(0), 20) == shown;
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
    if (const int k = deviceNumberOf(numero)) {
        QSqlQuery rows = sql::prepare(m_database,
                                      QStringLiteral("DELETE FROM %1").arg(sql::quoted(schema::eventTable(k))));
        sql::exec(rows);
    }
    QSqlQuery device = sql::prepare(m_database, QStringLiteral("DELETE FROM %1 WHERE \"Numero\" = ?").arg(kTable));
    sql::exec(device, {numero});
    return true;
}

QString DeviceTable::nextFreeNumero() const
{
    // Only the rows of the devices' own numbers, through the key: another
    // program's "100" is not "10".
    const QSet<QString> used = readOnce(m_database, [this] {
        QSqlQuery query = sql::prepare(
            m_database, QStringLiteral("SELECT \"Numero\" FROM %1 WHERE \"Numero\" IN (%2)").arg(kTable, ownNumeros()));
        sql::exec(query);
        QSet<QString> numbers;
        while (query.next())
            numbers.insert(query.value(0).toString());
        if (query.lastError().isValid())
            throw sql::failure(query.lastError(), m_database.connection().driver());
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
