#pragma once

#include <QSqlQuery>
#include <QString>
#include <QtGlobal>

#include <initializer_list>
#include <optional>

struct sqlite3_stmt;

namespace zelto {

class Database;

namespace eventtables {

// A statement of the rows' writing, prepared through Qt's driver as
// sql::prepare prepares it and run through SQLite's own calls: Qt's binding
// makes a text of every position it binds and a value of every column it
// reads, which cost a row more than its statements' own work. Each run
// binds the values given, in order (a text, NULL for a null one, or a whole
// number), steps the statement once and resets it; a failure throws the
// StorageError sql::exec would throw for it. The statement lives as long as
// its connection is open (it goes before the connection closes).
class SteppedStatement
{
public:
    // One value to bind: kept by reference, it must outlive the run.
    class Value
    {
    public:
        Value(const QString &text) : m_text(&text) {}
        Value(qint64 number) : m_number(number) {}

    private:
        friend class SteppedStatement;
        const QString *m_text = nullptr;
        qint64 m_number = 0;
    };

    SteppedStatement() = default;
    SteppedStatement(const Database &database, const QString &statement);

    // Runs a statement that yields no row (DELETE, INSERT).
    void exec(std::initializer_list<Value> values = {});
    // Runs a statement that yields a number: its first row's first column
    // (0 for NULL), none without a row.
    std::optional<qint64> first(std::initializer_list<Value> values = {});

private:
    int step(std::initializer_list<Value> values);
    [[noreturn]] void fail(int result);

    QSqlQuery m_query; // owns the statement, and says which connection it is of
    sqlite3_stmt *m_statement = nullptr;
};

} // namespace eventtables
} // namespace zelto
