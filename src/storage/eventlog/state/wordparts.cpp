/*
 * Turns a StoreState into the short Portuguese phrases its summary and detail are built from. Sets
 * of devices travel between the functions as bit masks, which countOf and numerosIn read back in
 * table order. waitsIn makes the one pass that sorts tables by what holds them, and waitingTables
 * and waitWord work from its result, so it has to run first. Losses take another path: lossGroups
 * lists one table's, and groups merges such lists across tables. Nothing is kept here between
 * calls.
 */
#include "storage/eventlog/state/wordparts.h"
#include "storage/eventlog/rows/rowvalues.h"

#include "core/showntext.h"

#include <QStringList>

#include <algorithm>

namespace zelto::storewords {

// A set has 32 bits, one to a table, so tableCount cannot grow past 32 without a wider type
// everywhere these sets are used.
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

QString numerosIn(std::uint32_t tables)
{
    QStringList numeros;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        if (tables & bit(k))
            numeros << deviceNumberText(k);
    // takeLast needs a non-empty list, hence the test before it. With 01, 03 and 05, last is "05"
    // and "01, 03" is joined before the "e"; with one number the list is left empty and that
    // number is returned alone.
    const QString last = numeros.isEmpty() ? QString() : numeros.takeLast();
    return numeros.isEmpty() ? last : QStringLiteral("%1 e %2").arg(numeros.join(QStringLiteral(", ")), last);
}

// The set must hold a table: an empty one takes the plural form with no number after it.
QString ofDevices(std::uint32_t tables)
{
    return (countOf(tables) == 1 ? QStringLiteral("do dispositivo %1") : QStringLiteral("dos dispositivos %1"))
        .arg(numerosIn(tables));
}

QString ofDevicesShort(std::uint32_t tables, int few)
{
    const int count = countOf(tables);
    // With few at 3, three devices are still named and four become "de 4 dispositivos". The
    // counted form is plural only, so few must be 1 or more.
    return count > few ? QStringLiteral("de %1 dispositivos").arg(count) : ofDevices(tables);
}

QString reasonText(const QString &reason)
{
    return shownText(QString(reason).replace(QLatin1Char('\n'), QLatin1Char(' ')), kShownTextSize, 1);
}

QString whyText(const StoreWhy &why, bool ofTable)
{
    // Tested before the reason, so the database's own text is left out for a damaged table. Damage
    // to the whole file goes on to the cause and reason below.
    if (why.kind == Kind::Damaged && ofTable)
        return QStringLiteral("a tabela está danificada no arquivo do banco de dados");
    const QString reason = reasonText(why.reason);
    if (reason.isEmpty())
        return why.cause;
    if (why.kind == Kind::Refused)
        return QStringLiteral("motivo: \"%1\"").arg(reason);
    // Both texts go in one arg call: a percent marker inside the cause is then not filled with the
    // reason.
    return QStringLiteral("%1, \"%2\"").arg(why.cause, reason);
}

QString causeWord(const StoreWhy &why, bool ofTable, int tables)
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
        // The devices named are those in why.tables, not the tables that wait or lost rows; the
        // `tables` argument plays no part here.
        return QStringLiteral("tabela lenta %1").arg(ofDevicesShort(why.tables));
    case Kind::HeldBack:
        return QStringLiteral("recusas %1").arg(ofDevicesShort(why.tables));
    case Kind::FileEmptied:
        return QStringLiteral("arquivo vazio");
    case Kind::Many:
        return QStringLiteral("outros motivos");
    case Kind::Checking:
        return QStringLiteral("verificação do banco de dados");
    case Kind::Other:
        break;
    }
    return QStringLiteral("erro no banco de dados");
}

QString eventos(int rows)
{
    return rows == 1 ? QStringLiteral("1 evento") : QStringLiteral("%1 eventos").arg(rows);
}

// Groups match on cause and flag, not on Evento. If table 1 lost 2 "Saida" rows and table 4 lost 3
// of another Evento for an equal cause, the result is one group with both bits, 5 rows and an
// empty Evento. Once emptied, the Evento stays so. The tables field of what `pick` returns is
// ignored.
QList<Group> groups(const StoreState &state, const std::function<QList<Group>(const Table &)> &pick)
{
    QList<Group> found;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        for (const Group &g : pick(state.table(k))) {
            auto it = std::find_if(found.begin(), found.end(),
                                   [&](const Group &f) { return f.why == g.why && f.flag == g.flag; });
            // A new group starts with no tables and no rows because the two lines after this
            // branch add the first entry as they do later ones.
            if (it == found.end())
                it = found.insert(found.end(), Group{0, g.why, g.flag, 0, g.evento});
            else if (it->evento != g.evento)
                it->evento.clear();
            it->tables |= bit(k);
            it->rows += g.rows;
        }
    return found;
}

