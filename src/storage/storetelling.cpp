#include "storage/storetelling.h"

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

// What the operator is told when table k refuses its rows.
QString tableRefusalCause(int k, const StorageError &error)
{
    return QStringLiteral("o registro de eventos do dispositivo %1 não pode ser gravado: %2; os eventos dos outros "
                          "dispositivos continuam sendo gravados")
        .arg(EventLog::numeroOf(k), databaseFailureCause(error));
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
        qWarning().noquote() << QStringLiteral("Evento de %1 recusado pela tabela e descartado; os eventos seguintes "
                                               "foram gravados: %2")
                                    .arg(table, entry.failure);
    }
    rowsLetGo(1);
    const StorageError error(entry.failure, entry.code);
    const QString cause = tableRefusalCause(entry.table(), error);
    auto group = std::find_if(m_givenUp.begin(), m_givenUp.end(), [&](const GivenUp &g) { return g.cause == cause; });
    if (group == m_givenUp.end())
        group = m_givenUp.insert(m_givenUp.end(), GivenUp{entry.table(), cause, databaseFailureCause(error), 0});
    ++group->rows;
}

// What the operator is told after a commit, in order: the news of rows
// given up first, then what waits, which stays in front; the end of a wait
// comes with no table refusing.
std::vector<EventStoreState> StoreTelling::afterCommit(const std::array<Refusal, groupCount> &refused, bool refusing,
                                                       TableRefusals &tables, const WriterQueue &queue)
{
    std::vector<EventStoreState> told;
    tellGivenUp(told);
    // The failure of a whole batch is over, but its notice would stay while
    // tables still refuse their rows (no "stored" comes), and their causes,
    // told before it, would not be told again: the notice is made to name
    // them anew, and the failure's cause may be told again should it return.
    if (std::exchange(m_batchFailureTold, false) && tables.anyRefusing()) {
        m_reportedCauses.clear();
        for (int t = 0; t < groupCount; ++t) {
            const QString &cause = tables.cause(t);
            if (!tables.refusing(t) || cause.isEmpty() || m_givenUpTold.contains(cause))
                continue;
            m_reportedCauses.insert(cause);
            told.push_back(waitingState(cause, t, queue));
        }
    }
    if (refusing) {
        m_recoveryLastId = 0;
        tellRefusals(told, refused, tables, queue);
    }
    // The end of a wait is told with the news of rows given up when there
    // is some, so that this news stays in front.
    if (const std::optional<EventStoreState> done = tables.anyRefusing() ? std::nullopt : recovered(queue)) {
        const auto last = std::find_if(told.rbegin(), told.rend(), [](const EventStoreState &state) {
            return state.kind == EventStoreState::Kind::GivenUp;
        });
        if (last == told.rend()) {
            told.push_back(*done);
        } else {
            last->ended = true;
            last->stored = done->stored;
            last->unstored = std::max(0, done->unstored - last->pending);
            last->cleared = done->cleared;
            last->removed = done->removed;
        }
    }
    return told;
}

// Rows given up: once per table and cause while the writer runs, not at
// every row the table refuses.
void StoreTelling::tellGivenUp(std::vector<EventStoreState> &told)
{
    for (const GivenUp &group : std::exchange(m_givenUp, {})) {
        if (m_givenUpTold.contains(group.cause))
            continue;
        m_givenUpTold.insert(group.cause);
        EventStoreState state;
        state.kind = EventStoreState::Kind::GivenUp;
        state.k = group.k;
        state.cause = group.words;
        state.pending = group.rows;
        told.push_back(state);
    }
}

