#include "storage/sqlutil.h"

#include "core/logging.h"
#include "core/showntext.h"
#include "storage/database.h"
#include "storage/dberror.h"
#include "storage/sqlitecode.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSet>
#include <QStringDecoder>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace zelto::sql {

namespace {

const char *const kFileProperty = "zeltoDatabaseFile";

// What the system says to a write of the database: the file (when it is
// there) and its folder, where SQLite makes its journal. access() answers as
// the system would to a write: a read-only mount, an immutable file and
// missing permissions all refuse it, for the superuser as well. A folder
// that is gone (removed, or its disk unmounted) refuses nothing: the file
// cannot be opened there at all; nor can a file gone from a folder that
// stays (moved or removed while open, SQLite failing to look at it).
enum class WriteAccess { Allowed, Refused, Gone };

WriteAccess writeAccess(const QString &file)
{
    const QByteArray path = QFile::encodeName(file);
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    if (::access(folder.constData(), W_OK) != 0)
        return errno == ENOENT || errno == ENOTDIR ? WriteAccess::Gone : WriteAccess::Refused;
    if (::access(path.constData(), F_OK) != 0)
        return errno == ENOENT ? WriteAccess::Gone : WriteAccess::Allowed;
    if (::access(path.constData(), W_OK) == 0)
        return WriteAccess::Allowed;
    return WriteAccess::Refused;
}

// The table a statement named that the file does not hold (another program
// dropped it): SQLite's general error, with its own words "no such table:
// [schema.]name" (SQLite's messages are not translated).
QString missingTable(const QSqlError &error)
{
    if (sqlite::primary(error.nativeErrorCode().toInt()) != sqlite::Error)
        return {};
    static const QRegularExpression pattern(QStringLiteral("^no such table: (?:[^.]+\\.)?(.+)$"));
    const QRegularExpressionMatch match = pattern.match(error.databaseText().trimmed());
    return match.hasMatch() ? match.captured(1) : QString();
}

[[noreturn]] void fail(const QSqlQuery &query)
{
    throw failure(query.lastError(), query.driver());
}

} // namespace

sqlite3 *sqliteHandle(const QSqlDatabase &db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

void setDatabaseFile(const QSqlDatabase &connection, const QString &file)
{
    if (QSqlDriver *driver = connection.driver())
        driver->setProperty(kFileProperty, file);
}

QString databaseFile(const QSqlDriver *driver)
{
    return driver ? driver->property(kFileProperty).toString() : QString();
}

int resultCode(const QSqlError &error, const QString &file)
{
    // A failure the driver reports without an SQLite code still came from
    // the driver: it counts as SQLite's general error (1), never as 0.
    const int code = error.nativeErrorCode().toInt();
    if (code == 0)
        return sqlite::Error;
    if (code == sqlite::ReadOnlyDbMoved)
        return sqlite::CantOpen;
    switch (sqlite::primary(code)) {
    case sqlite::Perm:
    case sqlite::IoErr:
    case sqlite::CantOpen:
    case sqlite::ReadOnly:
        if (file.isEmpty())
            break;
        switch (writeAccess(file)) {
        case WriteAccess::Refused:
            return sqlite::ReadOnly;
        case WriteAccess::Gone:
            return sqlite::CantOpen;
        case WriteAccess::Allowed:
            break;
        }
        break;
    default:
        break;
    }
    return code;
}

// The most of the database's own words a failure keeps: a message's worth,
// all of it shown where the operator reads it whole (the band's details
// window), ended by "…" where it goes on; a trigger's message comes from
// whatever another program put in the file.
constexpr int kKeptReasonSize = kShownTextSize;

StorageError failure(const QSqlError &error, const QString &file)
{
    const int code = resultCode(error, file);
    if (StorageError::isBusyCode(code))
        return StorageError(StorageError::busyText(), code, error.text());
    if (const QString table = missingTable(error); !table.isEmpty())
        return StorageError(missingTablesText({table}, file), sqlite::NoSuchTable, error.text());
    QString text = QStringLiteral("Erro no banco de dados: %1").arg(error.text());
    const int reported = error.nativeErrorCode().toInt();
    if (reported != 0 && reported != code) {
        text += code == sqlite::ReadOnly
                    ? QStringLiteral(" (código %1 do SQLite; o arquivo ou a pasta não aceita gravação)").arg(reported)
                    : QStringLiteral(" (código %1 do SQLite; o arquivo não está mais onde estava)").arg(reported);
    }
    StorageError raised(text, code);
    // The database's own words where the code says no more than "refused"
    // or "error": a trigger's message, the constraint that failed, a view
    // written to, a function a trigger calls that does not exist.
    if (sqlite::primary(code) == sqlite::Constraint || sqlite::primary(code) == sqlite::Error)
        raised.withReason(shownText(error.databaseText().simplified(), kKeptReasonSize, 1));
    return raised;
}

StorageError failure(const QSqlError &error, const QSqlDriver *driver)
{
    StorageError raised = failure(error, databaseFile(driver));
    if (raised.isBusy() && driver && driver->property(kOwnWriterOutlasted).toBool())
        return StorageError(raised.message(), sqlite::BusyOwnWriter, raised.detail());
    return raised;
}

QSqlQuery prepare(const Database &database, const QString &statement)
{
    const QSqlDatabase db = database.connection();
    if (!db.isOpen())
        throw StorageError(QStringLiteral("O banco de dados não está aberto."));
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(statement))
        fail(query);
    return query;
}

void exec(QSqlQuery &query, std::initializer_list<QVariant> values)
{
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        fail(query);
}

qint64 scalar(const Database &database, const QString &statement)
{
    QSqlQuery query = prepare(database, statement);
    exec(query);
    if (!query.next())
        return 0;
    return query.value(0).toLongLong();
}

