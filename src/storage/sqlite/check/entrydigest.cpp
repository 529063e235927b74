/*
 * Gives SQLite an aggregate function that folds rows into one 64-bit number. Registration hands
 * SQLite two callbacks: the step hashes one row's values, chained left to right, and adds the
 * result to a sum SQLite keeps for each aggregation, and the final call returns that sum.
 */
#include "storage/sqlite/check/entrydigest.h"

#include "storage/sqlite/failure/storageerror.h"

#include <QString>
#include <QtGlobal>

#include <sqlite3.h>

#include <bit>
#include <cmath>

namespace zelto::entrydigest {

namespace {

quint64 mixed(quint64 x)
{
    // splitmix64's finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// `tag` keeps equal bytes of different types apart: text 'a' and blob x'61' differ. With `size` 0
// the pointer is never read, so it may be null.
quint64 bytesHash(quint64 tag, const void *bytes, int size)
{
    quint64 h = 0xcbf29ce484222325ULL ^ tag; // FNV-1a
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (int i = 0; i < size; ++i)
        h = (h ^ p[i]) * 0x100000001b3ULL;
    return mixed(h);
}

quint64 valueHash(sqlite3_value *value)
{
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        return mixed(quint64(sqlite3_value_int64(value)) ^ 0x1);
    case SQLITE_FLOAT: {
        const double real = sqlite3_value_double(value);
        // 3.0 takes the integer path and hashes as 3, while 2.5 hashes by its bits. The bound
        // stays below 2^63, so the cast cannot overflow; infinities and NaN fail it.
        if (std::trunc(real) == real && std::fabs(real) < 9.2e18)
            return mixed(quint64(qint64(real)) ^ 0x1);
        return mixed(std::bit_cast<quint64>(real) ^ 0x2);
    }
    case SQLITE_TEXT:
        return bytesHash(3, sqlite3_value_text(value), sqlite3_value_bytes(value));
    case SQLITE_BLOB:
        return bytesHash(4, sqlite3_value_blob(value), sqlite3_value_bytes(value));
    default:
        // NULL lands here, so all NULLs hash alike.
        return mixed(0x5);
    }
}

void digestStep(sqlite3_context *context, int count, sqlite3_value **values)
{
    // SQLite zeroes this memory on the group's first step and returns the same block afterwards.
    auto *sum = static_cast<quint64 *>(sqlite3_aggregate_context(context, sizeof(quint64)));
    if (!sum)
        return;
    // Chaining makes (1, 2) and (2, 1) differ. Adding entries, rather than XORing them, keeps a
    // duplicated pair from cancelling out.
    quint64 entry = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < count; ++i)
        entry = mixed(entry ^ valueHash(values[i]));
    *sum += entry;
}

void digestFinal(sqlite3_context *context)
{
    // Size 0 allocates nothing: with no row stepped the pointer is null and the digest is 0.
    const auto *sum = static_cast<const quint64 *>(sqlite3_aggregate_context(context, 0));
    sqlite3_result_int64(context, sum ? qint64(*sum) : 0);
}

} // namespace

void registerOn(sqlite3 *handle)
{
    // -1 accepts any number of arguments, so one registration serves indexes of any width.
    if (sqlite3_create_function_v2(handle, kFunction, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr,
                                   &digestStep, &digestFinal, nullptr)
        != SQLITE_OK)
        throw StorageError(QStringLiteral("Não foi possível verificar o banco de dados."), sqlite3_errcode(handle),
                           QString::fromUtf8(sqlite3_errmsg(handle)));
}

} // namespace zelto::entrydigest
