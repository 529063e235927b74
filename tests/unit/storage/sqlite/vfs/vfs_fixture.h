#pragma once

// What the tests of the names beside the database share: a file's bytes, a
// committed row, the refusal a step throws and a checked opening.

#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/transaction.h"

#include <QFile>
#include <QSqlQuery>

#include <functional>
#include <optional>

namespace zelto::test {

inline QByteArray bytesOf(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One row of device 01's event log, committed on its own.
inline void insertRow(Database &db, int sequencial)
{
    Transaction t(db);
    QSqlQuery(db.connection())
        .exec(QStringLiteral("INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('01', %1)").arg(sequencial));
    t.commit();
}

// What `step` throws, if anything.
inline std::optional<StorageError> refusalOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const StorageError &error) {
        return error;
    }
    return std::nullopt;
}

// An opening that checks the whole file before it is used.
inline DatabaseOptions checked()
{
    DatabaseOptions options;
    options.check = DatabaseOptions::Check::Database;
    return options;
}

} // namespace zelto::test