QString rawText(const QString &column, int size)
{
    // No character of UTF-16 takes more than three bytes of UTF-8 (a pair
    // of surrogates takes four); Latin-1 takes one byte for each.
    return QStringLiteral("substr(CAST(%1 AS BLOB), 1, %2) AS %1").arg(quoted(column)).arg(3 * qMax(size, 0));
}

QString boundedValue(const QString &column)
{
    return QStringLiteral("CASE WHEN typeof(%1) IN ('text', 'blob') THEN substr(%1, 1, %2) ELSE %1 END AS %1")
        .arg(quoted(column))
        .arg(numberTextSize);
}

namespace {

// The bytes of a text the read's bound cut, without the start of a UTF-8
// character whose other bytes the bound left out.
QByteArray withoutCutCharacter(const QByteArray &bytes, qsizetype bound)
{
    if (bytes.size() < bound)
        return bytes;
    qsizetype lead = bytes.size();
    // At most three bytes follow a character's first byte.
    while (lead > 0 && bytes.size() - lead < 3 && (quint8(bytes.at(lead - 1)) & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return bytes;
    const quint8 first = quint8(bytes.at(lead - 1));
    const qsizetype length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return bytes.size() - (lead - 1) < length ? bytes.left(lead - 1) : bytes;
}

} // namespace

QString readText(const QVariant &value, int size)
{
    if (value.isNull())
        return QString();
    QString text;
    if (value.typeId() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = utf8(withoutCutCharacter(bytes, 3 * qsizetype(qMax(size, 0))));
        if (utf8.hasError())
            text = QString::fromLatin1(bytes.left(size));
    } else {
        text = value.toString();
    }
    return trimTrailingBlanks(cut(text, size));
}

bool readBool(const QVariant &value)
{
    if (value.isNull())
        return false;
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("t") || text == QLatin1String("y")
            || text == QLatin1String("yes") || text == QLatin1String("s") || text == QLatin1String("sim"))
            return true;
        bool numeric = false;
        const double number = text.toDouble(&numeric);
        return numeric && number != 0.0;
    }
    return value.toDouble() != 0.0;
}

namespace {

// A stored number as it is: an integer exactly, anything else as a double;
// nothing when it is not a number at all.
struct Number {
    bool integer = false;
    qint64 whole = 0;
    double real = 0.0;
};

std::optional<Number> numberOf(const QVariant &value)
{
    if (value.isNull())
        return Number{true, 0, 0.0};
    bool ok = false;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Bool:
        return Number{true, value.toLongLong(), 0.0};
    case QMetaType::ULongLong:
        if (const qint64 whole = value.toLongLong(&ok); ok)
            return Number{true, whole, 0.0};
        return Number{false, 0, value.toDouble()};
    case QMetaType::Double:
    case QMetaType::Float:
        return Number{false, 0, value.toDouble()};
    default:
        break;
    }
    const QString text = value.toString().trimmed();
    if (text.isEmpty())
        return Number{true, 0, 0.0};
    if (const qint64 whole = text.toLongLong(&ok); ok)
        return Number{true, whole, 0.0};
    // A number written as text with a decimal comma as well as a point.
    const double real = QString(text).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    if (ok)
        return Number{false, 0, real};
    return std::nullopt;
}

} // namespace

int readInt(const QVariant &value, int min, int max, const ValuePlace &place)
{
    if (const std::optional<Number> number = numberOf(value)) {
        if (number->integer && number->whole >= min && number->whole <= max)
            return int(number->whole);
        // The fraction goes; NaN fails both comparisons.
        const double whole = std::trunc(number->real);
        if (!number->integer && whole >= min && whole <= max)
            return int(whole);
    }
    badValue(place, value);
    return 0;
}

double readReal(const QVariant &value, double min, double max, const ValuePlace &place)
{
    if (const std::optional<Number> number = numberOf(value)) {
        const double real = number->integer ? double(number->whole) : number->real;
        if (real >= min && real <= max)
            return real;
    }
    badValue(place, value);
    return 0.0;
}

void warnOnce(const QLoggingCategory &log, const QString &text)
{
    // Beyond this many, nothing more is told: another program changing its
    // values all the time does not grow the memory of them.
    constexpr qsizetype kMostTold = 1000;
    static std::mutex mutex;
    static QSet<QString> told;
    {
        const std::lock_guard lock(mutex);
        if (told.size() >= kMostTold || told.contains(text))
            return;
        told.insert(text);
    }
    qCWarning(log).noquote() << text;
}

void badValue(const ValuePlace &place, const QVariant &value)
{
    // Enough of the value to recognise it; the log takes no more.
    constexpr int kShownSize = 40;
    // A text in quotes, a number as it is.
    const bool isText = value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray;
    const QString shown = value.typeId() == QMetaType::QByteArray ? QString::fromLatin1(value.toByteArray())
                                                                  : value.toString();
    const QString quote = isText ? QStringLiteral("\"") : QString();
    const QString device = place.device.isEmpty() ? QStringLiteral("dispositivo sem número")
                                                  : QStringLiteral("dispositivo %1").arg(cut(place.device, kShownSize));
    const QString text = QStringLiteral("Valor inválido no banco de dados (tabela %1, %2, coluna %3): %4 "
                                        "(lido como 0).")
                             .arg(place.table, device, place.column, quote + cut(shown, kShownSize) + quote);
    warnOnce(place.log, text);
}

QString cut(const QString &text, int size)
{
    return leftWhole(text, size);
}

QString trimTrailingBlanks(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QLatin1Char(' '))
        --end;
    return end == text.size() ? text : text.left(end);
}

QString quoted(const QString &identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

} // namespace zelto::sql
