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

// Fills device 01's event table of the database at `databasePath` with
// `rows` rows of 100 characters each (a file the start's checks take a
// while to read); the file's pages then, or -1 when it could not be done.
qint64 fillEventTable(const QString &databasePath, int rows);

} // namespace zelto::test
