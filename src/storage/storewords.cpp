#include "storage/storewords.h"

#include "storage/eventlog.h"

#include <QStringList>

#include <algorithm>
#include <functional>

namespace zelto {

namespace {

using Table = StoreState::Table;

std::uint32_t bit(int k)
{
    return EventCommit::bit(k);
}

// The device numbers of `tables` (bit k - 1 for table k): "01", "01 e 03",
// "01, 03 e 05"; and how many.
std::pair<QString, int> devicesIn(std::uint32_t tables)
{
    QStringList numeros;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        if (tables & bit(k))
            numeros << EventLog::numeroOf(k);
    const int count = static_cast<int>(numeros.size());
    const QString last = numeros.isEmpty() ? QString() : numeros.takeLast();
    return {numeros.isEmpty() ? last : QStringLiteral("%1 e %2").arg(numeros.join(QStringLiteral(", ")), last), count};
}

// The same after "de": "do dispositivo 01", "dos dispositivos 01 e 03".
QString ofDevices(std::uint32_t tables)
{
    const auto [numeros, count] = devicesIn(tables);
    return (count == 1 ? QStringLiteral("do dispositivo %1") : QStringLiteral("dos dispositivos %1")).arg(numeros);
}

// A cause in words, with the database's own beside it.
QString whyText(const StoreWhy &why)
{
    if (why.reason.isEmpty())
        return why.cause;
    if (why.cause == QStringLiteral("erro no banco de dados"))
        return QStringLiteral("o banco de dados respondeu \"%1\"").arg(why.reason);
    return QStringLiteral("%1, \"%2\"").arg(why.cause, why.reason);
}

// Tables with the same cause, and their rows.
struct Group {
    std::uint32_t tables = 0;
    StoreWhy why;
    bool flag = false;
    int rows = 0;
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
                it = found.insert(found.end(), Group{0, g.why, g.flag, 0});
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
        found.append(Group{0, loss.why, loss.waiting, loss.rows});
    return found;
}

// A device deletion that waits for the database: its window is answered
// once it is done or refused.
QString removalWaitsText(std::uint32_t tables, const QString &cause)
{
    return QStringLiteral("A exclusão %1 aguarda o banco de dados (%2).").arg(ofDevices(tables), cause);
}

void faultText(const StoreState &state, QStringList &parts)
{
    if (state.fault.cause.isEmpty())
        return;
    int rows = 0;
    std::uint32_t clears = 0, removals = 0;
    for (int k = 1; k <= StoreState::tableCount; ++k) {
        rows += state.table(k).waiting;
        clears |= state.table(k).clearWaits ? bit(k) : 0;
        removals |= state.table(k).removalWaits ? bit(k) : 0;
    }
    const QString cause = whyText(state.fault);
    if (rows == 0 && clears == 0 && removals != 0)
        parts << removalWaitsText(removals, cause);
    else if (clears == 0)
        parts << eventsWaitingText(cause);
    else if (rows == 0)
        parts << QStringLiteral("Não foi possível apagar os registros de eventos %1 (%2). Eles serão apagados assim "
                                "que o banco de dados permitir.")
                     .arg(ofDevices(clears), cause);
    else
        parts << QStringLiteral("Não foi possível gravar no banco de dados (%1). Os eventos aguardam e serão "
                                "gravados, e os registros de eventos %2 serão apagados, assim que o banco de dados "
                                "permitir.")
                     .arg(cause, ofDevices(clears));
}

// The tables that refuse their rows, by cause: what of theirs waits.
void refusalsText(const StoreState &state, QStringList &parts)
{
    if (!state.fault.cause.isEmpty())
        return;
    const auto rows = groups(state, [](const Table &t) -> QList<Group> {
        if (t.waiting == 0 || t.refusal.cause.isEmpty())
            return {};
        return {Group{0, t.refusal, false, t.waiting}};
    });
    for (const Group &g : rows)
        parts << QStringLiteral("Os eventos %1 aguardam gravação (%2).").arg(ofDevices(g.tables), whyText(g.why));
    const auto clears = groups(state, [](const Table &t) -> QList<Group> {
        if (!t.clearWaits || t.refusal.cause.isEmpty())
            return {};
        return {Group{0, t.refusal, false, 0}};
    });
    for (const Group &g : clears)
        parts << QStringLiteral("Não foi possível apagar os registros de eventos %1 (%2). Eles serão apagados assim "
                                "que o banco de dados permitir.")
                     .arg(ofDevices(g.tables), whyText(g.why));
    // A deletion behind rows that wait makes them moot: only a lone one is
    // told.
    const auto removals = groups(state, [](const Table &t) -> QList<Group> {
        if (!t.removalWaits || t.waiting > 0 || t.clearWaits || t.refusal.cause.isEmpty())
            return {};
        return {Group{0, t.refusal, false, 0}};
    });
    for (const Group &g : removals)
        parts << removalWaitsText(g.tables, whyText(g.why));
    if (!rows.isEmpty() || !clears.isEmpty() || !removals.isEmpty())
        parts << QStringLiteral("Os eventos dos outros dispositivos continuam sendo gravados.");
}

// The rows given up since everything was last stored, by cause.
void givenUpText(const StoreState &state, QStringList &parts)
{
    const auto givenUp = groups(state, [](const Table &t) { return lossGroups(t.givenUp); });
    for (const Group &g : givenUp)
        parts << (g.rows == 1 ? QStringLiteral("O banco de dados recusou 1 evento %1 (%2), que foi descartado e não "
                                               "será gravado; os eventos seguintes continuam sendo gravados.")
                                    .arg(ofDevices(g.tables), whyText(g.why))
                              : QStringLiteral("O banco de dados recusou %1 eventos %2 (%3), que foram descartados e "
                                               "não serão gravados; os eventos seguintes continuam sendo gravados.")
                                    .arg(QString::number(g.rows), ofDevices(g.tables), whyText(g.why)));
}

// The rows the queue's bound let go since everything was last stored, by
// cause: as the disk did not keep up, or while they waited.
void letGoText(const StoreState &state, QStringList &parts)
{
    const auto letGo = groups(state, [](const Table &t) { return lossGroups(t.letGo); });
    for (const Group &g : letGo) {
        const QString rows = QString::number(g.rows);
        if (!g.flag)
            parts << (g.rows == 1 ? QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles "
                                                   "chegam (%1), e 1 evento %2 foi descartado; os eventos seguintes "
                                                   "continuam sendo gravados.")
                                        .arg(whyText(g.why), ofDevices(g.tables))
                                  : QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles "
                                                   "chegam (%1), e %2 eventos %3 foram descartados; os eventos "
                                                   "seguintes continuam sendo gravados.")
                                        .arg(whyText(g.why), rows, ofDevices(g.tables)));
        else
            parts << (g.rows == 1
                          ? QStringLiteral("Dos eventos %1 que aguardavam gravação (%2), o mais antigo foi "
                                           "descartado, pois o registro de eventos de cada dispositivo "
                                           "guarda apenas os últimos %3.")
                                .arg(ofDevices(g.tables), whyText(g.why), QString::number(EventLog::maxRows))
                          : QStringLiteral("Dos eventos %1 que aguardavam gravação (%2), os %3 mais antigos "
                                           "foram descartados, pois o registro de eventos de cada "
                                           "dispositivo guarda apenas os últimos %4.")
                                .arg(ofDevices(g.tables), whyText(g.why), rows, QString::number(EventLog::maxRows)));
    }
}

