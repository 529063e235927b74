#pragma once

// Counts how often the statements of a connection meet another connection's
// lock. The connection's busy handler is replaced by one that counts each
// lock met and gives up at once, so that nothing waits: a statement that
// would have waited the connection's busy timeout counts one. One made to
// fail at once (Database::failLocksAtOnce) would not have waited: it fails
// uncounted.
//
// The handler is set through SQLite's own library, the one Qt's SQLite
// driver has loaded already (it is looked up there, not linked).

#include "storage/sqlite/database.h"

#include <QSqlDriver>
#include <QVariant>
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace zelto::test {

class LockWaits
{
public:
    explicit LockWaits(const Database &database) : m_database(database)
    {
        const QVariant handle = database.connection().driver()->handle();
        if (qstrcmp(handle.typeName(), "sqlite3*") == 0)
            m_connection = *static_cast<void *const *>(handle.constData());
        void *library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (library)
            m_setHandler = reinterpret_cast<SetHandler>(dlsym(library, "sqlite3_busy_handler"));
        EXPECT_TRUE(m_connection && m_setHandler) << "the SQLite connection behind the driver";
        if (m_connection && m_setHandler)
            m_setHandler(m_connection, &LockWaits::met, this);
    }
    // The connection is left without a busy handler: a lock fails its
    // statements at once. Keep the counter while the connection is open.
    ~LockWaits()
    {
        if (m_connection && m_setHandler)
            m_setHandler(m_connection, nullptr, nullptr);
    }
    LockWaits(const LockWaits &) = delete;
    LockWaits &operator=(const LockWaits &) = delete;

    int count() const { return m_count; }

private:
    static int met(void *self, int tries)
    {
        auto *waits = static_cast<LockWaits *>(self);
        if (tries == 0 && !waits->m_database.failsLocksAtOnce())
            ++waits->m_count;
        return 0; // give up: the statement fails as busy
    }

    using SetHandler = int (*)(void *, int (*)(void *, int), void *);
    const Database &m_database;
    void *m_connection = nullptr;
    SetHandler m_setHandler = nullptr;
    int m_count = 0;
};

} // namespace zelto::test
