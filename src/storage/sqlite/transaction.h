#pragma once

// The transactions on a connection (Database): those that commit, and the
// tries that are always rolled back and never reach the disk.

#include <QSqlDatabase>

#include <functional>
#include <memory>

namespace zelto {

class Database;
class OwnWriterLock;
class StorageError;

// One transaction on a Database for the lifetime of the object: commit()
// makes the changes permanent, leaving the scope without it rolls them back.
// A commit whose changes are not in the file at the connection's name once
// it has returned (another program cut or replaced the file meanwhile)
// throws the failure of the whole file: nothing of it counts as stored.
// Transactions do not nest.
class Transaction
{
public:
    explicit Transaction(Database &database);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // Asked, once every busy wait of the connection, while the readers that
    // a COMMIT met are waited for with nothing held (`busy`, the failure the
    // commit throws): true waits on.
    using CommitWait = std::function<bool(const StorageError &busy)>;

    // Throws StorageError when the commit fails, or when the connection's
    // journal is in memory (TriesInMemory): nothing is committed then.
    // A transaction that holds the write lock meets at its COMMIT only the
    // readers of the file, whose reads end by themselves. SQLite keeps new
    // readers out from then on (its PENDING lock), until the transaction
    // ends: for at most the connection's busy wait. A reader that holds on
    // past it is waited for with the transaction let go (rolled back),
    // every lock of the file given up, while `wait` says so and another
    // program's reader is seen; the commit then throws the busy failure,
    // and the transaction is tried anew. Without `wait` it throws at once.
    void commit(const CommitWait &wait = {});

private:
    void ended();
    void letReadersEnd(const StorageError &busy, const CommitWait &wait);

    Database &m_database;
    QSqlDatabase m_connection;
    std::shared_ptr<OwnWriterLock> m_announceTo;
    bool m_active = false;
    // The connection's rows changed when it began (SQLite's count, which
    // wraps past 2^31: only compared for a change, never subtracted).
    int m_changesAtBegin = 0;
};

// For its lifetime, the transactions on a connection are tries that are
// always rolled back and never reach the disk: the connection keeps its
// journal in memory and never writes a changed page to the file before the
// transaction's end (SQLite's cache never spilled), so a try syncs nothing,
// and a crash or power cut during one leaves the file as the last commit
// left it. No transaction commits meanwhile (Transaction::commit throws).
// Made outside any transaction; the durable journal comes back when it
// goes, and should the connection refuse it, no transaction commits on it
// until it is opened again. Without the memory journal (the connection
// refused it) the tries are written as commits are, each rolled back with
// a sync.
class TriesInMemory
{
public:
    explicit TriesInMemory(Database &database);
    ~TriesInMemory();
    TriesInMemory(const TriesInMemory &) = delete;
    TriesInMemory &operator=(const TriesInMemory &) = delete;

private:
    Database &m_database;
};

} // namespace zelto
