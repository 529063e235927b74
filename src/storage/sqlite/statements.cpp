#include "storage/sqlite/statements.h"

#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/sqlfailure.h"

#include <QSqlError>

namespace zelto::sql {

namespace {

[[noreturn]] void fail(const QSqlQuery &query)
{
    throw failure(query.lastError(), query.driver());
}

} // namespace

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

} // namespace zelto::sql
