/*
 * Runs a prepared SQLite statement repeatedly by calling SQLite on the handle that Qt's driver
 * holds. Both ways to run it go through step, which binds and steps; a row or the end of the rows
 * is success, and another result goes to fail, which throws. The statement is reset on either
 * path, since SQLite refuses to bind to one still in progress.
 */
#include "storage/eventlog/tables/steppedstatement.h"

#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/statements.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlResult>
#include <QVariant>

#include <sqlite3.h>

namespace zelto::eventtables {

SteppedStatement::SteppedStatement(const Database &database, const QString &statement)
    : m_query(sql::prepare(database, statement))
{
    const QVariant handle = m_query.result() ? m_query.result()->handle() : QVariant();
    // The variant stores the pointer itself, so its data is read as a pointer to a pointer. The
    // type name is checked first because another driver's handle would be misread by this cast.
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3_stmt*") == 0)
        m_statement = *static_cast<sqlite3_stmt *const *>(handle.constData());
    if (!m_statement)
        throw StorageError(QStringLiteral("O banco de dados não está aberto."));
}

void SteppedStatement::exec(std::initializer_list<Value> values)
{
    const int result = step(values);
    if (result != SQLITE_ROW && result != SQLITE_DONE)
        fail(result);
    sqlite3_reset(m_statement);
}

std::optional<qint64> SteppedStatement::first(std::initializer_list<Value> values)
{
    const int result = step(values);
    if (result != SQLITE_ROW && result != SQLITE_DONE)
        fail(result);
    // The column is copied out before the reset, after which the row can no longer be read.
    std::optional<qint64> value;
    if (result == SQLITE_ROW)
        value = sqlite3_column_int64(m_statement, 0);
    sqlite3_reset(m_statement);
    return value;
}

// Binds as Qt's driver binds a text (NULL for a null one, as it binds a
// null QString) and a whole number.
int SteppedStatement::step(std::initializer_list<Value> values)
{
    int position = 0;
    for (const Value &value : values) {
        // SQLite numbers parameters from 1. A reset keeps old bindings, so each run must give a
        // value for every parameter.
        ++position;
        int bound = SQLITE_OK;
        // A text's length is passed in bytes ("abc" gives 6), and SQLITE_STATIC has SQLite use the
        // caller's buffer without copying it.
        if (!value.m_text)
            bound = sqlite3_bind_int64(m_statement, position, value.m_number);
        else if (value.m_text->isNull())
            bound = sqlite3_bind_null(m_statement, position);
        else
            bound = sqlite3_bind_text16(m_statement, position, value.m_text->constData(),
                                        int(value.m_text->size() * qsizetype(sizeof(QChar))), SQLITE_STATIC);
        if (bound != SQLITE_OK) {
            const QSqlError error(
                QCoreApplication::translate("QSQLiteResult", "Unable to bind parameters"),
                QString::fromUtf16(static_cast<const char16_t *>(sqlite3_errmsg16(sqlite3_db_handle(m_statement)))),
                QSqlError::StatementError, QString::number(bound));
            throw sql::failure(error, m_query.driver());
        }
    }
    return sqlite3_step(m_statement);
}

// The failure of a step, as Qt's driver reports it (sql::exec's): SQLite's
// message and result (for a refusal and SQLite's general error, the one the
// statement's reset gives), the statement reset.
void SteppedStatement::fail(int result)
{
    sqlite3 *const connection = sqlite3_db_handle(m_statement);
    const auto made = [connection](int code) {
        return QSqlError(QCoreApplication::translate("QSQLiteResult", "Unable to fetch row"),
                         QString::fromUtf16(static_cast<const char16_t *>(sqlite3_errmsg16(connection))),
                         QSqlError::ConnectionError, QString::number(code));
    };
    QSqlError error;
    if (result == SQLITE_CONSTRAINT || result == SQLITE_ERROR) {
        // The reset is the argument, so it runs before the lambda reads the connection's message.
        error = made(sqlite3_reset(m_statement));
    } else {
        // Here the message is read first, while it still describes the failed step.
        error = made(result);
        sqlite3_reset(m_statement);
    }
    throw sql::failure(error, m_query.driver());
}

} // namespace zelto::eventtables
