#include "storage/sqlutil.h"

#include "storage/database.h"
#include "storage/dberror.h"
#include "storage/sqlitecode.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QStringDecoder>

#include <cerrno>

#include <unistd.h>

namespace zelto::sql {

namespace {

const char *const kFileProperty = "zeltoDatabaseFile";

// What the system says to a write of the database: the file (when it is
// there) and its folder, where SQLite makes its journal. access() answers as
// the system would to a write: a read-only mount, an immutable file and
// missing permissions all refuse it, for the superuser as well. A folder
// that is gone (removed, or its disk unmounted) refuses nothing: the file
// cannot be opened there at all.
enum class WriteAccess { Allowed, Refused, FolderGone };

WriteAccess writeAccess(const QString &file)
{
    const QByteArray path = QFile::encodeName(file);
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    if (::access(folder.constData(), W_OK) != 0)
        return errno == ENOENT || errno == ENOTDIR ? WriteAccess::FolderGone : WriteAccess::Refused;
    if (::access(path.constData(), F_OK) != 0 || ::access(path.constData(), W_OK) == 0)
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
        case WriteAccess::FolderGone:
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
        raised.withReason(error.databaseText());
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

QString rawText(const QString &column)
{
    return QStringLiteral("CAST(%1 AS BLOB) AS %1").arg(quoted(column));
}

QString readText(const QVariant &value)
{
    if (value.isNull())
        return QString();
    QString text;
    if (value.typeId() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = utf8(bytes);
        if (utf8.hasError())
            text = QString::fromLatin1(bytes);
    } else {
        text = value.toString();
    }
    return trimTrailingBlanks(text);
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

int readInt(const QVariant &value)
{
    if (value.isNull())
        return 0;
    bool ok = false;
    const int number = value.toInt(&ok);
    if (ok)
        return number;
    return static_cast<int>(readReal(value));
}

double readReal(const QVariant &value)
{
    if (value.isNull())
        return 0.0;
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (ok)
        return number;
    // A number written as text with a decimal comma.
    return value.toString().trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble();
}

QString cut(const QString &text, int size)
{
    if (text.size() <= size)
        return text;
    qsizetype end = size;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end);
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
