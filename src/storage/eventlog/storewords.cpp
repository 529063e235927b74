#include "storage/eventlog/storewords.h"
#include "storage/eventlog/writer/writertypes.h"

#include "core/showntext.h"
#include "storage/schema/tables.h"

#include <QStringList>

#include <algorithm>
#include <functional>
#include <tuple>

namespace zelto {

namespace {

using Table = StoreState::Table;
using Kind = StoreWhy::Kind;

// Up to so many devices the summary names them; past it, it counts them.
constexpr int kFewDevices = 3;
// The summary's room for what waits and what was lost: past it, the
// devices are counted, not named.
constexpr int kSummarySize = 130;
// The longest line the summary's words make with the devices counted:
// past it, the losses' causes are left to the detail.
constexpr int kLongestSummary = 160;

std::uint32_t bit(int k)
{
    return EventCommit::bit(k);
}

int countOf(std::uint32_t tables)
{
    int count = 0;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        count += (tables & bit(k)) ? 1 : 0;
    return count;
}

// The device numbers of `tables` (bit k - 1 for table k): "01", "01 e 03",
// "01, 03 e 05".
QString numerosIn(std::uint32_t tables)
{
    QStringList numeros;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        if (tables & bit(k))
            numeros << deviceNumberText(k);
    const QString last = numeros.isEmpty() ? QString() : numeros.takeLast();
    return numeros.isEmpty() ? last : QStringLiteral("%1 e %2").arg(numeros.join(QStringLiteral(", ")), last);
}

// The devices after "de", every one named: "do dispositivo 01", "dos
// dispositivos 01 e 03".
QString ofDevices(std::uint32_t tables)
{
    return (countOf(tables) == 1 ? QStringLiteral("do dispositivo %1") : QStringLiteral("dos dispositivos %1"))
        .arg(numerosIn(tables));
}

// The same, short: past `few` devices, how many ("de 12 dispositivos").
QString ofDevicesShort(std::uint32_t tables, int few = kFewDevices)
{
    const int count = countOf(tables);
    return count > few ? QStringLiteral("de %1 dispositivos").arg(count) : ofDevices(tables);
}

// The database's own words for a cause (a trigger's message, the
// constraint that failed), whole on one line, bounded only as any message
// is: the band cuts its line where it must, and «Detalhes dos avisos» shows
// each reason to its end.
QString reasonText(const QString &reason)
{
    return shownText(QString(reason).replace(QLatin1Char('\n'), QLatin1Char(' ')), kShownTextSize, 1);
}

// A cause in words, with the database's own beside it: a table's damaged
// page is the table's, not the whole file's.
QString whyText(const StoreWhy &why, bool ofTable)
{
    if (why.kind == Kind::Damaged && ofTable)
        return QStringLiteral("a tabela está danificada no arquivo do banco de dados");
    const QString reason = reasonText(why.reason);
    if (reason.isEmpty())
        return why.cause;
    if (why.kind == Kind::Refused)
        return QStringLiteral("motivo: \"%1\"").arg(reason);
    return QStringLiteral("%1, \"%2\"").arg(why.cause, reason);
}

// A cause in a word or two, for the summary: a noun phrase that reads the
// same after what waits and after a count ("aguardam gravação (recusa da
// tabela)", "1 evento … descartado (recusa da tabela)"), in the number of
// the `tables` it is of (1 or more).
QString causeWord(const StoreWhy &why, bool ofTable, int tables = 1)
{
    const bool many = tables > 1;
    switch (why.kind) {
    case Kind::Busy:
        return QStringLiteral("bloqueio de outro programa");
    case Kind::OwnWriter:
        return QStringLiteral("gravação anterior não concluída");
    case Kind::ReadOnly:
        return QStringLiteral("arquivo somente leitura");
    case Kind::Full:
        return QStringLiteral("disco cheio");
    case Kind::Disk:
        return QStringLiteral("erro de disco");
    case Kind::CantOpen:
        return QStringLiteral("arquivo inacessível");
    case Kind::Damaged:
        if (!ofTable)
            return QStringLiteral("arquivo danificado");
        return many ? QStringLiteral("tabelas danificadas") : QStringLiteral("tabela danificada");
    case Kind::MissingTable:
        return many ? QStringLiteral("tabelas não encontradas") : QStringLiteral("tabela não encontrada");
    case Kind::Refused:
        return many ? QStringLiteral("recusa das tabelas") : QStringLiteral("recusa da tabela");
    case Kind::SlowDisk:
        return QStringLiteral("disco lento");
    case Kind::SlowTable:
        return QStringLiteral("tabela lenta %1").arg(ofDevicesShort(why.tables));
    case Kind::HeldBack:
        return QStringLiteral("recusas %1").arg(ofDevicesShort(why.tables));
    case Kind::FileEmptied:
        return QStringLiteral("arquivo vazio");
    case Kind::Many:
        return QStringLiteral("outros motivos");
    case Kind::Other:
        break;
    }
    return QStringLiteral("erro no banco de dados");
}

// "1 evento", "N eventos".
QString eventos(int rows)
{
    return rows == 1 ? QStringLiteral("1 evento") : QStringLiteral("%1 eventos").arg(rows);
}

// Tables with the same cause (and the same Evento of their rows, empty
// when they differ), and their rows.
struct Group {
    std::uint32_t tables = 0;
    StoreWhy why;
    bool flag = false;
    int rows = 0;
    QString evento;
};

// The tables `pick` gives causes and rows for (rows 0: none), grouped by
// cause, in table order.
QList<Group> groups(const StoreState &state, const std::function<QList<Group>(const Table &)> &pick)
{
    QList<Group> found;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        for (const Group &g : pick(state.table(k))) {
            auto it = std::find_if(found.begin(), found.end(),
                                   [&](const Group &f) { return f.why == g.why && f.flag == g.flag; });
            if (it == found.end())
                it = found.insert(found.end(), Group{0, g.why, g.flag, 0, g.evento});
            else if (it->evento != g.evento)
                it->evento.clear();
            it->tables |= bit(k);
            it->rows += g.rows;
        }
    return found;
}

// A table's losses as groups of their own.
QList<Group> lossGroups(const StoreState::Losses &losses)
{
    QList<Group> found;
    for (const StoreState::Loss &loss : losses)
        found.append(Group{0, loss.why, loss.waiting, loss.rows, loss.evento});
    return found;
}

// Whether table t's entries wait behind its own refusal.
bool refuses(const Table &t)
{
    return (t.waiting > 0 || t.clearWaits || t.removalWaits) && !t.refusal.cause.isEmpty();
}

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

Waits waitsIn(const StoreState &state)
{
    Waits waits;
    waits.fault = !state.fault.cause.isEmpty();
    if (waits.fault)
        waits.causes << state.fault;
    for (int k = 1; k <= StoreState::tableCount; ++k) {
        const Table &t = state.table(k);
        if (!waits.fault && refuses(t) && t.refusal.kind == Kind::Damaged) {
            waits.damaged |= bit(k);
            continue;
        }
        if (!waits.fault && t.givingUp && !t.clearWaits && !t.removalWaits) {
            waits.givingUp |= bit(k);
            continue;
        }
        waits.rows |= t.waiting > 0 ? bit(k) : 0;
        waits.clears |= t.clearWaits ? bit(k) : 0;
        // A deletion behind rows or a clear that wait makes them moot: only
        // a lone one is told.
        waits.removals |= t.removalWaits && t.waiting == 0 && !t.clearWaits ? bit(k) : 0;
        if (!waits.fault && refuses(t) && !waits.causes.contains(t.refusal))
            waits.causes << t.refusal;
    }
    if (!waits.fault && !state.pace.cause.isEmpty())
        waits.paced = state.paceTables & ~(waits.rows | waits.clears | waits.removals | waits.damaged | waits.givingUp);
    return waits;
}

// The tables of `waits` whose entries wait (rows, clears, deletions).
std::uint32_t waitingTables(const Waits &waits)
{
    return waits.rows | waits.clears | waits.removals;
}

// Why the writer did not keep up when the queue's bound let rows go since
// everything was last stored, in a word or two: "disco lento", the slow
// table ("tabela lenta do dispositivo 05"), "vários motivos" for both;
// empty when no rows were let go for the writer's pace.
QString paceWord(const StoreState &state)
{
    QStringList words;
    for (const Table &t : state.tables)
        for (const StoreState::Loss &loss : t.letGo)
            if (loss.why.kind == Kind::SlowDisk || loss.why.kind == Kind::SlowTable)
                if (const QString word = causeWord(loss.why, true); !words.contains(word))
                    words << word;
    return words.size() > 1 ? QStringLiteral("vários motivos") : words.value(0);
}

// The tables that hold rows in the queue.
std::uint32_t queuedTables(const StoreState &state)
{
    std::uint32_t tables = 0;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        tables |= state.table(k).queued > 0 ? bit(k) : 0;
    return tables;
}

// The cause of what waits, in a word or two: one word for every cause that
// reads the same (ten tables' own reasons are all "recusa das tabelas"),
// "vários motivos" for several.
QString waitWord(const Waits &waits)
{
    QStringList words;
    const int tables = countOf(waitingTables(waits));
    for (const StoreWhy &why : waits.causes)
        if (const QString word = causeWord(why, !waits.fault, tables); !words.contains(word))
            words << word;
    return words.size() == 1 ? words.first() : QStringLiteral("vários motivos");
}

// "A tabela do dispositivo 03 está danificada: substitua o arquivo do banco
// de dados": the damaged tables, and what the operator must do.
QString damagedSummary(std::uint32_t tables, int few)
{
    return (countOf(tables) == 1 ? QStringLiteral("A tabela %1 está danificada: substitua o arquivo do banco de dados")
                                 : QStringLiteral("As tabelas %1 estão danificadas: substitua o arquivo do banco de "
                                                  "dados"))
        .arg(ofDevicesShort(tables, few));
}

// The Evento every table of `tables` refuses, empty when they differ.
QString refusedEvento(const StoreState &state, std::uint32_t tables)
{
    QString evento;
    for (int k = 1; k <= StoreState::tableCount; ++k) {
        if (!(tables & bit(k)))
            continue;
        const QString &own = state.table(k).refusedEvento;
        if (own.isEmpty() || (!evento.isEmpty() && own != evento))
            return {};
        evento = own;
    }
    return evento;
}

// "os eventos \"Saida\"", or "parte dos eventos" when the Eventos refused
// differ.
QString refusedRows(const StoreState &state, std::uint32_t tables)
{
    const QString evento = refusedEvento(state, tables);
    return evento.isEmpty() ? QStringLiteral("parte dos eventos") : QStringLiteral("os eventos \"%1\"").arg(evento);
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
        if (waits.rows != 0)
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

// The wider count of the first line, named: the rows lost before this
// record that the operator has not put away; and after an end that tells no
// loss, the exit's count since the start. Each a number of its own span,
// never read as this wait's loss.
void sinceText(const StoreState &state, const LostClauses &lost, bool ended, QStringList &detail)
{
    // (A wider count alone on the line says it all there.)
    if (lost.unseen > lost.ownRows && lost.ownRows > 0) {
        const QString since = lost.sinceClosed ? QStringLiteral("Desde o último aviso fechado")
                                               : QStringLiteral("Desde o início do programa");
        const QString were = lost.unseen == 1 ? QStringLiteral("foi descartado") : QStringLiteral("foram descartados");
        detail << QStringLiteral("%1, %2 %3, %4 nesta ocorrência e %5 em ocorrências anteriores.")
                      .arg(since, eventos(lost.unseen), were, QString::number(lost.ownRows),
                           QString::number(lost.unseen - lost.ownRows));
    }
    if (ended && !lost.any() && state.lost > 0)
        detail << (state.lost == 1
                       ? QStringLiteral("Desde o início do programa, 1 evento não pôde ser gravado no banco de dados.")
                       : QStringLiteral("Desde o início do programa, %1 eventos não puderam ser gravados no banco de "
                                        "dados.")
                             .arg(state.lost));
}

// "Motivo da recusa da tabela do dispositivo 01: \"cheia\".": why the
// tables' rows wait (that they wait is the summary's).
QString refusalReason(std::uint32_t tables, const StoreWhy &why)
{
    const QString reason = why.kind == Kind::Refused && !why.reason.isEmpty()
                               ? QStringLiteral("\"%1\"").arg(reasonText(why.reason))
                               : whyText(why, true);
    return (countOf(tables) == 1 ? QStringLiteral("Motivo da recusa da tabela %1: %2.")
                                 : QStringLiteral("Motivo da recusa das tabelas %1: %2."))
        .arg(ofDevices(tables), reason);
}

// A device deletion that waits for the database: its window is answered
// once it is done or refused.
QString removalWaitsText(std::uint32_t tables, const QString &cause)
{
    return QStringLiteral("A exclusão %1 aguarda o banco de dados (%2).").arg(ofDevices(tables), cause);
}

QStringList clearsWaitText(std::uint32_t tables, const QString &cause)
{
    return {QStringLiteral("Não foi possível apagar os registros de eventos %1 (%2).").arg(ofDevices(tables), cause),
            QStringLiteral("Eles serão apagados assim que o banco de dados permitir.")};
}

// The fault of the whole file, and what waits behind it.
void faultText(const Waits &waits, const StoreState &state, QStringList &parts)
{
    const QString cause = whyText(state.fault, false);
    // (A deletion alone is told as waiting by the summary: the fault in
    // full words.)
    if (waits.rows == 0 && waits.clears == 0 && waits.removals != 0)
        parts << QStringLiteral("Não foi possível gravar no banco de dados (%1).").arg(cause);
    else if (waits.clears == 0)
        parts << eventsWaitingSentences(cause);
    else if (waits.rows == 0)
        parts << clearsWaitText(waits.clears, cause);
    else
        parts << QStringLiteral("Não foi possível gravar no banco de dados (%1).").arg(cause)
              << QStringLiteral("Os eventos serão gravados, e os registros de eventos %1 serão apagados, assim que o "
                                "banco de dados permitir.")
                     .arg(ofDevices(waits.clears));
}

// The damaged tables: their rows cannot be stored until the file is
// replaced, and the next start refuses the file.
void damagedText(const Waits &waits, QStringList &parts)
{
    if (waits.damaged == 0)
        return;
    // (That it is damaged and what to do is the summary's: this says what
    // follows from it.)
    parts << QStringLiteral("Os eventos %1 não poderão ser gravados até que o arquivo do banco de dados seja "
                            "substituído por uma cópia de segurança, e o programa não abrirá este arquivo ao iniciar.")
                 .arg(ofDevices(waits.damaged));
}

// The tables that refuse some rows and store the others, by what they
// refuse.
void givingUpText(const Waits &waits, QStringList &parts)
{
    if (waits.givingUp == 0)
        return;
    // (What they refuse is said by the summary: this says what becomes of
    // those rows.)
    parts << (countOf(waits.givingUp) == 1
                  ? QStringLiteral("Cada evento que a tabela %1 recusa é descartado assim que ela grava um evento "
                                   "seguinte.")
                  : QStringLiteral("Cada evento que as tabelas %1 recusam é descartado assim que a sua tabela grava "
                                   "um evento seguinte."))
                 .arg(ofDevices(waits.givingUp));
}

// What slows the writer's batches down, without its full stop: a slow
// table ("A tabela do dispositivo 05 grava lentamente …"), or the disk.
QString paceSentence(const StoreWhy &why)
{
    if (why.kind == Kind::SlowTable)
        return QStringLiteral("A tabela %1 grava lentamente (por um gatilho de outro programa, por exemplo) e "
                              "atrasa a gravação de todos os dispositivos")
            .arg(ofDevices(why.tables));
    return QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles chegam");
}

// Whether rows were let go for the writer's pace slowed by `pace`: their
// sentence (letGoText) says what slows it, with their count.
bool letGoFor(const StoreState &state, const StoreWhy &pace)
{
    for (const Table &t : state.tables)
        for (const StoreState::Loss &loss : t.letGo)
            if ((loss.why.kind == Kind::SlowDisk || loss.why.kind == Kind::SlowTable) && !loss.waiting
                && paceSentence(loss.why) == paceSentence(pace))
                return true;
    return false;
}

// What slows the writer's batches down while rows wait for its pace, unless
// the rows let go for it say so.
void paceText(const StoreState &state, const Waits &waits, QStringList &parts)
{
    if (waits.paced == 0 || letGoFor(state, state.pace))
        return;
    parts << paceSentence(state.pace) + QLatin1Char('.');
}

// The tables whose entries wait behind their refusal, by cause: what of
// theirs waits; and that the other tables' rows are being stored, while
// they are in fact (`storing`).
void refusalsText(const StoreState &state, const Waits &waits, QStringList &parts)
{
    // Each kind of entry of the tables `tables`, grouped by their refusal.
    const auto told = [&](std::uint32_t tables, bool (*waitsHere)(const Table &)) {
        QList<Group> found;
        for (Group g : groups(state, [waitsHere](const Table &t) -> QList<Group> {
                 if (!waitsHere(t) || t.refusal.cause.isEmpty())
                     return {};
                 return {Group{0, t.refusal, false, t.waiting, {}}};
             }))
            if ((g.tables &= tables) != 0)
                found << g;
        return found;
    };
    for (const Group &g : told(waits.rows, [](const Table &t) { return t.waiting > 0; }))
        parts << refusalReason(g.tables, g.why);
    // (A clear or a deletion the summary tells as waiting: its reason.)
    for (const Group &g : told(waits.clears, [](const Table &t) { return t.clearWaits; }))
        parts << (waits.rows == 0 ? QStringList{refusalReason(g.tables, g.why)}
                                  : clearsWaitText(g.tables, whyText(g.why, true)));
    for (const Group &g : told(waits.removals, [](const Table &t) { return t.removalWaits; }))
        parts << (waits.rows == 0 && waits.clears == 0 ? refusalReason(g.tables, g.why)
                                                       : removalWaitsText(g.tables, whyText(g.why, true)));
    damagedText(waits, parts);
    givingUpText(waits, parts);
    paceText(state, waits, parts);
    if ((waitingTables(waits) | waits.damaged) != 0 && state.storing)
        parts << QStringLiteral("Os eventos dos outros dispositivos continuam sendo gravados.");
}

// The tables known to refuse some of their rows only from those they refused
// earlier, in the past: «A tabela do dispositivo 01 recusou os eventos
// "Saida" às 10h41.»
void refusedEarlierText(const StoreState &state, QStringList &parts)
{
    for (int k = 1; k <= StoreState::tableCount; ++k)
        if (const QDateTime &at = state.table(k).refusedAt; at.isValid())
            parts << QStringLiteral("A tabela %1 recusou %2 às %3.")
                         .arg(ofDevices(bit(k)), refusedRows(state, bit(k)), at.toString(QStringLiteral("HH'h'mm")));
}

// The rows given up since everything was last stored, by cause: a table
// that refused rows of one Evento is told as refusing those.
void givenUpText(const StoreState &state, QStringList &parts)
{
    const auto givenUp = groups(state, [](const Table &t) { return lossGroups(t.givenUp); });
    for (const Group &g : givenUp) {
        const QString what = g.evento.isEmpty() ? eventos(g.rows)
                                                : QStringLiteral("%1 \"%2\"").arg(eventos(g.rows), g.evento);
        parts << (g.rows == 1 ? QStringLiteral("O banco de dados recusou %1 %2 (%3), que foi descartado nesta "
                                               "ocorrência.")
                              : QStringLiteral("O banco de dados recusou %1 %2 (%3), que foram descartados nesta "
                                               "ocorrência."))
                     .arg(what, ofDevices(g.tables), whyText(g.why, true));
    }
}

// The rows the queue's bound let go since everything was last stored, by
// cause, each said once: as the disk did not keep up, as a slow table or the
// tries of tables that refuse held the others back, or while they waited
// (for a cause the detail tells already, `told`, without it again).
void letGoText(const StoreState &state, const QList<StoreWhy> &told, QStringList &parts)
{
    const auto letGo = groups(state, [](const Table &t) { return lossGroups(t.letGo); });
    for (const Group &g : letGo) {
        const QString rows =
            g.rows == 1
                ? QStringLiteral("1 evento %1 foi descartado").arg(ofDevices(g.tables))
                : QStringLiteral("%1 eventos %2 foram descartados").arg(QString::number(g.rows), ofDevices(g.tables));
        if (g.why.kind == Kind::HeldBack)
            parts << (countOf(g.why.tables) == 1
                          ? QStringLiteral("A tabela %1, que recusa eventos, atrasa a gravação dos outros "
                                           "dispositivos, e %2 nesta ocorrência.")
                          : QStringLiteral("As tabelas %1, que recusam eventos, atrasam a gravação dos outros "
                                           "dispositivos, e %2 nesta ocorrência."))
                         .arg(ofDevices(g.why.tables), rows);
        else if (!g.flag || g.why.kind == Kind::SlowTable)
            parts << QStringLiteral("%1, e %2 nesta ocorrência.").arg(paceSentence(g.why), rows);
        else {
            const QString waited =
                told.contains(g.why) ? QStringLiteral("Dos eventos %1 que aguardavam gravação").arg(ofDevices(g.tables))
                                     : QStringLiteral("Dos eventos %1 que aguardavam gravação (%2)")
                                           .arg(ofDevices(g.tables), whyText(g.why, true));
            parts << (g.rows == 1 ? QStringLiteral("%1, o mais antigo foi descartado nesta ocorrência, pois o "
                                                   "registro de eventos de cada dispositivo guarda apenas os últimos "
                                                   "%2.")
                                        .arg(waited, QString::number(schema::eventTableRows))
                                  : QStringLiteral("%1, os %2 mais antigos foram descartados nesta ocorrência, pois o "
                                                   "registro de eventos de cada dispositivo guarda apenas os últimos "
                                                   "%3.")
                                        .arg(waited, QString::number(g.rows), QString::number(schema::eventTableRows)));
        }
    }
}

// What was done with what waited, besides storing it: the logs cleared and
// the devices deleted after entries of theirs waited.
void doneText(const StoreState &state, QStringList &parts)
{
    std::uint32_t cleared = 0, removed = 0;
    for (int k = 1; k <= StoreState::tableCount; ++k) {
        cleared |= state.table(k).cleared ? bit(k) : 0;
        removed |= state.table(k).removed ? bit(k) : 0;
    }
    if (cleared != 0)
        parts << (countOf(cleared) == 1 ? QStringLiteral("O registro de eventos %1 foi apagado.")
                                        : QStringLiteral("Os registros de eventos %1 foram apagados."))
                     .arg(ofDevices(cleared));
    if (removed != 0)
        parts << (countOf(removed) == 1
                      ? QStringLiteral("O dispositivo %1 foi excluído com os seus eventos pendentes.")
                      : QStringLiteral("Os dispositivos %1 foram excluídos com os seus eventos pendentes."))
                     .arg(numerosIn(removed));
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
    return {QStringLiteral("Não foi possível gravar eventos no banco de dados (%1).").arg(cause),
            QStringLiteral("Eles serão gravados assim que o banco de dados permitir.")};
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