// The end of a wait: what was done with what waited, and the exit's count
// of the rows that could not be stored.
void endText(const StoreState &state, bool lostSince, QStringList &parts)
{
    std::uint32_t cleared = 0, removed = 0;
    for (int k = 1; k <= StoreState::tableCount; ++k) {
        cleared |= state.table(k).cleared ? bit(k) : 0;
        removed |= state.table(k).removed ? bit(k) : 0;
    }
    QStringList done;
    if (cleared != 0)
        done << QStringLiteral("Os registros de eventos %1 foram apagados.").arg(ofDevices(cleared));
    if (const auto [numeros, count] = devicesIn(removed); count > 0)
        done << (count == 1 ? QStringLiteral("O dispositivo %1 foi excluído com os seus eventos pendentes.")
                            : QStringLiteral("Os dispositivos %1 foram excluídos com os seus eventos pendentes."))
                    .arg(numeros);
    const QString rows = done.isEmpty() ? QStringLiteral("Os eventos pendentes")
                                        : QStringLiteral("Os demais eventos pendentes");
    if (state.lost == 0) {
        if (state.stored || done.isEmpty())
            done << rows + QStringLiteral(" foram gravados no banco de dados.");
    } else if (state.stored || lostSince) {
        done << rows
                    + (state.lost == 1
                           ? QStringLiteral(" foram gravados no banco de dados, exceto 1, que não pôde ser gravado.")
                           : QStringLiteral(" foram gravados no banco de dados, exceto %1, que não puderam ser "
                                            "gravados.")
                                 .arg(state.lost));
    } else {
        done << (state.lost == 1 ? QStringLiteral("1 evento pendente não pôde ser gravado no banco de dados.")
                                 : QStringLiteral("%1 eventos pendentes não puderam ser gravados no banco de dados.")
                                       .arg(state.lost));
    }
    parts << done;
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
    QStringList parts;
    faultText(state, parts);
    refusalsText(state, parts);
    const qsizetype beforeLost = parts.size();
    givenUpText(state, parts);
    letGoText(state, parts);
    const bool lostSince = parts.size() > beforeLost;
    if (state.draining)
        parts << QStringLiteral("Os eventos que aguardavam estão sendo gravados no banco de dados.");
    const bool waits = state.waits();
    if (!waits)
        endText(state, lostSince, parts);
    words.summary = parts.join(QLatin1Char(' '));
    words.coloured = waits || lostSince;
    words.dismissible = !waits;
    return words;
}

} // namespace zelto
