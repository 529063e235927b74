#pragma once

#include <QString>

namespace zelto {
class Database;
}

namespace zelto::test {

// The event rows a program made over the twenty tables of the database at
// `databasePath`: every row made got the next Sequencial of its table,
// stored or not, so this is the sum of each table's highest. -1 when the
// database cannot be read.
qint64 rowsMade(const QString &databasePath);

// The event rows stored now in the twenty tables of `db`.
qint64 rowsStored(Database &db);

} // namespace zelto::test
