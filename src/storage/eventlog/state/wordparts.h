#pragma once

// The words the store's state is told in, shared by its summary
// (storewords.cpp) and its detail (detailwords.cpp): the devices named or
// counted, the causes in a word or in full, what waits and why, worked out
// from the state. For the words' own files only.

#include "storage/eventlog/state/storestate.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace zelto::storewords {

using Table = StoreState::Table;
using Kind = StoreWhy::Kind;

// Up to so many devices the summary names them; past it, it counts them.
constexpr int kFewDevices = 3;

// Tables with the same cause (and the same Evento of their rows, empty
// when they differ), and their rows.
struct Group {
    std::uint32_t tables = 0;
    StoreWhy why;
    bool flag = false;
    int rows = 0;
    QString evento;
};

// What waits and what is refused, worked out from the state once for both
// texts. Behind a fault of the whole file every entry waits, and that is
// all that is told of them. Otherwise each table whose entries wait behind
// its refusal is in one of three: a damaged table (its rows cannot be
// stored until the file is replaced), a table that gives rows up (it
// refuses some rows and stores the others: told as refusing those, not as
// waiting), or one whose entries wait.
struct Waits {
    bool fault = false;
    std::uint32_t rows = 0, clears = 0, removals = 0;
    std::uint32_t damaged = 0, givingUp = 0;
    // The tables whose rows wait only for the writer's pace (StoreState::pace).
    std::uint32_t paced = 0;
    // The causes of what waits (rows, clears, deletions): the fault, or
    // each waiting table's refusal.
    QList<StoreWhy> causes;
    bool any() const { return fault || rows != 0 || clears != 0 || removals != 0 || damaged != 0 || paced != 0; }
};

// Table k's bit in a set of tables (EventCommit::bit).
std::uint32_t bit(int k);

// How many tables the set holds.
int countOf(std::uint32_t tables);

// The device numbers of `tables` (bit k - 1 for table k): "01", "01 e 03",
// "01, 03 e 05".
QString numerosIn(std::uint32_t tables);

// The devices after "de", every one named: "do dispositivo 01", "dos
// dispositivos 01 e 03".
QString ofDevices(std::uint32_t tables);

// The same, short: past `few` devices, how many ("de 12 dispositivos").
QString ofDevicesShort(std::uint32_t tables, int few = kFewDevices);

// The database's own words for a cause (a trigger's message, the
// constraint that failed), whole on one line, bounded only as any message
// is: the band cuts its line where it must, and «Detalhes dos avisos» shows
// each reason to its end.
QString reasonText(const QString &reason);

// A cause in words, with the database's own beside it: a table's damaged
// page is the table's, not the whole file's.
QString whyText(const StoreWhy &why, bool ofTable);

// A cause in a word or two, for the summary: a noun phrase that reads the
// same after what waits and after a count ("aguardam gravação (recusa da
// tabela)", "1 evento … descartado (recusa da tabela)"), in the number of
// the `tables` it is of (1 or more).
QString causeWord(const StoreWhy &why, bool ofTable, int tables = 1);

// "1 evento", "N eventos".
QString eventos(int rows);

// The tables `pick` gives causes and rows for (rows 0: none), grouped by
// cause, in table order.
QList<Group> groups(const StoreState &state, const std::function<QList<Group>(const Table &)> &pick);

// A table's losses as groups of their own.
QList<Group> lossGroups(const StoreState::Losses &losses);

// Whether table t's entries wait behind its own refusal.
bool refuses(const Table &t);

// What waits in `state`, and behind what.
Waits waitsIn(const StoreState &state);

// The tables of `waits` whose entries wait (rows, clears, deletions).
std::uint32_t waitingTables(const Waits &waits);

// Why the writer did not keep up when the queue's bound let rows go since
// everything was last stored, in a word or two: "disco lento", the slow
// table ("tabela lenta do dispositivo 05"), "vários motivos" for both;
// empty when no rows were let go for the writer's pace.
QString paceWord(const StoreState &state);

// The tables that hold rows in the queue.
std::uint32_t queuedTables(const StoreState &state);

// The cause of what waits, in a word or two: one word for every cause that
// reads the same (ten tables' own reasons are all "recusa das tabelas"),
// "vários motivos" for several.
QString waitWord(const Waits &waits);

// The Evento every table of `tables` refuses, empty when they differ.
QString refusedEvento(const StoreState &state, std::uint32_t tables);

// "os eventos \"Saida\"", or "parte dos eventos" when the Eventos refused
// differ.
QString refusedRows(const StoreState &state, std::uint32_t tables);

// The rows lost told on the first line: this record's own, "N eventos do
// dispositivo 06 descartados (…)", with their devices and why; and, when
// the operator has not seen every row lost by then, a wider count after
// them with what it counts since ("desde o último aviso fechado" once a loss
// was put away, "desde o início" before), or the count since the start
// when it is more than the record's (its earlier losses put away). Each is
// named again in the detail (sinceText). Both empty when every loss was put
// away.
struct LostClauses {
    QString own, wider;
    // The counts: the record's, the rows not put away, and their span.
    int ownRows = 0, unseen = 0;
    bool sinceClosed = false;
    bool any() const { return !own.isEmpty() || !wider.isEmpty(); }
    // The two as one clause.
    QString joined() const
    {
        return own.isEmpty() || wider.isEmpty() ? own + wider : QStringLiteral("%1, %2").arg(own, wider);
    }
};

// The sentences for rows waiting behind a fault of the whole file, with its
// `cause` (eventsWaitingSentences, storewords.h).
QStringList waitingSentences(const QString &cause);

} // namespace zelto::storewords
