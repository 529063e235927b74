#include "storage/eventlog/state/storewords.h"

#include "storage/eventlog/state/detailwords.h"
#include "storage/eventlog/state/wordparts.h"

#include <QStringList>

#include <algorithm>
#include <tuple>

// The summary of the store's state, one line with its losses, and the
// words as a whole: the summary, then the detail (detailwords.cpp).

namespace zelto {

using namespace storewords;

namespace {

// The summary's room for what waits and what was lost: past it, the
// devices are counted, not named.
constexpr int kSummarySize = 130;
// The longest line the summary's words make with the devices counted:
// past it, the losses' causes are left to the detail.
constexpr int kLongestSummary = 160;

// "A tabela do dispositivo 03 está danificada: substitua o arquivo do banco
// de dados": the damaged tables, and what the operator must do.
QString damagedSummary(std::uint32_t tables, int few)
{
    return (countOf(tables) == 1 ? QStringLiteral("A tabela %1 está danificada: substitua o arquivo do banco de dados")
                                 : QStringLiteral("As tabelas %1 estão danificadas: substitua o arquivo do banco de "
                                                  "dados"))
        .arg(ofDevicesShort(tables, few));
}

// "A tabela do dispositivo 06 recusa os eventos \"Saida\"": the tables that
// refuse some of their rows and store the others.
QString givingUpSummary(const StoreState &state, std::uint32_t tables, int few)
{
    return (countOf(tables) == 1 ? QStringLiteral("A tabela %1 recusa %2") : QStringLiteral("As tabelas %1 recusam %2"))
        .arg(ofDevicesShort(tables, few), refusedRows(state, tables));
}

// The summary's words for what waits: which devices (or how many), and why
// in a word or two; for rows that waited and are still being stored, whose.
// Empty when nothing waits and nothing drains. Past `few` devices, each
// clause counts them.
QString waitSummary(const StoreState &state, const Waits &waits, int few)
{
    if (!waits.any() && waits.givingUp == 0) {
        if (!state.draining)
            return {};
        // Draining: nothing waits behind a cause, rows queued while
        // something did are still to be stored.
        const std::uint32_t queued = queuedTables(state);
        if (const QString pace = paceWord(state); !pace.isEmpty())
            return queued != 0
                       ? QStringLiteral("Eventos %1 aguardam gravação (%2)").arg(ofDevicesShort(queued, few), pace)
                       : QStringLiteral("Eventos aguardam gravação (%1)").arg(pace);
        return queued != 0
                   ? QStringLiteral("Eventos %1 que aguardavam estão sendo gravados").arg(ofDevicesShort(queued, few))
                   : QStringLiteral("Os eventos que aguardavam estão sendo gravados");
    }
    QStringList clauses;
    if (waits.damaged != 0)
        clauses << damagedSummary(waits.damaged, few);
    if (waits.givingUp != 0)
        clauses << givingUpSummary(state, waits.givingUp, few);
    if (waits.fault || waitingTables(waits) != 0) {
        const QString why = waitWord(waits);
        const bool checking = waits.fault && state.fault.kind == Kind::Checking;
        if (waits.rows != 0 && checking)
            clauses << QStringLiteral("Eventos %1 aguardam a verificação do banco de dados")
                           .arg(ofDevicesShort(waits.rows, few));
        else if (waits.clears != 0 && checking)
            clauses << QStringLiteral("A limpeza dos eventos %1 aguarda a verificação do banco de dados")
                           .arg(ofDevicesShort(waits.clears, few));
        else if (waits.removals != 0 && checking)
            clauses << QStringLiteral("A exclusão %1 aguarda a verificação do banco de dados")
                           .arg(ofDevicesShort(waits.removals, few));
        else if (waits.rows != 0)
            clauses << QStringLiteral("Eventos %1 aguardam gravação (%2)").arg(ofDevicesShort(waits.rows, few), why);
        else if (waits.clears != 0)
            clauses << QStringLiteral("A limpeza dos eventos %1 aguarda o banco de dados (%2)")
                           .arg(ofDevicesShort(waits.clears, few), why);
        else if (waits.removals != 0)
            clauses << QStringLiteral("A exclusão %1 aguarda o banco de dados (%2)")
                           .arg(ofDevicesShort(waits.removals, few), why);
        else
            clauses << QStringLiteral("Nenhum evento pode ser gravado (%1)").arg(why);
    }
    if (waits.paced != 0)
        clauses << QStringLiteral("Eventos %1 aguardam gravação (%2)")
                       .arg(ofDevicesShort(waits.paced, few), causeWord(state.pace, true));
    // One sentence: the clauses after the first begin in lower case.
    for (qsizetype i = 1; i < clauses.size(); ++i)
        clauses[i][0] = clauses[i][0].toLower();
    return clauses.join(QStringLiteral("; "));
}

// The tables with rows given up or let go since everything was last stored.
std::uint32_t lossTables(const StoreState &state)
{
    std::uint32_t tables = 0;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        tables |= !state.table(k).givenUp.isEmpty() || !state.table(k).letGo.isEmpty() ? bit(k) : 0;
    return tables;
}

// Why the rows lost since everything was last stored left, in a word or
// two: one kind of loss is named, several are "vários motivos". Rows given
// up only by tables the summary already tells as refusing them, and the
// writer's pace (paceWord) where the summary already says it, are not said
// again: empty then.
QString lossWord(const StoreState &state, const Waits &waits, bool saidSlow)
{
    QStringList givenUp;
    StoreWhy givenUpWhy;
    std::uint32_t givenUpTables = 0;
    bool letGoWaiting = false, letGoSlow = false;
    for (int k = 1; k <= StoreState::tableCount; ++k) {
        const Table &t = state.table(k);
        for (const StoreState::Loss &loss : t.givenUp) {
            givenUpTables |= bit(k);
            if (const QString word = causeWord(loss.why, true); !givenUp.contains(word)) {
                givenUp << word;
                givenUpWhy = loss.why;
            }
        }
        for (const StoreState::Loss &loss : t.letGo)
            (loss.waiting || loss.why.kind == Kind::HeldBack ? letGoWaiting : letGoSlow) = true;
    }
    const int kinds = (givenUp.isEmpty() ? 0 : 1) + (letGoWaiting ? 1 : 0) + (letGoSlow ? 1 : 0);
    if (kinds > 1 || givenUp.size() > 1)
        return QStringLiteral("vários motivos");
    if (!givenUp.isEmpty()) {
        // (Said by "A tabela … recusa …" of every table it is of.)
        if ((givenUpTables & ~waits.givingUp) == 0)
            return {};
        return causeWord(givenUpWhy, true, countOf(givenUpTables));
    }
    return letGoSlow && !saidSlow ? QStringLiteral("limite da fila, %1").arg(paceWord(state))
                                  : QStringLiteral("limite da fila");
}

// A cause's word as of one table: the same reason of one table and of many
// reads the same.
QString inOne(QString word)
{
    return word.replace(QStringLiteral("recusa das tabelas"), QStringLiteral("recusa da tabela"))
        .replace(QStringLiteral("tabelas não encontradas"), QStringLiteral("tabela não encontrada"));
}

QString descartados(int rows)
{
    return rows == 1 ? QStringLiteral("descartado") : QStringLiteral("descartados");
}

LostClauses lostSummary(const StoreState &state, const Waits &waits, int lostPutAway, bool saidSlow, int few,
                        bool withWhy)
{
    LostClauses lost;
    // (Less than this record's only once its own end was put away: none.)
    lost.unseen = std::max(state.lost - lostPutAway, 0);
    if (lost.unseen <= 0)
        return lost;
    lost.ownRows = std::min(state.lostSince(), lost.unseen);
    lost.sinceClosed = lostPutAway > 0;
    if (lost.ownRows > 0) {
        const int own = lost.ownRows;
        const QString devices = ofDevicesShort(lossTables(state), few);
        lost.own = QStringLiteral("%1 %2 %3").arg(eventos(own), devices, descartados(own));
        const QString why = lossWord(state, waits, saidSlow);
        // (Refusals, said of the wait just before, are not said again.)
        if (inOne(why) == QStringLiteral("recusa da tabela") && waitingTables(waits) != 0 && !waits.fault
            && inOne(waitWord(waits)) == inOne(why))
            lost.own = QStringLiteral("%1 %2 %3")
                           .arg(eventos(own), devices,
                                own == 1 ? QStringLiteral("recusado e descartado")
                                         : QStringLiteral("recusados e descartados"));
        else if (!why.isEmpty() && withWhy)
            lost.own += QStringLiteral(" (%1)").arg(why);
    }
    // (After the record's own, "descartados" is said already.)
    const auto count = [&](int rows, const QString &since) {
        return lost.own.isEmpty() ? QStringLiteral("%1 %2 %3").arg(eventos(rows), descartados(rows), since)
                                  : QStringLiteral("%1 %2").arg(eventos(rows), since);
    };
    if (lost.unseen > lost.ownRows)
        lost.wider = count(lost.unseen, lost.sinceClosed ? QStringLiteral("desde o último aviso fechado")
                                                         : QStringLiteral("desde o início"));
    else if (state.lost > lost.ownRows)
        lost.wider = count(state.lost, QStringLiteral("desde o início"));
    return lost;
}

// The summary of an occurrence that has ended, with `lost` its losses'
// clauses; what was done beside storing (logs cleared, devices deleted)
// goes to `detail` unless it is the end itself.
QString endSummary(const StoreState &state, const LostClauses &lost, QStringList &detail)
{
    QStringList done;
    doneText(state, done);
    // Nothing stored, nothing lost: what was done is the end, said first (a
    // log cleared as asked is never told as events deleted), with the rows
    // lost before it after it.
    if (!state.stored && lost.own.isEmpty() && !done.isEmpty()) {
        QString end = done.join(QLatin1Char(' '));
        if (!lost.wider.isEmpty())
            end = QStringLiteral("%1; %2.").arg(end.chopped(1), lost.wider);
        return end;
    }
    detail << done;
    const QString stored = done.isEmpty()
                               ? QStringLiteral("Os eventos pendentes foram gravados no banco de dados")
                               : QStringLiteral("Os eventos pendentes foram gravados no banco de dados ou apagados");
    QString end;
    if (lost.own.isEmpty())
        end = lost.wider.isEmpty() ? stored : QStringLiteral("%1; %2").arg(stored, lost.wider);
    else if (!state.stored)
        end = QStringLiteral("Nenhum evento pendente foi gravado; %1").arg(lost.joined());
    else
        end = QStringLiteral("%1, exceto %2").arg(stored, lost.joined());
    return end + QLatin1Char('.');
}

} // namespace

QStringList eventsWaitingSentences(const QString &cause)
{
    return waitingSentences(cause);
}

StoreWords storeWords(const StoreState &state, int lostPutAway)
{
    StoreWords words;
    if (!state.troubled())
        return words;
    const Waits waits = waitsIn(state);
    const bool ongoing = state.ongoing();
    // The devices named where the line has room for them, counted where it
    // has not; past the longest line, the losses' causes left to the detail.
    QString wait;
    LostClauses lost;
    for (const auto &[few, withWhy, room] :
         {std::tuple{kFewDevices, true, kSummarySize}, {1, true, kLongestSummary}, {1, false, 0}}) {
        wait = waitSummary(state, waits, few);
        const QString pace = paceWord(state);
        lost = lostSummary(state, waits, lostPutAway,
                           !pace.isEmpty() && wait.contains(QStringLiteral("(%1)").arg(pace)), few, withWhy);
        if (wait.size() + lost.joined().size() <= room)
            break;
    }
    QStringList &detail = words.detailSentences;
    if (ongoing) {
        QStringList clauses{wait, lost.joined()};
        clauses.removeAll(QString());
        words.summary = clauses.join(QStringLiteral("; ")) + QLatin1Char('.');
        if (waits.fault)
            faultText(waits, state, detail);
        else
            refusalsText(state, waits, detail);
    } else {
        words.summary = endSummary(state, lost, detail);
    }
    refusedEarlierText(state, detail);
    givenUpText(state, detail);
    letGoText(state, ongoing ? waits.causes : QList<StoreWhy>{}, detail);
    sinceText(state, lost, !ongoing, detail);
    words.coloured = ongoing || lost.any();
    words.dismissible = !ongoing;
    words.leavesByItself = !ongoing && !lost.any();
    return words;
}

} // namespace zelto