// A table that refused rows and accepted none: told once per cause.
void StoreTelling::tellRefusals(std::vector<EventStoreState> &told, const std::array<Refusal, groupCount> &refused,
                                TableRefusals &tables, const WriterQueue &queue)
{
    for (int t = 1; t < groupCount; ++t) {
        const Refusal &refusal = refused[at(t)];
        if (!refusal.any)
            continue;
        const QString cause = tableRefusalCause(t, StorageError(refusal.failure, refusal.code));
        tables.setCause(t, cause);
        // A table whose rows of this cause were told as given up is not
        // told as waiting at every row it refuses.
        if (m_givenUpTold.contains(cause))
            continue;
        m_troubleReported = true;
        if (m_reportedCauses.contains(cause))
            continue;
        m_reportedCauses.insert(cause);
        const EventStoreState state = waitingState(cause, t, queue);
        logWaiting(state, t, refusal.failure);
        told.push_back(state);
    }
}

std::optional<EventStoreState> StoreTelling::afterFailure(const QString &failure, int code, const WriterQueue &queue)
{
    const QString cause = databaseFailureCause(StorageError(failure, code));
    const EventStoreState waiting = waitingState(cause, -1, queue);
    // Nothing waits when only deletions failed: each was answered.
    if (waiting.pending == 0 && waiting.clears == 0)
        return std::nullopt;
    m_troubleReported = true;
    m_batchFailureTold = true;
    m_recoveryLastId = 0;
    if (m_reportedCauses.contains(cause))
        return std::nullopt;
    m_reportedCauses.insert(cause);
    logWaiting(waiting, -1, failure);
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
    done.unstored = m_spell.unstored;
    done.cleared = m_spell.cleared;
    done.removed = m_spell.removed;
    m_spell = {};
    // "Eventos pendentes gravados." only when no row that waited was lost.
    QStringList lines;
    if (done.cleared != 0)
        lines << QStringLiteral("Registros de eventos apagados: %1.").arg(tableNames(done.cleared));
    if (done.removed != 0)
        lines << QStringLiteral("Eventos pendentes excluídos com o dispositivo: %1.").arg(tableNames(done.removed));
    if (done.unstored > 0)
        lines << (done.unstored == 1 ? QStringLiteral("1 evento pendente não pôde ser gravado")
                                     : QStringLiteral("%1 eventos pendentes não puderam ser gravados").arg(done.unstored))
                     + (done.stored > 0 ? QStringLiteral("; os demais foram gravados.") : QStringLiteral("."));
    else if (done.stored > 0 || lines.isEmpty())
        lines << QStringLiteral("Eventos pendentes gravados.");
    if (done.unstored > 0)
        qWarning().noquote() << lines.join(QLatin1Char(' '));
    else
        qInfo().noquote() << lines.join(QLatin1Char(' '));
    return done;
}

// What waits in the queue: the rows and the clears of table t, or of every
// table when t is -1, for the operator to be told with `cause`.
EventStoreState StoreTelling::waitingState(const QString &cause, int t, const WriterQueue &queue)
{
    EventStoreState state;
    state.kind = EventStoreState::Kind::Waiting;
    state.cause = cause;
    for (const Entry &entry : queue.waiting()) {
        if (t >= 0 && entry.table() != t)
            continue;
        if (entry.isRow())
            ++state.pending;
        else if (entry.kind == Entry::Kind::Clear)
            state.clears |= EventCommit::bit(entry.table());
    }
    return state;
}

// The log's line for what waits (of table t, or of every table when t is
// -1), with the driver's text of the failure.
void StoreTelling::logWaiting(const EventStoreState &state, int t, const QString &failure)
{
    QStringList waits;
    if (state.pending > 0 || state.clears == 0)
        waits << (t > 0 ? QStringLiteral("Eventos de %1 aguardam gravação (%2 na fila)").arg(EventLog::tableName(t)).arg(state.pending)
                        : QStringLiteral("Eventos aguardam gravação (%1 na fila)").arg(state.pending));
    if (state.clears != 0)
        waits << QStringLiteral("a exclusão dos registros de eventos de %1 aguarda").arg(tableNames(state.clears));
    QString line = waits.join(QStringLiteral(" e ")) + QStringLiteral(": ") + failure;
    line[0] = line[0].toUpper();
    qWarning().noquote() << line;
}

} // namespace zelto::writer
