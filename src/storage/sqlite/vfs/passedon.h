#pragma once

// The calls of an SQLite file that the program's file systems over another
// (the journal layer, the timed one, the probe's recording one) pass on to
// the file below as they are, for a file whose file below is `Below(file)`:
// a call of a version the file below does not answer is answered as SQLite
// answers it for a file of that version (no shared memory, no page mapped).
// methods() makes a file's table of calls of them and the file system's
// own.

#include <sqlite3.h>

namespace zelto::passedon {

template <sqlite3_file *(*Below)(sqlite3_file *)>
struct Calls {
    static int checkReservedLock(sqlite3_file *file, int *reserved)
    {
        return Below(file)->pMethods->xCheckReservedLock(Below(file), reserved);
    }

    static int sectorSize(sqlite3_file *file) { return Below(file)->pMethods->xSectorSize(Below(file)); }

    static int deviceCharacteristics(sqlite3_file *file)
    {
        return Below(file)->pMethods->xDeviceCharacteristics(Below(file));
    }

    static int shmMap(sqlite3_file *file, int region, int size, int extend, void volatile **memory)
    {
        const sqlite3_io_methods *m = Below(file)->pMethods;
        return m->iVersion >= 2 ? m->xShmMap(Below(file), region, size, extend, memory) : SQLITE_IOERR_SHMMAP;
    }

    static int shmLock(sqlite3_file *file, int offset, int n, int flags)
    {
        const sqlite3_io_methods *m = Below(file)->pMethods;
        return m->iVersion >= 2 ? m->xShmLock(Below(file), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
    }

    static void shmBarrier(sqlite3_file *file)
    {
        const sqlite3_io_methods *m = Below(file)->pMethods;
        if (m->iVersion >= 2)
            m->xShmBarrier(Below(file));
    }

    static int shmUnmap(sqlite3_file *file, int deleteFlag)
    {
        const sqlite3_io_methods *m = Below(file)->pMethods;
        return m->iVersion >= 2 ? m->xShmUnmap(Below(file), deleteFlag) : SQLITE_OK;
    }

    static int fetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **pages)
    {
        const sqlite3_io_methods *m = Below(file)->pMethods;
        if (m->iVersion >= 3)
            return m->xFetch(Below(file), offset, amount, pages);
        *pages = nullptr;
        return SQLITE_OK;
    }

    static int unfetch(sqlite3_file *file, sqlite3_int64 offset, void *pages)
    {
        const sqlite3_io_methods *m = Below(file)->pMethods;
        return m->iVersion >= 3 ? m->xUnfetch(Below(file), offset, pages) : SQLITE_OK;
    }

    // A file's table of calls (version 3): those given (the file system's
    // own), and the rest passed on.
    using Methods = sqlite3_io_methods;
    static constexpr Methods methods(decltype(Methods::xClose) close, decltype(Methods::xRead) read,
                                     decltype(Methods::xWrite) write, decltype(Methods::xTruncate) truncate,
                                     decltype(Methods::xSync) sync, decltype(Methods::xFileSize) fileSize,
                                     decltype(Methods::xLock) lock, decltype(Methods::xUnlock) unlock,
                                     decltype(Methods::xFileControl) fileControl)
    {
        return {3,
                close,
                read,
                write,
                truncate,
                sync,
                fileSize,
                lock,
                unlock,
                &checkReservedLock,
                fileControl,
                &sectorSize,
                &deviceCharacteristics,
                &shmMap,
                &shmLock,
                &shmBarrier,
                &shmUnmap,
                &fetch,
                &unfetch};
    }
};

} // namespace zelto::passedon
