#include "storage/eventlog/state/detailwords.h"

#include <QDateTime>

namespace zelto::storewords {

namespace {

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

} // namespace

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

void faultText(const Waits &waits, const StoreState &state, QStringList &parts)
{
    if (state.fault.kind == Kind::Checking) {
        // (The rows are written once the check has found sound what writing
        // relies on, while it reads the rest of the file.)
        parts << QStringLiteral("O banco de dados ainda está sendo verificado: nada é gravado nele antes que a "
                                "verificação encontre íntegras as partes do arquivo de que a gravação depende.");
        if (waits.clears == 0)
            parts << QStringLiteral("Os eventos serão gravados assim que ela as encontrar íntegras, enquanto o "
                                    "restante do arquivo é verificado.");
        else if (waits.rows == 0)
            parts << QStringLiteral("Os registros de eventos %1 serão apagados assim que ela as encontrar íntegras.")
                         .arg(ofDevices(waits.clears));
        else
            parts << QStringLiteral("Os eventos serão gravados, e os registros de eventos %1 serão apagados, assim "
                                    "que ela as encontrar íntegras.")
                         .arg(ofDevices(waits.clears));
        return;
    }
    const QString cause = whyText(state.fault, false);
    // (A deletion alone is told as waiting by the summary: the fault in
    // full words.)
    if (waits.rows == 0 && waits.clears == 0 && waits.removals != 0)
        parts << QStringLiteral("Não foi possível gravar no banco de dados (%1).").arg(cause);
    else if (waits.clears == 0)
        parts << waitingSentences(cause);
    else if (waits.rows == 0)
        parts << clearsWaitText(waits.clears, cause);
    else
        parts << QStringLiteral("Não foi possível gravar no banco de dados (%1).").arg(cause)
              << QStringLiteral("Os eventos serão gravados, e os registros de eventos %1 serão apagados, assim que o "
                                "banco de dados permitir.")
                     .arg(ofDevices(waits.clears));
}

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

void refusedEarlierText(const StoreState &state, QStringList &parts)
{
    for (int k = 1; k <= StoreState::tableCount; ++k)
        if (const QDateTime &at = state.table(k).refusedAt; at.isValid())
            parts << QStringLiteral("A tabela %1 recusou %2 em %3.")
                         .arg(ofDevices(bit(k)), refusedRows(state, bit(k)),
                              at.toString(QStringLiteral("dd/MM/yyyy 'às' HH'h'mm")));
}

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
            // (Only the queue's bound lets rows go: the log's trim of its
            // oldest rows to make room is no loss.)
            const QString bound = QString::number(state.queueBound);
            parts << (g.rows == 1 ? QStringLiteral("%1, o mais antigo foi descartado nesta ocorrência, pois a fila "
                                                   "de gravação guarda apenas os últimos %2 eventos de cada "
                                                   "dispositivo.")
                                        .arg(waited, bound)
                                  : QStringLiteral("%1, os %2 mais antigos foram descartados nesta ocorrência, pois a "
                                                   "fila de gravação guarda apenas os últimos %3 eventos de cada "
                                                   "dispositivo.")
                                        .arg(waited, QString::number(g.rows), bound));
        }
    }
}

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

} // namespace zelto::storewords
