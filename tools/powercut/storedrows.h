#pragma once

// What a database rebuilt after a power cut holds, read as the next opening
// reads it (a journal left hot is rolled back first), and whether it keeps
// every promise the program made before the cut: the marks of
// powercut-workload name what had returned by then ("rows N": every event
// row "linha 0" … "linha N-1"; "device NN": the registry's save of device
// NN; "clearing K N": the rows before "linha N" of table K may be gone;
// "gone K A B": the rows of table K from "linha A" to "linha B" are, taken
// by its bound).

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelto::powercut {

// How powercut-workload spreads its rows: row "linha i" goes to table
// tableOfRow(i); the trimmed table is full from the start, the cleared one
// is cleared now and then, the refusing one refuses rows of its own.
namespace workload {
constexpr int kTrimmedTable = 1;
constexpr int kClearedTable = 7;
constexpr int kRefusingTable = 20;
inline constexpr std::array<int, 4> kTables{kTrimmedTable, kClearedTable, 13, kRefusingTable};
inline int tableOfRow(int row)
{
    return kTables[std::size_t(row) % kTables.size()];
}
// The row a Status names ("linha I": I); none for any other Status.
std::optional<int> rowOfStatus(const std::string &status);
} // namespace workload

struct StoredRows {
    // "ok", or what opening, reading or SQLite's integrity check found.
    std::string integrity;
    struct Row {
        std::string status;
        int table = 0;
        int number = 0; // its Sequencial
    };
    // Each event row, by Status in order; of rows with the same Status, the
    // first read (tables in turn, each by Sequencial) only.
    std::vector<Row> rows;
    int duplicates = 0; // rows whose Status another row has too
    // Each event table's Sequencial numbers, in order, and the Status of
    // each of those rows.
    std::map<int, std::vector<int>> numbers;
    std::map<int, std::vector<std::string>> statuses;
    std::set<std::string> devices; // Numero of each registered device

    bool intact() const { return integrity == "ok"; }
    // The row of that Status; none when no row has it.
    const Row *rowOf(const std::string &status) const;
};

// Opens `databaseFile` read-write, as any connection that may roll a journal
// back does (through noSyncVfsName(): the folder is read, then thrown away).
StoredRows readStoredRows(const std::string &databaseFile);

struct Verdict {
    bool corrupt = false;
    int lostRows = 0;      // rows whose commit had returned, not there
    int duplicateRows = 0; // a row there twice
    int renumbered = 0;    // a row there with another Sequencial than it was given
    int gaps = 0;          // tables whose Sequencial numbers skip one or repeat
    int lostDevices = 0;   // registry saves that had returned, not there
    std::string detail;    // the first fault, in a few words

    bool ok() const { return !corrupt && lostRows + duplicateRows + renumbered + gaps + lostDevices == 0; }
};

// The rows of each table its bound took, by the "gone" marks among
// `marks`: table, runs of its rows (the first and the last of each).
using GoneRows = std::map<int, std::vector<std::pair<int, int>>>;
GoneRows goneRowsOf(const std::vector<std::string> &marks);

// `after` against `final`, the database as the whole run left it, given the
// marks made before the cut, and `runGone`, every row the tables' bound took
// in the whole run (never stored, or trimmed): a row not stored leaves its
// number unused, and the gap it leaves between two rows is no fault.
Verdict judge(const StoredRows &after, const StoredRows &final, const std::vector<std::string> &marks,
              const GoneRows &runGone);

} // namespace zelto::powercut
