#include "storedrows.h"

#include "nosyncvfs.h"

#include <sqlite3.h>

#include <algorithm>

#include <charconv>
#include <climits>
#include <sstream>
#include <string_view>

namespace zelto::powercut {

namespace {

constexpr int kEventTables = 20;

// Runs `sql`, giving each row to `row`; the error's text, empty when none.
template <class Row>
std::string eachRow(sqlite3 *db, const std::string &sql, Row row)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return sqlite3_errmsg(db);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        row(statement);
    std::string error = rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    return error;
}

std::string text(sqlite3_stmt *statement, int column)
{
    const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return t ? t : "";
}

// What the marks say had returned before the cut.
struct Promises {
    int committedRows = 0; // rows "linha 0" … "linha committedRows-1"
    std::set<std::string> committedDevices;
    std::map<int, int> clearedBefore; // table: the rows before this one may be gone
    GoneRows gone;                    // the rows its bound took, by table
};

// Whether `row` of table k is among the rows its bound took.
bool taken(const GoneRows &gone, int k, int row)
{
    const auto table = gone.find(k);
    if (table == gone.end())
        return false;
    return std::any_of(table->second.begin(), table->second.end(),
                       [row](const std::pair<int, int> &run) { return run.first <= row && row <= run.second; });
}

// "gone K A B": table K, rows A to B.
bool readGone(const std::string &mark, GoneRows &gone)
{
    if (mark.rfind("gone ", 0) != 0)
        return false;
    int k = 0;
    int first = 0;
    int last = 0;
    std::istringstream(mark.substr(5)) >> k >> first >> last;
    gone[k].emplace_back(first, last);
    return true;
}

// The promises the marks made, in order: a later "rows N" replaces an earlier one.
Promises promisesOf(const std::vector<std::string> &marks)
{
    Promises p;
    for (const std::string &mark : marks) {
        if (mark.rfind("rows ", 0) == 0) {
            p.committedRows = std::stoi(mark.substr(5));
        } else if (mark.rfind("device ", 0) == 0) {
            p.committedDevices.insert(mark.substr(7));
        } else if (mark.rfind("clearing ", 0) == 0) {
            const std::size_t space = mark.find(' ', 9);
            p.clearedBefore[std::stoi(mark.substr(9, space - 9))] = std::stoi(mark.substr(space + 1));
        } else {
            readGone(mark, p.gone);
        }
    }
    return p;
}

// The rows "linha I" a table holds, oldest and newest, and whether it holds
// others (the trimmed table's first rows).
struct HeldRows {
    int oldest = INT_MAX;
    int newest = -1;
    bool others = false;
};

std::map<int, HeldRows> heldRows(const StoredRows &stored)
{
    std::map<int, HeldRows> held;
    for (const StoredRows::Row &row : stored.rows) {
        HeldRows &table = held[row.table];
        if (const std::optional<int> i = workload::rowOfStatus(row.status)) {
            table.oldest = std::min(table.oldest, *i);
            table.newest = std::max(table.newest, *i);
        } else {
            table.others = true;
        }
    }
    return held;
}

// Whether committed row `row` of table k may be gone from `held` (its
// table's rows in the rebuilt folder) without a cut taking it: cleared, or
// taken by the table's bound (trimmed, or let go by the writer's queue)
// by the promise, or trimmed by a later commit that the folder holds
// (a row after the promise is there, and every row it keeps is newer).
bool mayBeGone(const Promises &promises, int k, int row, const HeldRows &held)
{
    const auto before = [row](const std::map<int, int> &rows, int table) {
        const auto it = rows.find(table);
        return it != rows.end() && row < it->second;
    };
    if (before(promises.clearedBefore, k) || taken(promises.gone, k, row))
        return true;
    return !held.others && held.oldest > row && held.newest >= promises.committedRows;
}

// Whether every row of table k between the rows of Status `older` and
// `newer` ("linha A" and "linha B") is one the bound took.
bool takenBetween(const GoneRows &gone, int k, const std::string &older, const std::string &newer)
{
    const std::optional<int> a = workload::rowOfStatus(older);
    const std::optional<int> b = workload::rowOfStatus(newer);
    if (!a || !b || *a >= *b)
        return false;
    for (int row = *a + 1; row < *b; ++row)
        if (workload::tableOfRow(row) == k && !taken(gone, k, row))
            return false;
    return true;
}

} // namespace

namespace workload {

std::optional<int> rowOfStatus(const std::string &status)
{
    constexpr std::string_view prefix = "linha ";
    if (status.rfind(prefix, 0) != 0)
        return std::nullopt;
    int row = 0;
    const char *const end = status.data() + status.size();
    const auto [at, error] = std::from_chars(status.data() + prefix.size(), end, row);
    if (error != std::errc() || at != end || row < 0)
        return std::nullopt;
    return row;
}

} // namespace workload

