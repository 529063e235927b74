#include "storage/storewords.h"

#include "core/showntext.h"
#include "storage/eventlog.h"

#include <QStringList>

#include <algorithm>
#include <functional>

namespace zelto {

namespace {

using Table = StoreState::Table;
using Kind = StoreWhy::Kind;

// Up to so many devices the summary names them; past it, it counts them.
constexpr int kFewDevices = 3;
// The most of the database's own words one cause shows.
constexpr int kReasonSize = 120;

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
            numeros << EventLog::numeroOf(k);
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

// The same, short: past a few devices, how many ("de 12 dispositivos").
QString ofDevicesShort(std::uint32_t tables)
{
    const int count = countOf(tables);
    return count > kFewDevices ? QStringLiteral("de %1 dispositivos").arg(count) : ofDevices(tables);
}

// A cause in words, with the database's own beside it (cut to a bound): a
// table's damaged page is the table's, not the whole file's.
QString whyText(const StoreWhy &why, bool ofTable)
{
    if (why.kind == Kind::Damaged && ofTable)
        return QStringLiteral("a tabela está danificada no arquivo do banco de dados");
    const QString reason = shownText(why.reason, kReasonSize, 1);
    if (reason.isEmpty())
        return why.cause;
    if (why.kind == Kind::Refused)
        return QStringLiteral("motivo: \"%1\"").arg(reason);
    return QStringLiteral("%1, \"%2\"").arg(why.cause, reason);
}

// A cause in a word or two, for the summary.
QString causeWord(const StoreWhy &why, bool ofTable)
{
    switch (why.kind) {
    case Kind::Busy:
        return QStringLiteral("ocupado por outro programa");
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
        return ofTable ? QStringLiteral("tabela danificada") : QStringLiteral("arquivo danificado");
    case Kind::MissingTable:
        return QStringLiteral("tabela não encontrada");
    case Kind::Refused:
        return QStringLiteral("recusados pela tabela");
    case Kind::SlowDisk:
        return QStringLiteral("disco lento");
    case Kind::FileEmptied:
        return QStringLiteral("arquivo vazio");
    case Kind::Many:
        return QStringLiteral("outros motivos");
    case Kind::Other:
        break;
    }
    return QStringLiteral("erro no banco de dados");
}

// "1 evento", "N eventos", and the agreeing word after it.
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

// What waits, worked out from the state once for both texts.
struct Waits {
    bool fault = false;
    std::uint32_t rows = 0, clears = 0, removals = 0;
    // The causes of what waits: the fault, or each table's refusal.
    QList<StoreWhy> causes;
    bool any() const { return fault || rows != 0 || clears != 0 || removals != 0; }
};

Waits waitsIn(const StoreState &state)
{
    Waits waits;
    waits.fault = !state.fault.cause.isEmpty();
    if (waits.fault)
        waits.causes << state.fault;
    for (int k = 1; k <= StoreState::tableCount; ++k) {
        const Table &t = state.table(k);
        waits.rows |= t.waiting > 0 ? bit(k) : 0;
        waits.clears |= t.clearWaits ? bit(k) : 0;
        // A deletion behind rows or a clear that wait makes them moot: only
        // a lone one is told.
        waits.removals |= t.removalWaits && t.waiting == 0 && !t.clearWaits ? bit(k) : 0;
        if (!waits.fault && (t.waiting > 0 || t.clearWaits || t.removalWaits) && !t.refusal.cause.isEmpty()
            && !waits.causes.contains(t.refusal))
            waits.causes << t.refusal;
    }
    return waits;
}

// Whether the rows the queue's bound let go since everything was last stored
// include some as the disk does not keep up.
bool diskBehind(const StoreState &state)
{
    return std::any_of(state.tables.begin(), state.tables.end(), [](const Table &t) {
        return std::any_of(t.letGo.begin(), t.letGo.end(), [](const StoreState::Loss &loss) { return !loss.waiting; });
    });
}

// The tables that hold rows in the queue.
std::uint32_t queuedTables(const StoreState &state)
{
    std::uint32_t tables = 0;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        tables |= state.table(k).queued > 0 ? bit(k) : 0;
    return tables;
}

// The summary's words for what waits: which devices (or how many), and why
// in a word or two.
QString waitSummary(const StoreState &state, const Waits &waits)
{
    if (!waits.any()) {
        // Draining: nothing waits behind a cause, rows queued while
        // something did are still to be stored.
        const std::uint32_t queued = queuedTables(state);
        if (diskBehind(state))
            return queued != 0
                       ? QStringLiteral("Eventos %1 aguardam gravação (disco lento)").arg(ofDevicesShort(queued))
                       : QStringLiteral("Eventos aguardam gravação (disco lento)");
        return queued != 0
                   ? QStringLiteral("Eventos %1 que aguardavam estão sendo gravados").arg(ofDevicesShort(queued))
                   : QStringLiteral("Os eventos que aguardavam estão sendo gravados");
    }
    const QString why = waits.causes.size() == 1 ? causeWord(waits.causes.first(), !waits.fault)
                                                 : QStringLiteral("%1 motivos").arg(waits.causes.size());
    if (waits.rows != 0)
        return QStringLiteral("Eventos %1 aguardam gravação (%2)").arg(ofDevicesShort(waits.rows), why);
    if (waits.clears != 0)
        return QStringLiteral("A limpeza dos eventos %1 aguarda o banco de dados (%2)")
            .arg(ofDevicesShort(waits.clears), why);
    if (waits.removals != 0)
        return QStringLiteral("A exclusão %1 aguarda o banco de dados (%2)").arg(ofDevicesShort(waits.removals), why);
    return QStringLiteral("Nenhum evento pode ser gravado (%1)").arg(why);
}

// Why the rows lost since everything was last stored left, in a word or
// two: one kind of loss is named, several are "vários motivos".
QString lossWord(const StoreState &state)
{
    QList<StoreWhy> givenUp;
    bool letGoWaiting = false, letGoSlow = false;
    for (const Table &t : state.tables) {
        for (const StoreState::Loss &loss : t.givenUp)
            if (!givenUp.contains(loss.why))
                givenUp << loss.why;
        for (const StoreState::Loss &loss : t.letGo)
            (loss.waiting ? letGoWaiting : letGoSlow) = true;
    }
    const int kinds = (givenUp.isEmpty() ? 0 : 1) + (letGoWaiting ? 1 : 0) + (letGoSlow ? 1 : 0);
    if (kinds > 1 || givenUp.size() > 1)
        return QStringLiteral("vários motivos");
    if (!givenUp.isEmpty())
        return causeWord(givenUp.first(), true);
    return letGoSlow ? QStringLiteral("limite da fila, disco lento") : QStringLiteral("limite da fila");
}

// "N eventos descartados nesta ocorrência (…)": the rows lost since
// everything was last stored, with why.
QString lostSummary(const StoreState &state, int rows)
{
    return QStringLiteral("%1 %2 nesta ocorrência (%3)")
        .arg(eventos(rows), rows == 1 ? QStringLiteral("descartado") : QStringLiteral("descartados"), lossWord(state));
}

// A device deletion that waits for the database: its window is answered
// once it is done or refused.
QString removalWaitsText(std::uint32_t tables, const QString &cause)
{
    return QStringLiteral("A exclusão %1 aguarda o banco de dados (%2).").arg(ofDevices(tables), cause);
}

QString clearsWaitText(std::uint32_t tables, const QString &cause)
{
    return QStringLiteral("Não foi possível apagar os registros de eventos %1 (%2). Eles serão apagados assim que o "
                          "banco de dados permitir.")
        .arg(ofDevices(tables), cause);
}

// The fault of the whole file, and what waits behind it.
void faultText(const Waits &waits, const StoreState &state, QStringList &parts)
{
    const QString cause = whyText(state.fault, false);
    if (waits.rows == 0 && waits.clears == 0 && waits.removals != 0)
        parts << removalWaitsText(waits.removals, cause);
    else if (waits.clears == 0)
        parts << eventsWaitingText(cause);
    else if (waits.rows == 0)
        parts << clearsWaitText(waits.clears, cause);
    else
        parts << QStringLiteral("Não foi possível gravar no banco de dados (%1). Os eventos aguardam e serão "
                                "gravados, e os registros de eventos %2 serão apagados, assim que o banco de dados "
                                "permitir.")
                     .arg(cause, ofDevices(waits.clears));
}

// The tables that refuse their entries, by cause: what of theirs waits; and
// that the other tables' rows are being stored, once rows were stored while
// something waited.
void refusalsText(const StoreState &state, const Waits &waits, QStringList &parts)
{
    const auto rows = groups(state, [](const Table &t) -> QList<Group> {
        if (t.waiting == 0 || t.refusal.cause.isEmpty())
            return {};
        return {Group{0, t.refusal, false, t.waiting, {}}};
    });
    for (const Group &g : rows)
        parts << QStringLiteral("Os eventos %1 aguardam gravação (%2).").arg(ofDevices(g.tables), whyText(g.why, true));
    const auto clears = groups(state, [](const Table &t) -> QList<Group> {
        if (!t.clearWaits || t.refusal.cause.isEmpty())
            return {};
        return {Group{0, t.refusal, false, 0, {}}};
    });
    for (const Group &g : clears)
        parts << clearsWaitText(g.tables, whyText(g.why, true));
    const auto removals = groups(state, [&](const Table &t) -> QList<Group> {
        if (!t.removalWaits || t.waiting > 0 || t.clearWaits || t.refusal.cause.isEmpty())
            return {};
        return {Group{0, t.refusal, false, 0, {}}};
    });
    for (const Group &g : removals)
        parts << removalWaitsText(g.tables, whyText(g.why, true));
    if (!waits.any())
        return;
    if (state.stored)
        parts << QStringLiteral("Os eventos dos outros dispositivos continuam sendo gravados.");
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
// cause: as the disk did not keep up, or while they waited.
void letGoText(const StoreState &state, QStringList &parts)
{
    const auto letGo = groups(state, [](const Table &t) { return lossGroups(t.letGo); });
    for (const Group &g : letGo) {
        if (!g.flag)
            parts << (g.rows == 1 ? QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles "
                                                   "chegam (%1), e 1 evento %2 foi descartado nesta ocorrência.")
                                        .arg(whyText(g.why, true), ofDevices(g.tables))
                                  : QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles "
                                                   "chegam (%1), e %2 eventos %3 foram descartados nesta ocorrência.")
                                        .arg(whyText(g.why, true), QString::number(g.rows), ofDevices(g.tables)));
        else
            parts << (g.rows == 1
                          ? QStringLiteral("Dos eventos %1 que aguardavam gravação (%2), o mais antigo foi "
                                           "descartado nesta ocorrência, pois o registro de eventos de cada "
                                           "dispositivo guarda apenas os últimos %3.")
                                .arg(ofDevices(g.tables), whyText(g.why, true), QString::number(EventLog::maxRows))
                          : QStringLiteral("Dos eventos %1 que aguardavam gravação (%2), os %3 mais antigos foram "
                                           "descartados nesta ocorrência, pois o registro de eventos de cada "
                                           "dispositivo guarda apenas os últimos %4.")
                                .arg(ofDevices(g.tables), whyText(g.why, true), QString::number(g.rows),
                                     QString::number(EventLog::maxRows)));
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

// The end of a wait, in one line: what was done with what waited (stored,
// or deleted with a log cleared or a device deleted, told in the detail),
// and the rows lost since everything was last stored, with why.
QString endSummary(const StoreState &state, bool deleted)
{
    const int lost = state.lostSince();
    if (!state.stored && lost > 0)
        return QStringLiteral("Nenhum evento pendente foi gravado, %1.").arg(lostSummary(state, lost));
    if (!state.stored && deleted)
        return QStringLiteral("Os eventos pendentes foram apagados.");
    const QString done = deleted ? QStringLiteral("Os eventos pendentes foram gravados no banco de dados ou apagados")
                                 : QStringLiteral("Os eventos pendentes foram gravados no banco de dados");
    return lost == 0 ? done + QLatin1Char('.') : QStringLiteral("%1, exceto %2.").arg(done, lostSummary(state, lost));
}

} // namespace

QString eventsWaitingText(const QString &cause)
{
    return QStringLiteral("Não foi possível gravar eventos no banco de dados (%1). Os eventos aguardam e serão "
                          "gravados assim que o banco de dados permitir.")
        .arg(cause);
}

StoreWords storeWords(const StoreState &state)
{
    StoreWords words;
    if (!state.troubled())
        return words;
    const Waits waits = waitsIn(state);
    const bool waiting = state.waits();
    const int lost = state.lostSince();
    QStringList detail;
    if (waiting) {
        words.summary = waitSummary(state, waits)
                        + (lost > 0 ? QStringLiteral("; %1.").arg(lostSummary(state, lost)) : QStringLiteral("."));
        if (waits.fault)
            faultText(waits, state, detail);
        else
            refusalsText(state, waits, detail);
    } else {
        doneText(state, detail);
        words.summary = endSummary(state, !detail.isEmpty());
    }
    givenUpText(state, detail);
    letGoText(state, detail);
    // The exit's count since the start, when it is more than this record's:
    // a number of its own span, never read as this wait's loss.
    if (!waiting && state.lost > lost)
        detail << (state.lost == 1
                       ? QStringLiteral("Desde o início do programa, 1 evento não pôde ser gravado no banco de dados.")
                       : QStringLiteral("Desde o início do programa, %1 eventos não puderam ser gravados no banco de "
                                        "dados.")
                             .arg(state.lost));
    words.detail = detail.join(QLatin1Char(' '));
    words.coloured = waiting || lost > 0;
    words.dismissible = !waiting;
    words.leavesByItself = !waiting && lost == 0;
    return words;
}

} // namespace zelto
