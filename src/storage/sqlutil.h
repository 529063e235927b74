#pragma once

// Helpers shared by the storage classes; not used outside src/storage.

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <initializer_list>

namespace zelto {
class Database;
}

namespace zelto::sql {

// Prepares a statement on the database's connection; throws StorageError.
QSqlQuery prepare(const Database &database, const QString &statement);
// Binds the values in order and executes; throws StorageError.
void exec(QSqlQuery &query, std::initializer_list<QVariant> values = {});
// Runs a statement that yields one number (COUNT, MAX); null reads as 0.
qint64 scalar(const Database &database, const QString &statement);

// Select-list entry that hands a text column over as its stored bytes, so
// that readText() can tell UTF-8 from text written in a single-byte code page.
QString rawText(const QString &column);

// A stored text: UTF-8 when the bytes are valid UTF-8, Latin-1 otherwise;
// trailing blanks dropped; null stays null.
QString readText(const QVariant &value);
bool readBool(const QVariant &value);
int readInt(const QVariant &value);
double readReal(const QVariant &value);

// The first `size` characters of `text` (a surrogate pair is never split).
QString cut(const QString &text, int size);
QString trimTrailingBlanks(const QString &text);

// Double-quoted identifier; only ever used with the fixed names of the layout.
QString quoted(const QString &identifier);

} // namespace zelto::sql