// The loss's `waiting` becomes the flag, which keeps rows let go while waiting apart from others
// of the same cause.
QList<Group> lossGroups(const StoreState::Losses &losses)
{
    QList<Group> found;
    for (const StoreState::Loss &loss : losses)
        found.append(Group{0, loss.why, loss.waiting, loss.rows, loss.evento});
    return found;
}

bool refuses(const Table &t)
{
    return (t.waiting > 0 || t.clearWaits || t.removalWaits) && !t.refusal.cause.isEmpty();
}

Waits waitsIn(const StoreState &state)
{
    Waits waits;
    waits.fault = !state.fault.cause.isEmpty();
    if (waits.fault)
        waits.causes << state.fault;
    for (int k = 1; k <= StoreState::tableCount; ++k) {
        const Table &t = state.table(k);
        // Damage is tested first, so a damaged table that also gives rows up is told only as
        // damaged, and its refusal does not enter causes.
        if (!waits.fault && refuses(t) && t.refusal.kind == Kind::Damaged) {
            waits.damaged |= bit(k);
            continue;
        }
        // A waiting clear or deletion keeps the table out of givingUp, so that entry is still told
        // as waiting.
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
    // A table already told for another reason is taken out: with pace tables 1, 2 and 5 and rows
    // waiting in 2, paced holds 1 and 5.
    if (!waits.fault && !state.pace.cause.isEmpty())
        waits.paced = state.paceTables & ~(waits.rows | waits.clears | waits.removals | waits.damaged | waits.givingUp);
    return waits;
}

std::uint32_t waitingTables(const Waits &waits)
{
    return waits.rows | waits.clears | waits.removals;
}

QString paceWord(const StoreState &state)
{
    QStringList words;
    for (const Table &t : state.tables)
        for (const StoreState::Loss &loss : t.letGo)
            if (loss.why.kind == Kind::SlowDisk || loss.why.kind == Kind::SlowTable)
                if (const QString word = causeWord(loss.why, true); !words.contains(word))
                    words << word;
    // Two slow tables with different devices give two different words, so they too read as "vários
    // motivos". value(0) gives an empty string for an empty list.
    return words.size() > 1 ? QStringLiteral("vários motivos") : words.value(0);
}

std::uint32_t queuedTables(const StoreState &state)
{
    std::uint32_t tables = 0;
    for (int k = 1; k <= StoreState::tableCount; ++k)
        tables |= state.table(k).queued > 0 ? bit(k) : 0;
    return tables;
}

QString waitWord(const Waits &waits)
{
    QStringList words;
    // The number comes from all waiting tables, not from each cause's own, so refusals with
    // different reasons produce the same plural phrase and merge into one word.
    const int tables = countOf(waitingTables(waits));
    for (const StoreWhy &why : waits.causes)
        if (const QString word = causeWord(why, !waits.fault, tables); !words.contains(word))
            words << word;
    return words.size() == 1 ? words.first() : QStringLiteral("vários motivos");
}

QString refusedEvento(const StoreState &state, std::uint32_t tables)
{
    QString evento;
    for (int k = 1; k <= StoreState::tableCount; ++k) {
        if (!(tables & bit(k)))
            continue;
        const QString &own = state.table(k).refusedEvento;
        // An empty `evento` means none seen yet, so a table without a single Evento has to end the
        // search here rather than be passed over.
        if (own.isEmpty() || (!evento.isEmpty() && own != evento))
            return {};
        evento = own;
    }
    return evento;
}

QString refusedRows(const StoreState &state, std::uint32_t tables)
{
    const QString evento = refusedEvento(state, tables);
    return evento.isEmpty() ? QStringLiteral("parte dos eventos") : QStringLiteral("os eventos \"%1\"").arg(evento);
}

QStringList waitingSentences(const QString &cause)
{
    // "Eles" in the second sentence refers to the "eventos" of the first, so the two stay together
    // in this order.
    return {QStringLiteral("Não foi possível gravar eventos no banco de dados (%1).").arg(cause),
            QStringLiteral("Eles serão gravados assim que o banco de dados permitir.")};
}

} // namespace zelto::storewords
