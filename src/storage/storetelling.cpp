#include "storage/storetelling.h"

#include "core/logging.h"
#include "storage/database.h"
#include "storage/dberror.h"
#include "storage/eventlog.h"
#include "storage/tablerefusals.h"
#include "storage/writerqueue.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>

namespace zelto::writer {

namespace {

// The device numbers of `tables`: "01", "01 e 03", "01, 03 e 05".
QString numerosOf(std::uint32_t tables)
{
    QStringList numeros;
    for (int k = 1; k <= tableCount; ++k)
        if (tables & EventCommit::bit(k))
            numeros << EventLog::numeroOf(k);
    const QString last = numeros.isEmpty() ? QString() : numeros.takeLast();
    return numeros.isEmpty() ? last : QStringLiteral("%1 e %2").arg(numeros.join(QStringLiteral(", ")), last);
}

// A table's refusal in a few words, with the database's own reason (a
// trigger's or a constraint's message) beside them.
QString refusalWords(const QString &failure, int code, const QString &reason)
{
    const QString words = databaseFailureCause(StorageError(failure, code));
    return reason.isEmpty() ? words : QStringLiteral("%1: %2").arg(words, reason);
}

// What the operator is told when the tables refuse their rows.
QString tableRefusalCause(std::uint32_t tables, const QString &words)
{
    const bool one = (tables & (tables - 1)) == 0;
    return (one ? QStringLiteral("o registro de eventos do dispositivo %1 não pode ser gravado: %2; os eventos dos "
                                 "outros dispositivos continuam sendo gravados")
                : QStringLiteral("os registros de eventos dos dispositivos %1 não podem ser gravados: %2; os eventos "
                                 "dos outros dispositivos continuam sendo gravados"))
        .arg(numerosOf(tables), words);
}

// The table names of `bits`, joined.
QString tableNames(std::uint32_t bits)
{
    QStringList names;
    for (int k = 1; k <= tableCount; ++k)
        if (bits & EventCommit::bit(k))
            names << EventLog::tableName(k);
    return names.join(QStringLiteral(", "));
}

} // namespace

void StoreTelling::rowsLetGo(int rows)
{
    if (m_troubleReported)
        m_spell.unstored += rows;
}

void StoreTelling::rowStored()
{
    if (m_troubleReported)
        ++m_spell.stored;
}

void StoreTelling::tableCleared(int k)
{
    if (m_troubleReported)
        m_spell.cleared |= EventCommit::bit(k);
}

void StoreTelling::deviceRemovedWithRows(int k)
{
    if (m_troubleReported)
        m_spell.removed |= EventCommit::bit(k);
}

void StoreTelling::rowGivenUp(const Entry &entry)
{
    const QString table = EventLog::tableName(entry.table());
    if (const QString logged = table + QLatin1Char(':') + entry.failure; !m_givenUpLogged.contains(logged)) {
        m_givenUpLogged.insert(logged);
        qCWarning(logStore).noquote() << QStringLiteral(
                                             "Evento de %1 recusado pela tabela e descartado; os eventos seguintes "
                                             "foram gravados: %2")
                                             .arg(table, entry.failure);
    }
    const QString words = refusalWords(entry.failure, entry.code, entry.reason);
    TableGivenUp &soFar = m_givenUpSoFar[at(entry.table())];
    soFar.words = words;
    ++soFar.rows;
    TableGivenUp &since = m_sinceStored[at(entry.table())];
    since.words = words;
    ++since.rows;
    const QString cause = tableRefusalCause(EventCommit::bit(entry.table()), words);
    auto group = std::find_if(m_givenUp.begin(), m_givenUp.end(), [&](const GivenUp &g) { return g.cause == cause; });
    if (group == m_givenUp.end())
        group = m_givenUp.insert(m_givenUp.end(), GivenUp{entry.table(), cause, words, 0});
    ++group->rows;
}

void StoreTelling::tableRefused(int t)
{
    m_troubled |= EventCommit::bit(t);
}

void StoreTelling::tableAccepted(int t, bool removed)
{
    const bool gaveUp = std::any_of(m_givenUp.begin(), m_givenUp.end(), [t](const GivenUp &g) { return g.k == t; });
    if (removed || !gaveUp)
        m_troubled &= ~EventCommit::bit(t);
    else
        m_troubled |= EventCommit::bit(t);
}

// What the operator is told after a commit, in order: the news of rows
// given up first, then what waits, which stays in front; the end of a wait
// comes with no table refusing.
std::vector<EventStoreState> StoreTelling::afterCommit(const std::array<Refusal, groupCount> &refused, bool refusing,
                                                       TableRefusals &tables, const WriterQueue &queue)
{
    std::vector<EventStoreState> told;
    const bool failureOver = std::exchange(m_batchFailureTold, false);
    // The rows given up since everything was last stored are told again
    // once a failure of a whole batch is over (its notice would otherwise
    // stay as the picture), and no more than once per commit.
    if (failureOver && m_troubled != 0)
        tellGivenUpAgain(told);
    tellGivenUp(told);
    // The failure of a whole batch is over, but its notice would stay while
    // tables still refuse their rows (no "stored" comes), and their causes,
    // told before it, would not be told again: the notice is made to name
    // them anew, and the failure's cause may be told again should it return.
    if (failureOver && tables.anyRefusing()) {
        m_reportedCauses.clear();
        Waits waits;
        for (int t = 1; t < groupCount; ++t) {
            const QString &cause = tables.cause(t);
            if (!tables.refusing(t) || cause.isEmpty() || m_givenUpTold.contains(cause))
                continue;
            m_reportedCauses.insert(cause);
            waits.add(t, tables.words(t), QString());
        }
        tellWaits(told, waits, queue, false);
    }
    if (refusing) {
        m_recoveryLastId = 0;
        tellRefusals(told, refused, tables, queue);
    }
    // The end of a wait: nothing is held back, and no table's last try
    // refused an entry (rows given up in this commit keep it open too).
    if (!tables.anyRefusing() && m_troubled == 0) {
        if (const std::optional<EventStoreState> done = recovered(queue))
            told.push_back(*done);
        else if (!m_troubleReported)
            m_sinceStored = {}; // everything is stored
    }
    addPicture(told, tables, queue);
    tellLostTables(told, tables, queue);
    if (!told.empty()) {
        const EventStoreState &last = told.back();
        m_newsOnScreen = last.kind == EventStoreState::Kind::GivenUp && last.givenUpSoFar == 0 ? last.k : 0;
    }
    return told;
}

void StoreTelling::Waits::add(int t, const QString &words, const QString &failure)
{
    auto group = std::find_if(begin(), end(), [&](const Wait &wait) { return wait.words == words; });
    if (group == end())
        group = insert(end(), Wait{0, words, failure});
    group->tables |= EventCommit::bit(t);
}

// One waiting state per cause, naming every table it holds back (logged
// when `log`).
void StoreTelling::tellWaits(std::vector<EventStoreState> &told, const Waits &waits, const WriterQueue &queue, bool log)
{
    for (const Wait &wait : waits) {
        EventStoreState state = waitingState(tableRefusalCause(wait.tables, wait.words), wait.tables, queue);
        state.tables = wait.tables;
        if (log)
            logWaiting(state, wait.failure);
        told.push_back(state);
    }
}

// The tables refusing their rows with rows of theirs still queued.
std::uint32_t StoreTelling::holdingTables(const TableRefusals &tables, const WriterQueue &queue)
{
    std::uint32_t holding = 0;
    for (const Entry &entry : queue.waiting())
        if (tables.refusing(entry.table()) && !tables.words(entry.table()).isEmpty())
            holding |= EventCommit::bit(entry.table());
    return holding;
}

// When a commit told nothing but some of the tables the last state
// pictured as holding rows back no longer do (their rows were stored), the
// rest is told as the new picture: the notice on screen never names a wait
// that is over. Otherwise the picture is the last state told.
void StoreTelling::tellLostTables(std::vector<EventStoreState> &told, const TableRefusals &tables,
                                  const WriterQueue &queue)
{
    const auto pictured = [](const EventStoreState &state) -> std::uint32_t {
        if (state.kind == EventStoreState::Kind::Stored
            || (state.kind == EventStoreState::Kind::Waiting && state.tables == 0))
            return 0;
        std::uint32_t shown = state.kind == EventStoreState::Kind::Waiting ? state.tables : 0;
        for (const EventStoreState::Held &held : state.held)
            shown |= held.tables;
        return shown;
    };
    if (!told.empty()) {
        m_pictured = pictured(told.back());
        return;
    }
    const std::uint32_t holding = holdingTables(tables, queue);
    if (m_pictured == 0 || m_batchFailureTold || holding == 0 || holding == m_pictured || (holding & ~m_pictured) != 0)
        return;
    int first = 1;
    while ((holding & EventCommit::bit(first)) == 0)
        ++first;
    std::uint32_t group = 0;
    for (int t = first; t < groupCount; ++t)
        if ((holding & EventCommit::bit(t)) != 0 && tables.words(t) == tables.words(first))
            group |= EventCommit::bit(t);
    EventStoreState state = waitingState(tableRefusalCause(group, tables.words(first)), group, queue);
    state.tables = group;
    told.push_back(state);
    addPicture(told, tables, queue);
    m_pictured = pictured(told.back());
}

// The tables' rows given up (since everything was last stored, or while
// the writer runs), by cause, but those of the tables in `except`.
QList<EventStoreState::GivenUpRows> StoreTelling::byCause(const TablesGivenUp &tables, std::uint32_t except)
{
    QList<EventStoreState::GivenUpRows> givenUp;
    for (int t = 1; t < groupCount; ++t) {
        const TableGivenUp &since = tables[at(t)];
        if (since.rows == 0 || (except & EventCommit::bit(t)) != 0)
            continue;
        auto group = std::find_if(givenUp.begin(), givenUp.end(),
                                  [&](const EventStoreState::GivenUpRows &g) { return g.cause == since.words; });
        if (group == givenUp.end())
            group = givenUp.insert(givenUp.end(), EventStoreState::GivenUpRows{0, since.words, 0});
        group->tables |= EventCommit::bit(t);
        group->rows += since.rows;
    }
    return givenUp;
}

// Each state told carries the rest of the picture: the other tables that
// hold rows back, by cause, and the tables whose rows were given up since
// everything was last stored (but the state's own, for a GivenUp).
void StoreTelling::addPicture(std::vector<EventStoreState> &told, const TableRefusals &tables,
                              const WriterQueue &queue) const
{
    QList<EventStoreState::Held> held;
    for (int t = 1; t < groupCount; ++t) {
        if (!tables.refusing(t) || tables.words(t).isEmpty())
            continue;
        const int rows = static_cast<int>(std::count_if(queue.waiting().begin(), queue.waiting().end(),
                                                        [t](const Entry &entry) { return entry.table() == t; }));
        if (rows == 0)
            continue;
        auto group = std::find_if(held.begin(), held.end(),
                                  [&](const EventStoreState::Held &h) { return h.cause == tables.words(t); });
        if (group == held.end())
            group = held.insert(held.end(), EventStoreState::Held{0, tables.words(t), 0});
        group->tables |= EventCommit::bit(t);
        group->rows += rows;
    }
    for (EventStoreState &state : told) {
        const std::uint32_t own = state.tables | EventCommit::bit(state.k);
        for (EventStoreState::Held h : held) {
            h.tables &= ~own;
            if (h.tables != 0)
                state.held << h;
        }
        if (state.kind == EventStoreState::Kind::Stored)
            continue;
        const bool news = state.kind == EventStoreState::Kind::GivenUp;
        // A state that counts its table's rows given up so far counts the
        // other tables' so too: with it the notice counts every row the
        // exit will count as given up.
        state.givenUp = byCause(state.givenUpSoFar > 0 ? m_givenUpSoFar : m_sinceStored,
                                news ? EventCommit::bit(state.k) : 0);
    }
}

// Rows given up: once per table and cause while the writer runs, not at
// every row the table refuses. Rows of a cause already told that are given
// up while no wait is told are told again, with every row of their table
// given up so far, so that the notice left up never counts fewer than the
// exit will: unless that notice is the news of this table's rows given up
// (which counts none, and says it of these too); for the first such table
// of the commit, and only when the commit brings no other news of rows
// given up (one state per commit). While a wait is told, its end counts
// them.
void StoreTelling::tellGivenUp(std::vector<EventStoreState> &told)
{
    const std::size_t before = told.size();
    const GivenUp *again = nullptr;
    const std::vector<GivenUp> givenUp = std::exchange(m_givenUp, {});
    for (const GivenUp &group : givenUp) {
        if (m_givenUpTold.contains(group.cause)) {
            if (!again && !m_troubleReported && m_newsOnScreen != group.k)
                again = &group;
            continue;
        }
        m_givenUpTold.insert(group.cause);
        EventStoreState state;
        state.kind = EventStoreState::Kind::GivenUp;
        state.k = group.k;
        state.cause = group.words;
        state.pending = group.rows;
        told.push_back(state);
    }
    if (again && told.size() == before)
        told.push_back(givenUpAgain(again->k, again->words, again->rows));
}

// Rows of table t given up for a refusal already told, told again: `rows`
// of them now, and every row of the table given up so far, which the log
// gets too.
EventStoreState StoreTelling::givenUpAgain(int t, const QString &words, int rows) const
{
    EventStoreState state;
    state.kind = EventStoreState::Kind::GivenUp;
    state.k = t;
    state.cause = words;
    state.pending = rows;
    state.givenUpSoFar = m_givenUpSoFar[at(t)].rows;
    const QString table = EventLog::tableName(t);
    qCWarning(logStore).noquote()
        << (state.givenUpSoFar == 1 ? QStringLiteral("1 evento não pôde ser gravado em %1 até agora (recusado pela "
                                                     "tabela): %2")
                                          .arg(table, words)
                                    : QStringLiteral("%1 eventos não puderam ser gravados em %2 até agora (recusados "
                                                     "pela tabela): %3")
                                          .arg(QString::number(state.givenUpSoFar), table, words));
    return state;
}

// The rows given up since everything was last stored, one state per table
// whose last try refused an entry.
void StoreTelling::tellGivenUpAgain(std::vector<EventStoreState> &told) const
{
    for (int t = 1; t < groupCount; ++t) {
        const TableGivenUp &since = m_sinceStored[at(t)];
        if ((m_troubled & EventCommit::bit(t)) == 0 || since.rows == 0)
            continue;
        // (A cause of this commit not told yet is told by tellGivenUp.)
        if (std::any_of(m_givenUp.begin(), m_givenUp.end(),
                        [&](const GivenUp &g) { return g.k == t && !m_givenUpTold.contains(g.cause); }))
            continue;
        told.push_back(givenUpAgain(t, since.words, since.rows));
    }
}

// A table that refused rows and accepted none: told once per cause.
void StoreTelling::tellRefusals(std::vector<EventStoreState> &told, const std::array<Refusal, groupCount> &refused,
                                TableRefusals &tables, const WriterQueue &queue)
{
    Waits waits;
    for (int t = 1; t < groupCount; ++t) {
        const Refusal &refusal = refused[at(t)];
        if (!refusal.any)
            continue;
        const QString words = refusalWords(refusal.failure, refusal.code, refusal.reason);
        const QString cause = tableRefusalCause(EventCommit::bit(t), words);
        tables.setCause(t, cause, words);
        // A table whose rows of this cause were told as given up is not
        // told as waiting at every row it refuses.
        if (m_givenUpTold.contains(cause))
            continue;
        m_troubleReported = true;
        if (m_reportedCauses.contains(cause))
            continue;
        m_reportedCauses.insert(cause);
        waits.add(t, words, refusal.failure);
    }
    widenToEveryTable(waits, tables, queue);
    tellWaits(told, waits, queue, true);
}

// A wait names every table that holds rows back for its cause, those that
// started refusing earlier included: one fault is one notice.
void StoreTelling::widenToEveryTable(Waits &waits, const TableRefusals &tables, const WriterQueue &queue) const
{
    for (Wait &wait : waits)
        for (int t = 1; t < groupCount; ++t) {
            if (!tables.refusing(t) || tables.words(t) != wait.words || m_givenUpTold.contains(tables.cause(t)))
                continue;
            if (std::any_of(queue.waiting().begin(), queue.waiting().end(),
                            [t](const Entry &entry) { return entry.table() == t; }))
                wait.tables |= EventCommit::bit(t);
        }
}

std::optional<EventStoreState> StoreTelling::afterFailure(const QString &failure, int code, const WriterQueue &queue)
{
    const QString cause = databaseFailureCause(StorageError(failure, code));
    const EventStoreState waiting = waitingState(cause, 0, queue);
    // Nothing waits when only deletions failed: each was answered.
    if (waiting.pending == 0 && waiting.clears == 0)
        return std::nullopt;
    m_troubleReported = true;
    m_batchFailureTold = true;
    m_recoveryLastId = 0;
    if (m_reportedCauses.contains(cause))
        return std::nullopt;
    m_reportedCauses.insert(cause);
    logWaiting(waiting, failure);
    m_newsOnScreen = 0;
    return waiting;
}

// The end of a waiting spell once every entry that was waiting when
// storing worked again is done: what became of what waited, logged here
// and returned for the operator.
std::optional<EventStoreState> StoreTelling::recovered(const WriterQueue &queue)
{
    if (!m_troubleReported)
        return std::nullopt;
    if (m_recoveryLastId == 0)
        m_recoveryLastId = queue.lastId();
    if (queue.oldestUnfinished() <= m_recoveryLastId)
        return std::nullopt;
    m_troubleReported = false;
    m_recoveryLastId = 0;
    m_reportedCauses.clear();
    EventStoreState done;
    done.kind = EventStoreState::Kind::Stored;
    done.ended = true;
    done.stored = m_spell.stored;
    // One count: the rows the bound let go while the wait was told, and,
    // for every table that gave rows up since everything was last stored,
    // each row of it given up so far (those told before included, so that
    // the count agrees with the exit's).
    done.unstored = m_spell.unstored;
    for (std::size_t i = 0; i < m_sinceStored.size(); ++i)
        if (m_sinceStored[i].rows > 0)
            done.unstored += m_givenUpSoFar[i].rows;
    done.cleared = m_spell.cleared;
    done.removed = m_spell.removed;
    m_spell = {};
    m_sinceStored = {};
    // "Eventos pendentes gravados." only when no row that waited was lost.
    QStringList lines;
    if (done.cleared != 0)
        lines << QStringLiteral("Registros de eventos apagados: %1.").arg(tableNames(done.cleared));
    if (done.removed != 0)
        lines << QStringLiteral("Eventos pendentes excluídos com o dispositivo: %1.").arg(tableNames(done.removed));
    if (done.unstored > 0)
        lines << (done.unstored == 1
                      ? QStringLiteral("1 evento pendente não pôde ser gravado")
                      : QStringLiteral("%1 eventos pendentes não puderam ser gravados").arg(done.unstored))
                     + (done.stored > 0 ? QStringLiteral("; os demais foram gravados.") : QStringLiteral("."));
    else if (done.stored > 0 || lines.isEmpty())
        lines << QStringLiteral("Eventos pendentes gravados.");
    if (done.unstored > 0)
        qCWarning(logStore).noquote() << lines.join(QLatin1Char(' '));
    else
        qCInfo(logStore).noquote() << lines.join(QLatin1Char(' '));
    return done;
}

// What waits in the queue: the rows and the clears of `tables`, or of every
// table when it is 0, for the operator to be told with `cause`.
EventStoreState StoreTelling::waitingState(const QString &cause, std::uint32_t tables, const WriterQueue &queue)
{
    EventStoreState state;
    state.kind = EventStoreState::Kind::Waiting;
    state.cause = cause;
    for (const Entry &entry : queue.waiting()) {
        if (tables != 0 && (tables & EventCommit::bit(entry.table())) == 0)
            continue;
        if (entry.isRow())
            ++state.pending;
        else if (entry.kind == Entry::Kind::Clear)
            state.clears |= EventCommit::bit(entry.table());
    }
    return state;
}

// The log's line for what waits (of state.tables, or of every table when
// it is 0), with the driver's text of the failure.
void StoreTelling::logWaiting(const EventStoreState &state, const QString &failure)
{
    QStringList waits;
    if (state.pending > 0 || state.clears == 0)
        waits << (state.tables != 0 ? QStringLiteral("Eventos de %1 aguardam gravação (%2 na fila)")
                                          .arg(tableNames(state.tables))
                                          .arg(state.pending)
                                    : QStringLiteral("Eventos aguardam gravação (%1 na fila)").arg(state.pending));
    if (state.clears != 0)
        waits << QStringLiteral("a exclusão dos registros de eventos de %1 aguarda").arg(tableNames(state.clears));
    QString line = waits.join(QStringLiteral(" e ")) + QStringLiteral(": ") + failure;
    line[0] = line[0].toUpper();
    qCWarning(logStore).noquote() << line;
}

} // namespace zelto::writer
