#pragma once

// Statements on a Database's connection, their failures thrown as
// StorageError.

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <initializer_list>

namespace zelto {
class Database;
} // namespace zelto

namespace zelto::sql {

// Prepares a statement on the database's connection; throws StorageError.
QSqlQuery prepare(const Database &database, const QString &statement);
// Binds the values in order and executes; throws StorageError.
void exec(QSqlQuery &query, std::initializer_list<QVariant> values = {});
// Runs a statement that yields one number (COUNT, MAX); null reads as 0.
qint64 scalar(const Database &database, const QString &statement);

} // namespace zelto::sql