StoredRows readStoredRows(const std::string &databaseFile)
{
    StoredRows stored;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(databaseFile.c_str(), &db, SQLITE_OPEN_READWRITE, noSyncVfsName()) != SQLITE_OK) {
        stored.integrity = "cannot open: " + std::string(db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return stored;
    }
    std::string verdict;
    std::string error = eachRow(db, "PRAGMA integrity_check", [&](sqlite3_stmt *s) {
        if (verdict.empty())
            verdict = text(s, 0);
    });
    stored.integrity = error.empty() ? verdict : error;
    for (int k = 1; error.empty() && k <= kEventTables; ++k)
        error = eachRow(db, "SELECT Status, Sequencial FROM Vek_EquiMov" + std::to_string(k) + " ORDER BY Sequencial",
                        [&](sqlite3_stmt *s) {
                            const int number = sqlite3_column_int(s, 1);
                            stored.numbers[k].push_back(number);
                            stored.statuses[k].push_back(text(s, 0));
                            stored.rows.push_back({stored.statuses[k].back(), k, number});
                        });
    // In order of Status, the first read of each kept (a stable sort keeps
    // the order of rows with the same Status).
    std::stable_sort(stored.rows.begin(), stored.rows.end(),
                     [](const StoredRows::Row &a, const StoredRows::Row &b) { return a.status < b.status; });
    const auto firsts = std::unique(
        stored.rows.begin(), stored.rows.end(),
        [](const StoredRows::Row &a, const StoredRows::Row &b) { return a.status == b.status; });
    stored.duplicates = int(stored.rows.end() - firsts);
    stored.rows.erase(firsts, stored.rows.end());
    if (error.empty())
        error = eachRow(db, "SELECT Numero FROM Vek_Equi", [&](sqlite3_stmt *s) { stored.devices.insert(text(s, 0)); });
    if (!error.empty() && stored.intact())
        stored.integrity = error;
    sqlite3_close(db);
    return stored;
}

const StoredRows::Row *StoredRows::rowOf(const std::string &status) const
{
    const auto at = std::lower_bound(rows.begin(), rows.end(), status,
                                     [](const Row &row, const std::string &wanted) { return row.status < wanted; });
    return at != rows.end() && at->status == status ? &*at : nullptr;
}

GoneRows goneRowsOf(const std::vector<std::string> &marks)
{
    GoneRows gone;
    for (const std::string &mark : marks)
        readGone(mark, gone);
    return gone;
}

Verdict judge(const StoredRows &after, const StoredRows &final, const std::vector<std::string> &marks,
              const GoneRows &runGone)
{
    Verdict v;
    auto first = [&v](const std::string &fault) {
        if (v.detail.empty())
            v.detail = fault;
    };
    if (!after.intact()) {
        v.corrupt = true;
        first("damaged: " + after.integrity);
        return v;
    }
    const Promises promises = promisesOf(marks);
    const std::map<int, HeldRows> held = heldRows(after);
    for (int i = 0; i < promises.committedRows; ++i) {
        const int k = workload::tableOfRow(i);
        const std::string status = "linha " + std::to_string(i);
        const StoredRows::Row *const there = after.rowOf(status);
        if (!there) {
            const auto table = held.find(k);
            if (mayBeGone(promises, k, i, table == held.end() ? HeldRows{} : table->second))
                continue;
            ++v.lostRows;
            first("committed row lost: " + status);
            continue;
        }
        const StoredRows::Row *const given = final.rowOf(status);
        if (given && (given->table != there->table || given->number != there->number)) {
            ++v.renumbered;
            first("row numbered anew: " + status);
        }
    }
    v.duplicateRows = after.duplicates;
    if (after.duplicates > 0)
        first("a row stored twice");
    // Numbered in turn from the oldest row kept (the trim takes the oldest,
    // a clear all of them), but for the numbers of the rows between two
    // that the bound took: let go unstored, they keep their numbers.
    for (const auto &[k, numbers] : after.numbers)
        for (std::size_t i = 1; i < numbers.size(); ++i)
            if (numbers[i] != numbers[i - 1] + 1
                && !(numbers[i] > numbers[i - 1]
                     && takenBetween(runGone, k, after.statuses.at(k)[i - 1], after.statuses.at(k)[i]))) {
                ++v.gaps;
                first("Sequencial of table " + std::to_string(k) + " skips or repeats a number");
                break;
            }
    for (const std::string &device : promises.committedDevices)
        if (!after.devices.count(device)) {
            ++v.lostDevices;
            first("saved device lost: " + device);
        }
    return v;
}

} // namespace zelto::powercut
