#include "storage/eventlog/writer/storerecord.h"

#include "core/logging.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/eventlog/writer/tablerefusals.h"
#include "storage/eventlog/writer/writerqueue.h"
#include "storage/schema/tables.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"

#include <QDebug>
#include <QStringList>

namespace zelto {

namespace writer {

namespace {

StoreWhy::Kind kindOf(FailureKind kind)
{
    switch (kind) {
    case FailureKind::NotDriver:
        return StoreWhy::Kind::Other;
    case FailureKind::OwnWriterBusy:
        return StoreWhy::Kind::OwnWriter;
    case FailureKind::ReadOnly:
        return StoreWhy::Kind::ReadOnly;
    case FailureKind::Busy:
        return StoreWhy::Kind::Busy;
    case FailureKind::Full:
        return StoreWhy::Kind::Full;
    case FailureKind::Disk:
        return StoreWhy::Kind::Disk;
    case FailureKind::CantOpen:
        return StoreWhy::Kind::CantOpen;
    case FailureKind::Damaged:
        return StoreWhy::Kind::Damaged;
    case FailureKind::MissingTable:
        return StoreWhy::Kind::MissingTable;
    case FailureKind::OwnSentence:
        return StoreWhy::Kind::Other;
    case FailureKind::General:
        return StoreWhy::Kind::Refused;
    }
    return StoreWhy::Kind::Other;
}

} // namespace

StoreWhy whyOf(const QString &failure, int code, const QString &reason)
{
    const StorageError error(failure, code);
    return StoreWhy{databaseFailureCause(error), reason, kindOf(databaseFailureKind(error))};
}

namespace {

// The log's words for a cause: the few words, and the database's own
// beside them.
QString logged(const StoreWhy &why)
{
    return why.reason.isEmpty() ? why.cause : QStringLiteral("%1 (%2)").arg(why.cause, why.reason);
}

// The same for table t's refusal: a damaged page of the table is the
// table's, not the whole file's.
QString loggedOf(int t, const StoreWhy &why)
{
    if (why.kind != StoreWhy::Kind::Damaged)
        return logged(why);
    return logged(
        StoreWhy{QStringLiteral("a tabela %1 está danificada no arquivo do banco de dados").arg(schema::eventTable(t)),
                 why.reason, why.kind});
}

// The tries of the tables `refusing` hold the others back: their refusals
// end the whole transaction, so that each costs a try of its own.
StoreWhy heldBack(Tables refusing)
{
    QStringList names;
    std::uint32_t tables = 0;
    for (int t = 1; t < groupCount; ++t)
        if (refusing.test(at(t))) {
            names << schema::eventTable(t);
            tables |= EventCommit::bit(t);
        }
    return StoreWhy{
        QStringLiteral("as recusas de %1 atrasam a gravação dos outros eventos").arg(names.join(QStringLiteral(", "))),
        QString(), StoreWhy::Kind::HeldBack, tables};
}

StoreWhy emptiedFile()
{
    return StoreWhy{QStringLiteral("o arquivo do banco de dados foi truncado e está vazio"), QString(),
                    StoreWhy::Kind::FileEmptied};
}

} // namespace

StoreWhy StoreRecord::checking()
{
    return StoreWhy{QStringLiteral("o banco de dados ainda está sendo verificado"), QString(),
                    StoreWhy::Kind::Checking};
}

void StoreRecord::checkHolds(Clock::time_point since)
{
    holdFault(checking(), since);
}

void StoreRecord::checkEnded(Clock::time_point now)
{
    if (m_fault.kind == StoreWhy::Kind::Checking)
        holdFault({}, now);
}

StoreWhy StoreRecord::slowDisk()
{
    return StoreWhy{QStringLiteral("o disco não acompanha o ritmo dos eventos"), QString(), StoreWhy::Kind::SlowDisk};
}

StoreWhy StoreRecord::slowTable(int t)
{
    return StoreWhy{QStringLiteral("a gravação em %1 é lenta e atrasa a dos outros eventos").arg(schema::eventTable(t)),
                    QString(), StoreWhy::Kind::SlowTable, EventCommit::bit(t)};
}

void StoreRecord::meets(const StoreWhy &why, Clock::time_point since)
{
    m_meeting = why;
    m_meetingSince = since;
}

void StoreRecord::metOtherProgram(Clock::time_point now)
{
    if (!m_otherProgram.cause.isEmpty())
        m_otherProgramMet = now;
}

std::optional<Clock::time_point> StoreRecord::nextChange() const
{
    std::optional<Clock::time_point> next = m_refusalHeldUntil;
    if (!m_otherProgram.cause.isEmpty() && m_inBursts) {
        const Clock::time_point otherProgramEnds = m_otherProgramMet + kOtherProgramHeld;
        next = next ? std::min(*next, otherProgramEnds) : otherProgramEnds;
    }
    return next;
}

// The earliest hold still to pass of the tables `state` tells as refusing
// now: the state changes then (the refusal told in the past, the record's
// end told) with nothing else happening. A hold passed already (a table
// held by its entries still to be written) is none: the attempt that writes
// them hands the state out.
void StoreRecord::followRefusalHolds(const StoreState &state, Clock::time_point now)
{
    m_refusalHeldUntil.reset();
    for (int t = 1; t < groupCount; ++t) {
        if (!state.table(t).givingUp)
            continue;
        const Clock::time_point until = m_refusedKinds.heldUntil(t);
        if (until > now && (!m_refusalHeldUntil || until < *m_refusalHeldUntil))
            m_refusalHeldUntil = until;
    }
}

// Another program's wait that comes again within kBurstsApart of the end of
// the one before is one of its bursts: from then on it is told until it has
// not been met for kOtherProgramHeld, so that the bursts read as one wait,
// and its end is told once they are over.
void StoreRecord::holdOtherProgram(StoreState &state, Clock::time_point now)
{
    if (state.fault.kind == StoreWhy::Kind::Busy) {
        // (Apart from its beginning: the attempt that met it, not its telling.)
        const Clock::time_point began = m_fault.cause.isEmpty() ? m_meetingSince : m_faultSince;
        if (m_otherProgram.cause.isEmpty() && m_otherProgramEnded && began - *m_otherProgramEnded < kBurstsApart)
            m_inBursts = true;
        m_otherProgram = state.fault;
        m_otherProgramMet = now;
        return;
    }
    if (state.fault.cause.isEmpty() && !m_otherProgram.cause.isEmpty()) {
        if (m_inBursts && now - m_otherProgramMet < kOtherProgramHeld) {
            state.fault = m_otherProgram;
            return;
        }
        m_otherProgramEnded = now;
    }
    m_otherProgram = {};
    m_inBursts = false;
}

bool StoreRecord::pacedBy(const BatchProgress &progress, Clock::time_point now)
{
    if (now - m_pacedAt < kPaceReading)
        return false;
    m_pacedAt = now;
    const BatchProgress::Reading batch = progress.read(now);
    if (!batch.running || batch.elapsed < kTellAfter)
        return false;
    // A batch long for neither (a backlog's rows, the writer's own steps)
    // names no cause.
    m_slowBatches = batch.slowTable != 0                    ? slowTable(batch.slowTable)
                    : diskTook(batch.synced, batch.elapsed) ? slowDisk()
                                                            : StoreWhy{};
    return true;
}

const QString &StoreRecord::failure() const
{
    static const QString none;
    return m_failed ? m_failed->failure : none;
}

bool StoreRecord::lettingGo() const
{
    return std::any_of(m_since.tables.begin(), m_since.tables.end(),
                       [](const StoreState::Table &table) { return !table.letGo.isEmpty(); });
}

void StoreRecord::trouble()
{
    if (!m_ended)
        return;
    m_since = {};
    m_ended = false;
    m_waitedTables.reset();
    m_drainUpTo = 0;
}

void StoreRecord::settle(const AttemptOutcome &outcome, const WriterQueue &queue, Clock::time_point now)
{
    m_meeting = {};
    if (!outcome.committed) {
        m_slowBatches = {};
        // Nothing waits when only deletions failed: each was answered.
        const bool anyWaits = std::any_of(queue.waiting().begin(), queue.waiting().end(),
                                          [](const Entry &entry) { return entry.kind != Entry::Kind::Remove; });
        m_failed = anyWaits ? std::optional<Failure>(Failure{outcome.failure, outcome.code}) : std::nullopt;
        holdFault(anyWaits ? whyOf(outcome.failure, outcome.code, QString()) : StoreWhy{},
                  outcome.began == Clock::time_point{} ? now : std::min(now, outcome.began));
        m_storedInLast = false;
        return;
    }
    m_failed.reset();
    holdFault(outcome.fileEmptied ? emptiedFile() : StoreWhy{}, now);
    m_storedInLast = outcome.stored > 0;
    m_pace.add(outcome.held, outcome.pace);
    // (A batch as long as those told while they run keeps them told; so do
    // rows that have waited as long, behind a table whose statements take
    // the batches' time, however short each batch.)
    const int slow = m_pace.slowTable();
    const bool ranLong = outcome.held >= kTellAfter;
    m_slowBatches = slow != 0 && (ranLong || rowsBehind(queue, now))    ? slowTable(slow)
                    : ranLong && diskTook(outcome.synced, outcome.held) ? slowDisk()
                                                                        : StoreWhy{};
    for (int t = 1; t < groupCount; ++t) {
        if (outcome.accepted.test(at(t)))
            m_storedAt[at(t)] = now;
        if (!outcome.inBatch.test(at(t)))
            continue;
        if (outcome.removed.test(at(t)) || outcome.cleared.test(at(t)))
            m_refusedKinds.forget(t);
        else
            m_refusedKinds.batch(t, outcome.refusedEventos[at(t)], outcome.storedEventos[at(t)],
                                 outcome.storedRows[at(t)], now);
    }
    for (int t = 1; t < groupCount; ++t) {
        const StoreState::Losses &givenUp = outcome.givenUp[at(t)];
        if (givenUp.isEmpty())
            continue;
        trouble();
        StoreState::Table &table = m_since.table(t);
        for (const StoreState::Loss &loss : givenUp)
            StoreState::addLoss(table.givenUp, loss.why, loss.waiting, loss.rows, loss.evento);
    }
    if (m_ended || !m_since.troubled())
        return;
    m_since.stored = m_since.stored || outcome.stored > 0;
    // A clear or deletion is told with the end only of a table whose entries
    // waited: one of a table none of whose entries waited is no part of
    // another table's wait.
    for (int t = 1; t < groupCount; ++t) {
        if (!m_waitedTables.test(at(t)))
            continue;
        StoreState::Table &table = m_since.table(t);
        table.cleared = table.cleared || outcome.cleared.test(at(t));
        table.removed = table.removed || outcome.removedWithRows.test(at(t));
    }
}

// The fault of the whole file after an attempt (empty: none), and since
// when it has held the writer (the failed attempt's beginning).
void StoreRecord::holdFault(const StoreWhy &fault, Clock::time_point since)
{
    if (m_fault.cause.isEmpty() && !fault.cause.isEmpty())
        m_faultSince = since;
    m_fault = fault;
}

// Whether the fault (or what the attempt under way meets) held the rows
// `letGo`: it has lasted kFaultsShare of the wait of the oldest of them at
// least.
bool StoreRecord::faultHeld(const WriterQueue::LetGo &letGo, Clock::time_point now) const
{
    const bool fault = !m_fault.cause.isEmpty();
    if (!fault && m_meeting.cause.isEmpty())
        return false;
    const auto waited = std::chrono::duration<double>(now - std::min(letGo.oldestQueuedAt, now));
    const auto since = fault ? m_faultSince : m_meetingSince;
    return std::chrono::duration<double>(now - since) >= kFaultsShare * waited;
}

// Whether the oldest row queued has waited kTellAfter (rows refused by
// their table, which wait for its next try, not counted).
bool StoreRecord::rowsBehind(const WriterQueue &queue, Clock::time_point now)
{
    for (const Entry &entry : queue.waiting())
        if (entry.isRow() && !entry.refusedBefore)
            return now - entry.queuedAt >= kTellAfter;
    return false;
}

// The rows the bound let go: while they waited (behind the fault that held
// them, or their table's refusal), as a refusing table's tries or a slow
// table hold every table back, or as the disk does not keep up. The log is
// told of them with the next state (logLetGo), not at every row queued.
void StoreRecord::takeLetGo(const TableRefusals &tables, WriterQueue &queue, Clock::time_point now)
{
    const std::array<WriterQueue::LetGo, groupCount> letGo = queue.takeLetGo();
    for (int t = 1; t < groupCount; ++t) {
        const int rows = letGo[at(t)].rows;
        if (rows == 0)
            continue;
        trouble();
        // The rows queued by now are done before the record ends: worked
        // out anew at the next state.
        m_drainUpTo = 0;
        const bool fault = faultHeld(letGo[at(t)], now);
        const StoreWhy &held = m_fault.cause.isEmpty() ? m_meeting : m_fault;
        const bool waiting = fault || tables.refusing(t);
        Tables others;
        for (int r = 1; r < groupCount; ++r)
            others.set(at(r), r != t && tables.refusing(r) && tables.probedFirst(r));
        const int slow = m_pace.slowTable();
        const StoreWhy why = fault                ? held
                             : tables.refusing(t) ? tables.why(t)
                             : others.any()       ? heldBack(others)
                             : slow != 0          ? slowTable(slow)
                                                  : slowDisk();
        StoreState::addLoss(m_since.table(t).letGo, why, waiting, rows);
        StoreState::addLoss(m_letGoUnlogged[at(t)], why, waiting, rows);
    }
}

// One line per table and cause of the rows let go since the last state.
void StoreRecord::logLetGo()
{
    for (int t = 1; t < groupCount; ++t)
        for (const StoreState::Loss &loss : std::exchange(m_letGoUnlogged[at(t)], {})) {
            const QString rows = loss.rows == 1 ? QStringLiteral("1 evento de %1 descartado").arg(schema::eventTable(t))
                                                : QStringLiteral("%1 eventos de %2 descartados")
                                                      .arg(QString::number(loss.rows), schema::eventTable(t));
            qCWarning(logStore).noquote()
                << QStringLiteral("%1 pelo limite da fila (%2); %3 desde que tudo foi gravado")
                       .arg(rows, logged(loss.why), QString::number(StoreState::rowsOf(m_since.table(t).letGo)));
        }
}

// What waits now: every entry behind the fault, the entries of the tables
// that refuse theirs.
void StoreRecord::fillWaits(StoreState &state, const TableRefusals &tables, const WriterQueue &queue,
                            Clock::time_point now) const
{
    const bool fault = !state.fault.cause.isEmpty();
    Tables pending;
    for (const Queue *entries : {&queue.waiting(), &queue.writing()})
        for (const Entry &entry : *entries) {
            const int t = entry.table();
            if (t < 1 || t >= groupCount)
                continue;
            pending.set(at(t));
            StoreState::Table &table = state.table(t);
            if (entry.isRow()) {
                ++table.queued;
                if (!m_slowBatches.cause.isEmpty())
                    state.paceTables |= EventCommit::bit(t);
            }
            if (!(fault || tables.refusing(t)))
                continue;
            if (!fault)
                table.refusal = tables.why(t);
            switch (entry.kind) {
            case Entry::Kind::Row:
                ++table.waiting;
                break;
            case Entry::Kind::Clear:
                table.clearWaits = true;
                break;
            case Entry::Kind::Remove:
                table.removalWaits = true;
                break;
            }
        }
    if (fault)
        return;
    for (int t = 1; t < groupCount; ++t) {
        StoreState::Table &table = state.table(t);
        // (Between its batches too, with none of its rows queued, until the
        // hold of its last refusal passes.)
        table.givingUp = m_refusedKinds.refusesNow(t, pending.test(at(t)), now);
        if (m_refusedKinds.refusesSome(t))
            table.refusedEvento = m_refusedKinds.evento(t);
        if (m_refusedKinds.refusesSome(t) && !table.givingUp)
            table.refusedAt = m_refusedKinds.refusedAt(t);
    }
}

StoreState StoreRecord::takeState(const TableRefusals &tables, WriterQueue &queue, Clock::time_point now)
{
    takeLetGo(tables, queue, now);
    logLetGo();
    StoreState state;
    state.fault = m_fault.cause.isEmpty() ? m_meeting : m_fault;
    holdOtherProgram(state, now);
    fillWaits(state, tables, queue, now);
    followRefusalHolds(state, now);
    if (state.paceTables != 0 && state.fault.cause.isEmpty())
        state.pace = m_slowBatches;
    else
        state.paceTables = 0;
    followOccurrence(state, queue);
    // Whose rows are queued is told only of rows that wait for the disk,
    // and only of the tables whose entries waited or whose rows were let go:
    // a state that changes at every row queued would be handed out as
    // often, and the others' rows never waited.
    for (int t = 1; t < groupCount; ++t)
        if (!state.draining || !(m_waitedTables.test(at(t)) || !m_since.table(t).letGo.isEmpty()))
            state.table(t).queued = 0;
    for (int t = 1; t < groupCount; ++t) {
        const StoreState::Table &since = m_since.table(t);
        StoreState::Table &table = state.table(t);
        table.givenUp = since.givenUp;
        table.letGo = since.letGo;
        table.cleared = since.cleared;
        table.removed = since.removed;
    }
    state.waited = m_since.waited;
    state.stored = m_since.stored;
    state.queueBound = queue.rowsPerTable();
    // (Told only while entries wait: a state that changes with every row
    // stored would be handed out as often.)
    for (int t = 1; t < groupCount && state.waits() && !state.draining; ++t) {
        const StoreState::Table &table = state.table(t);
        const bool waits = table.waiting > 0 || table.clearWaits || table.removalWaits;
        state.storing = state.storing || (!waits && m_storedAt[at(t)] && now - *m_storedAt[at(t)] <= kStoringHeld);
    }
    state.lost = queue.lostRows();
    endIfOver(state);
    logChanges(state);
    return state;
}

// Follows the occurrence through `state`: a wait goes on (and marks the
// tables whose entries waited), a table giving rows up keeps it going, and
// once neither holds the rows queued meanwhile are drained before its end.
void StoreRecord::followOccurrence(StoreState &state, const WriterQueue &queue)
{
    if (state.waits()) {
        trouble();
        m_since.waited = true;
        // (Rows stored by the attempt that found the wait count too.)
        m_since.stored = m_since.stored || m_storedInLast;
        m_drainUpTo = 0;
        for (int t = 1; t < groupCount; ++t) {
            const StoreState::Table &table = state.table(t);
            if (table.waiting > 0 || table.clearWaits || table.removalWaits)
                m_waitedTables.set(at(t));
        }
    } else if (state.ongoing()) {
        // A table gives rows up: the record goes on, and every row queued by
        // its end is done before the end.
        trouble();
        m_drainUpTo = 0;
    } else if (!m_ended && (m_since.waited || lettingGo())) {
        // The rows queued while entries waited, or until the bound last let
        // rows go, are stored before the record ends.
        if (m_drainUpTo == 0)
            m_drainUpTo = queue.lastId();
        state.draining = queue.oldestUnfinished() <= m_drainUpTo;
    }
}

// Ends the record once nothing is ongoing, with one line of the log that
// says how it ended.
void StoreRecord::endIfOver(const StoreState &state)
{
    if (!state.ongoing() && m_since.troubled() && !m_ended) {
        m_ended = true;
        // (The log counts this record's rows: it has no operator to put
        // losses away.)
        const StoreWords words = storeWords(state, state.lost - state.lostSince());
        if (state.lostSince() > 0)
            qCWarning(logStore).noquote() << words.text();
        else
            qCInfo(logStore).noquote() << words.text();
    }
}

// The log's lines for what waits and the rows given up, once per change of
// their cause.
void StoreRecord::logChanges(const StoreState &state)
{
    if (state.fault != m_faultLogged && !state.fault.cause.isEmpty()) {
        int rows = 0;
        QStringList clears;
        for (int t = 1; t < groupCount; ++t) {
            rows += state.table(t).waiting;
            if (state.table(t).clearWaits)
                clears << schema::eventTable(t);
        }
        QStringList waits;
        if (rows > 0 || clears.isEmpty())
            waits << QStringLiteral("Eventos aguardam gravação (%1 na fila)").arg(rows);
        if (!clears.isEmpty())
            waits << QStringLiteral("a exclusão dos registros de eventos de %1 aguarda")
                         .arg(clears.join(QStringLiteral(", ")));
        QString line = waits.join(QStringLiteral(" e ")) + QStringLiteral(": ") + logged(state.fault);
        line[0] = line[0].toUpper();
        qCWarning(logStore).noquote() << line;
    }
    m_faultLogged = state.fault;
    for (int t = 1; t < groupCount; ++t) {
        const StoreState::Table &table = state.table(t);
        if (table.refusal != m_refusalLogged[at(t)] && !table.refusal.cause.isEmpty())
            qCWarning(logStore).noquote()
                << QStringLiteral("Eventos de %1 aguardam gravação (%2 na fila): %3")
                       .arg(schema::eventTable(t), QString::number(table.waiting), loggedOf(t, table.refusal));
        m_refusalLogged[at(t)] = table.refusal;
        for (const StoreState::Loss &loss : table.givenUp) {
            QList<StoreWhy> &told = m_givenUpLogged[at(t)];
            if (told.contains(loss.why))
                continue;
            if (told.size() == StoreState::maxLossCauses)
                told.removeFirst();
            qCWarning(logStore).noquote()
                << QStringLiteral("Evento de %1 recusado pela tabela e descartado: %2; os eventos "
                                  "seguintes foram gravados.")
                       .arg(schema::eventTable(t), loggedOf(t, loss.why));
            told.append(loss.why);
        }
    }
}

} // namespace writer
} // namespace zelto
