/*
 * Builds a map from page number to that page's newest WAL frame, and turns a page number into a
 * byte offset in the WAL. The shared wal-index header sets how many frames belong to the snapshot;
 * the WAL's own header and frame headers must then agree with it. Disagreement gives no snapshot,
 * while a failed read throws. Lookups afterwards use the map alone and read no file.
 */
#include "storage/sqlite/check/walsnapshot.h"

#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/format/pageformat.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace zelto {

namespace {

// SQLite's formats (wal.c): the WAL's header, each frame's header before
// its page, and the wal-index header, two copies of it at the start of the
// -shm's first region, in the machine's byte order.
constexpr qint64 kWalHeaderBytes = 32;
constexpr qint64 kFrameHeaderBytes = 24;
constexpr int kIndexHeaderBytes = 48;
constexpr int kShmRegionBytes = 32768;
constexpr quint32 kWalIndexVersion = 3007000;
constexpr qint64 kRunBytes = qint64(1024) * 1024;

StorageError readFailure(int code)
{
    return StorageError(QStringLiteral("Não foi possível verificar o banco de dados."), code,
                        QStringLiteral("the page map's read of the WAL failed"));
}

template <class T>
T native(const unsigned char *at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void readOf(sqlite3_file *file, qint64 offset, unsigned char *into, int bytes)
{
    const int rc = file->pMethods->xRead(file, into, bytes, offset);
    // A short read counts as a failure too: each frame up to the wal-index's last must be there in
    // full.
    if (rc != SQLITE_OK)
        throw readFailure(rc);
}

} // namespace

std::optional<WalSnapshot> WalSnapshot::of(sqlite3_file *db, sqlite3_file *wal,
                                           const std::function<void()> &beforeEachRead)
{
    if (db->pMethods->iVersion < 2 || !db->pMethods->xShmMap)
        return std::nullopt;
    void volatile *region = nullptr;
    // The 0 before the last argument asks for no extension, so a region that does not exist yet
    // comes back null.
    if (db->pMethods->xShmMap(db, 0, kShmRegionBytes, 0, &region) != SQLITE_OK || !region)
        return std::nullopt;
    std::array<unsigned char, std::size_t{2} * kIndexHeaderBytes> index{};
    // Copied out first, since other processes may write this memory: the checks and the values
    // used then come from the same bytes.
    std::memcpy(index.data(), const_cast<const void *>(static_cast<const volatile void *>(region)), index.size());
    const unsigned char *header = index.data();
    if (std::memcmp(header, header + kIndexHeaderBytes, kIndexHeaderBytes) != 0 || header[12] != 1
        || native<quint32>(header) != kWalIndexVersion)
        return std::nullopt;
    const quint16 size = native<quint16>(header + 14); // 1 << 16 stored as 1 in its low bit
    WalSnapshot snapshot;
    // A stored 4096 stays 4096; a stored 1 gives 0 + 65536.
    snapshot.m_pageSize = int(size & 0xfe00) + (int(size & 1) << 16);
    const quint32 frames = native<quint32>(header + 16);
    // Returns before `wal` is looked at, so a null `wal` is accepted here.
    if (frames == 0)
        return snapshot;
    if (!wal || !wal->pMethods)
        return std::nullopt;
    std::array<unsigned char, kWalHeaderBytes> walHeader{};
    readOf(wal, 0, walHeader.data(), int(walHeader.size()));
    // (Salts: bytes 16-23 of the WAL's header, copied as they are.)
    if (int(pageformat::get4(walHeader, 8)) != snapshot.m_pageSize || std::memcmp(&walHeader[16], header + 32, 8) != 0)
        return std::nullopt;
    const qint64 frameBytes = kFrameHeaderBytes + snapshot.m_pageSize;
    // With 4096-byte pages a frame takes 4120 bytes, so a run holds 254 frames.
    const quint32 perRun = quint32(std::max<qint64>(1, kRunBytes / frameBytes));
    std::vector<unsigned char> run;
    for (quint32 first = 1; first <= frames; first += perRun) {
        const quint32 count = std::min(perRun, frames - first + 1);
        run.resize(std::size_t(count) * std::size_t(frameBytes));
        if (beforeEachRead)
            beforeEachRead();
        readOf(wal, kWalHeaderBytes + qint64(first - 1) * frameBytes, run.data(), int(run.size()));
        for (quint32 i = 0; i < count; ++i) {
            const pageformat::Bytes frame(run.data() + std::size_t(i) * std::size_t(frameBytes),
                                          std::size_t(frameBytes));
            if (std::memcmp(frame.data() + 8, &walHeader[16], 8) != 0 || pageformat::get4(frame, 0) == 0)
                return std::nullopt;
            // Frames come in ascending order, so a later one replaces an earlier: page 5 in frames
            // 2 and 7 ends at 7.
            snapshot.m_latestFrame[pageformat::get4(frame, 0)] = first + i;
            if (first + i == frames)
                snapshot.m_pageCount = pageformat::get4(frame, 4); // the commit frame's size of the database
        }
    }
    // A last frame that is no commit frame carries 0 as its size and is turned down here.
    if (snapshot.m_pageCount != native<quint32>(header + 20))
        return std::nullopt;
    return snapshot;
}

qint64 WalSnapshot::offsetOf(qint64 page) const
{
    const auto found = m_latestFrame.find(quint32(page));
    if (found == m_latestFrame.end())
        return -1;
    // Frame 3 with 4096-byte pages: 32 + 2 * 4120 + 24 = 8296.
    return kWalHeaderBytes + qint64(found->second - 1) * (kFrameHeaderBytes + m_pageSize) + kFrameHeaderBytes;
}

} // namespace zelto
