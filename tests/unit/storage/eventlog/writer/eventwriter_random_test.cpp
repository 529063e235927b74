#include "writer_fixture.h"

#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>

#include <deque>
#include <random>

using namespace zelto;
using namespace zelto::test;

// The real writer on a real file, driven through a random sequence of
// steps: tables that start refusing their rows (every row, or only the
// "Saida" ones; by a trigger's RAISE(ABORT), which ends the statement, or
// RAISE(ROLLBACK), which ends the whole transaction; for the same reason as
// another, or another one; every table one after another) and stop, rows
// queued to healthy and to refusing tables ("Saida" rows and others, so that
// refused rows are given up once a later row of their table is accepted, and
// wait while none is; rounds of them, so that a table gives rows up again and
// again), bursts past the queue's bound, clears, deletions of a device while
// its rows wait (or not, or of a number no longer registered), another
// program's lock, the operator putting an end away, and at the end a file
// emptied under the writer. After every step, once the writer has settled,
// what each sentence shown claims is held against what the test knows
// itself, from what it did, the file's rows and the queue: the devices said
// to wait (or to refuse some of their rows) are those whose rows wait, each
// with its table's reason; the other devices are said to be stored only
// while rows were in fact stored lately; an end only once nothing waits and
// no table may still be giving rows up; the first line counts the rows lost
// since the operator last put an end away, as the test counts them, the
// count since the start after it, and the causes' counts add up to the
// record's own. A failure lists the steps done so far.
//
// The suite runs a fixed seed; ZELTO_STORE_RANDOM_SEED and
// ZELTO_STORE_RANDOM_STEPS run others, and longer ones (scripts/test
// --gtest_filter='*RandomSequences*' with them set).

namespace {

constexpr int kRefusing[] = {1, 2, 3, 4}; // tables that may refuse their rows
constexpr int kHealthy[] = {5, 6, 7, 8};  // tables that never do
constexpr int kScratch = 20;              // a row that has the writer commit a change of the test's
const QString kReasons[] = {QStringLiteral("cheia"), QStringLiteral("bloqueado")};
const QString kRefused = QStringLiteral("erro no banco de dados"); // the cause of a trigger's refusal

int fromEnv(const char *name, int fallback)
{
    bool ok = false;
    const int value = QProcessEnvironment::systemEnvironment().value(QLatin1String(name)).toInt(&ok);
    return ok ? value : fallback;
}

// A table's trigger: why it refuses (empty: it does not), whether its
// refusal ends the whole transaction (the words are the same either way),
// and whether it refuses only the "Saida" rows.
struct Trigger {
    QString reason;
    bool rollback = false;
    bool saidaOnly = false;
    bool refuses(bool saida) const { return !reason.isEmpty() && (saida || !saidaOnly); }
};

// What the test knows of the store: the tables' triggers, the rows of each
// table still queued, the devices registered, another program's lock, the
// emptied file; and what happened since everything was last stored, worked
// out by the same rules the words state (a wait lasts exactly while its
// rows wait, the end comes with the first settled state in which nothing
// waits and no table refuses some of its rows; a refused row is given up
// once a later row of its table is accepted, and waits while none is; the
// queue keeps a table's last rows).
//
// What a table is known to refuse, row by row: the Eventos it refused since
// its first refusal, those it stored since (and did not refuse after), and
// those of the refused ones it stored again after its last refusal; it
// refuses some rows while it stores some, and goes on refusing them until it
// has stored every Evento it refused. The writer learns it batch by batch:
// where a batch could hold a refusal and the row that would end it, or an
// Evento refused after it was stored again, the model cannot tell whether
// the table still refuses, and holds neither for that table (`unsure`).
struct Episode {
    bool active = false;
    bool unsure = false;
    QSet<QString> eventos, storing, covered;
    bool refusesSome() const { return active && !storing.isEmpty(); }
};

struct Model {
    std::array<Trigger, 21> trigger;
    std::array<Episode, 21> episode;
    // Rows of the table refused in this step: a later row stored in it may
    // have been in the same batch.
    std::array<bool, 21> refusedInStep{};
    // When rows were last stored (queued, for a row stored at once), and
    // the `lost` count when the operator last put an end away.
    std::chrono::steady_clock::time_point lastStored = std::chrono::steady_clock::now();
    int putAway = 0;
    std::array<int, 21> pending{};
    std::array<std::deque<QString>, 21> pendingEventos; // of those rows, oldest first
    std::array<bool, 21> registered{};
    bool locked = false;
    bool emptied = false;
    int lost = 0;
    StoreState since; // the fields that tell what happened since everything was last stored
    bool ended = false;

    bool waits() const
    {
        for (int k = 1; k <= 20; ++k)
            if (pending[k] > 0 && (locked || emptied || !trigger[k].reason.isEmpty()))
                return true;
        return false;
    }
    bool open() const { return !ended && since.troubled(); }
    // Whether a table refuses some of its rows, or may.
    bool mayRefuseSome() const
    {
        return std::any_of(episode.begin(), episode.end(),
                           [](const Episode &e) { return e.refusesSome() || (e.active && e.unsure); });
    }
    // Table k refused a row of `evento`.
    void refused(int k, const QString &evento)
    {
        Episode &e = episode[k];
        e.active = true;
        if (e.covered.contains(evento))
            e.unsure = true; // (stored again, then refused: some rows of an Evento)
        e.eventos.insert(evento);
        e.storing.remove(evento);
        e.covered.clear();
        refusedInStep[k] = true;
    }
    // Table k stored a row of `evento`, in a batch that refused none of its
    // rows unless `maybeWithRefusal`.
    void stored(int k, const QString &evento, bool maybeWithRefusal)
    {
        Episode &e = episode[k];
        if (!e.active)
            return;
        e.storing.insert(evento);
        if (!e.eventos.contains(evento))
            return;
        e.covered.insert(evento);
        if (maybeWithRefusal)
            e.unsure = true;
        if (e.covered == e.eventos)
            e = {};
    }
    // Table k's waiting rows stored, its trigger gone.
    void storePending(int k)
    {
        if (std::exchange(pending[k], 0) > 0)
            storedRows();
        for (const QString &evento : std::exchange(pendingEventos[k], {}))
            stored(k, evento, false);
    }
    // Its rows cleared, or its device deleted: what it refused is forgotten.
    void forget(int k)
    {
        episode[k] = {};
        pending[k] = 0;
        pendingEventos[k].clear();
    }
    void trouble()
    {
        if (ended) {
            since = {};
            ended = false;
        }
    }
    // After a step: a wait begins, goes on, or is over.
    void settle()
    {
        if (waits()) {
            trouble();
            since.waited = true;
        } else if (open() && !mayRefuseSome()) {
            ended = true;
        }
        refusedInStep = {};
    }
    // Rows stored by a step.
    void storedRows()
    {
        lastStored = std::chrono::steady_clock::now();
        if (open())
            since.stored = true;
    }
    StoreWhy fault() const
    {
        if (emptied)
            return {QStringLiteral("o arquivo do banco de dados foi truncado e está vazio"), QString()};
        if (locked)
            return {QStringLiteral("o banco de dados está ocupado por outro programa"), QString()};
        return {};
    }
    StoreWhy refusal(int k) const { return {kRefused, trigger[k].reason}; }
    // A row of table k queued: past the bound the table's oldest rows
    // waiting go; a row that waits joins them, one accepted has those
    // before it given up. True when the row is stored.
    bool queued(int k, bool saida)
    {
        const StoreWhy behind = fault();
        const bool refusedNow = trigger[k].refuses(saida);
        const QString evento = saida ? QStringLiteral("Saida") : QStringLiteral("Entrada");
        if (const int letGo = pending[k] + 1 - EventLog::maxRows; letGo > 0) {
            pending[k] -= letGo;
            for (int i = 0; i < letGo; ++i)
                pendingEventos[k].pop_front();
            lost += letGo;
            trouble();
            StoreState::addLoss(since.table(k).letGo, behind.cause.isEmpty() ? refusal(k) : behind, true, letGo);
        }
        if (!behind.cause.isEmpty() || refusedNow) {
            if (behind.cause.isEmpty())
                refused(k, evento);
            ++pending[k];
            pendingEventos[k].push_back(evento);
            return false;
        }
        if (const int givenUp = std::exchange(pending[k], 0); givenUp > 0) {
            lost += givenUp;
            trouble();
            StoreState::addLoss(since.table(k).givenUp, refusal(k), false, givenUp);
            // (Refused again in the batch that stores this row.)
            for (const QString &was : std::exchange(pendingEventos[k], {}))
                refused(k, was);
        }
        storedRows();
        stored(k, evento, refusedInStep[k]);
        return true;
    }
};

class RandomStoreTest : public BackgroundWriterTest
{
protected:
    // Runs `statements` in the writer's next commit, which a row of the
    // scratch table brings about.
    void ddl(const QStringList &statements)
    {
        {
            std::lock_guard lock(statementsMutex);
            writerStatements = statements;
        }
        history << statements.join(QStringLiteral("; "));
        queue(kScratch);
        model.storedRows();
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(statementsMutex);
            return writerStatements.isEmpty();
        }));
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(kScratch); }));
    }

    // Rows queued to table k, "Saida" ones where `saida` says so.
    void queueTo(int k, const std::vector<bool> &saida)
    {
        // Near the bound, whether a row queued after one the table accepts
        // finds that one still queued (and counted by the bound) is the
        // writer's timing: there the rows end with the first accepted.
        // (Rows of healthy tables never come near it.)
        const bool nearTheBound = model.pending[k] + static_cast<int>(saida.size()) > EventLog::maxRows;
        const int lost = model.lost;
        QString rows;
        for (const bool s : saida) {
            queue(k, s ? "Saida" : "Entrada");
            rows += s ? u'S' : u'E';
            if (model.queued(k, s) && nearTheBound)
                break;
        }
        QString line = QStringLiteral("table %1: %2")
                           .arg(k)
                           .arg(rows.size() > 40 ? QStringLiteral("%1 rows").arg(rows.size()) : rows);
        if (model.lost > lost)
            line += QStringLiteral(" (%1 given up or let go)").arg(model.lost - lost);
        history << line;
    }
    void queueTo(int k, int rows, bool saida = false) { queueTo(k, std::vector<bool>(rows, saida)); }

    static void registerDevice(Database &database, int k)
    {
        DeviceRow row;
        row.Numero = EventLog::numeroOf(k);
        row.Local = QStringLiteral("DISPOSITIVO %1").arg(row.Numero);
        DeviceTable(database).save(row);
    }

    // What of the words shown is not so of the model, the file's rows and
    // the queue (empty: everything they claim holds).
    QString untrue() const
    {
        if (states.isEmpty())
            return model.open() ? QStringLiteral("nothing told") : QString();
        const StoreState &state = states.last();
        const StoreWords words = storeWords(state, model.putAway);
        const QString text = words.text();
        if (!model.open() && !model.ended)
            return words.empty() ? QString() : QStringLiteral("words with nothing to tell");
        // (Several kinds of trouble at once, each clause with its devices and
        // every count with its noun: the band cuts such a line in its
        // middle, its end whole.)
        if (words.summary.size() > 200 || words.summary.contains(u'\n'))
            return QStringLiteral("the summary is not one short line");
        // What waits: the devices named in the summary, or how many.
        QList<int> waiting;
        bool refusesSome = false, unsure = false;
        for (int k = 1; k <= 20; ++k) {
            if (model.pending[k] > 0 && (model.locked || model.emptied || !model.trigger[k].reason.isEmpty()))
                waiting << k;
            const Episode &e = model.episode[k];
            unsure = unsure || (e.active && e.unsure);
            refusesSome = refusesSome || (e.refusesSome() && !e.unsure);
        }
        const bool fault = model.locked || model.emptied;
        // A table refusing some of its rows is told so, at every reading,
        // with what it refuses when that is one Evento; one that no longer
        // does, not. (Behind a fault of the whole file, the fault is all
        // that is told.)
        for (int k = 1; k <= 20 && !fault; ++k) {
            const Episode &e = model.episode[k];
            if (e.unsure && e.active)
                continue;
            if (state.table(k).givingUp != e.refusesSome())
                return QStringLiteral("device %1 %2 told as refusing some of its rows")
                    .arg(k)
                    .arg(e.refusesSome() ? "not" : "");
            if (e.refusesSome() && e.eventos == QSet<QString>{QStringLiteral("Saida")}
                && state.table(k).refusedEvento != QStringLiteral("Saida"))
                return QStringLiteral("device %1 not told as refusing its \"Saida\" rows").arg(k);
        }
        if ((!waiting.isEmpty() || (refusesSome && !fault)) && words.dismissible)
            return QStringLiteral("told as over while rows wait or a table refuses some");
        if (waiting.isEmpty() && !words.dismissible) {
            // Only a table that refuses some of its rows holds the end back,
            // and it is told as refusing them.
            if (!refusesSome && !unsure)
                return QStringLiteral("not told as over though nothing waits and no table refuses");
            if (!words.summary.contains(QRegularExpression(QStringLiteral("recusam? (os eventos|parte)"))))
                return QStringLiteral("an end held back, no table told as giving rows up");
        }
        if (!waiting.isEmpty()) {
            if (!words.summary.contains(QRegularExpression(QStringLiteral("aguardam gravação|recusam? "))))
                return QStringLiteral("rows wait, the summary does not say so");
            for (int k : waiting)
                if (!words.summary.contains(EventLog::numeroOf(k))
                    && !words.summary.contains(QRegularExpression(QStringLiteral("de \\d+ dispositivos"))))
                    return QStringLiteral("the summary does not name device %1").arg(k);
        }
        // Each table's reason, in the detail: the devices it names wait, for
        // that reason.
        static const QRegularExpression refusal(
            QStringLiteral("Motivo da recusa das? tabelas? do(?:s)? dispositivos? ([0-9, e]+): \"(\\w+)\""));
        for (const QString &sentence : words.detailSentences)
            for (auto it = refusal.globalMatch(sentence); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                for (const QString &numero : match.captured(1).split(QRegularExpression(QStringLiteral(", | e ")))) {
                    const int k = numero.toInt();
                    if (!waiting.contains(k) || model.locked || model.emptied)
                        return QStringLiteral("device %1 told as waiting behind its table's refusal").arg(numero);
                    if (model.trigger[k].reason != match.captured(2))
                        return QStringLiteral("device %1 told with another reason").arg(numero);
                }
            }
        if (fault != text.contains(QStringLiteral("Não foi possível gravar")))
            return QStringLiteral("the fault of the whole file told or not as it is");
        if (text.contains(QStringLiteral("outros dispositivos continuam sendo gravados"))
            && (fault || std::chrono::steady_clock::now() - model.lastStored > 6s))
            return QStringLiteral("the others said to be stored while nothing is");
        if (text.contains(QStringLiteral("seguintes continuam sendo gravados")))
            return QStringLiteral("the rows after those given up said to be stored");
        // The counts on the first line: the record's own rows lost, when the
        // operator has not put them away, then the rows lost since the
        // operator last put an end away where they are more (since the start
        // when none was ever put away), or the count since the start where
        // that is more; each with its noun, and what it counts since true.
        // The record's causes' counts add up to its own; a wider count is
        // named in the detail too.
        const int unseen = model.lost - model.putAway;
        const int own = std::min(state.lostSince(), std::max(unseen, 0));
        static const QRegularExpression count(QStringLiteral("(\\d+) eventos? (?:[^;.(]*? )?descartados?"));
        const QRegularExpressionMatch counted = count.match(words.summary);
        if ((unseen > 0) != counted.hasMatch()
            || (unseen > 0 && counted.captured(1).toInt() != (own > 0 ? own : unseen)))
            return QStringLiteral("the summary does not count the record's %1 rows or the %2 lost since the last end "
                                  "put away")
                .arg(own)
                .arg(unseen);
        const QString span = model.putAway > 0 ? QStringLiteral("desde o último aviso fechado")
                                               : QStringLiteral("desde o início");
        if (unseen > own && own > 0) {
            if (!words.summary.contains(QStringLiteral(", %1 eventos %2").arg(unseen).arg(span)))
                return QStringLiteral("the %1 rows lost %2 not on the first line").arg(unseen).arg(span);
            if (words.detailSentences
                    .filter(
                        QStringLiteral("%1 nesta ocorrência e %2 em ocorrências anteriores").arg(own).arg(unseen - own))
                    .isEmpty())
                return QStringLiteral("the %1 rows lost %2 not named in the detail").arg(unseen).arg(span);
        }
        if (unseen > 0 && own == 0 && !words.summary.contains(QStringLiteral("descartados %1").arg(span))
            && !words.summary.contains(QStringLiteral("descartado %1").arg(span)))
            return QStringLiteral("the %1 rows lost %2 not on the first line").arg(unseen).arg(span);
        if (unseen > 0 && unseen == own && model.lost > unseen
            && !words.summary.contains(QStringLiteral(", %1 eventos desde o início").arg(model.lost)))
            return QStringLiteral("the count since the start (%1) not on the first line").arg(model.lost);
        if (model.putAway == 0 && text.contains(QStringLiteral("aviso fechado")))
            return QStringLiteral("a count since a notice closed, none ever was");
        if (text.contains(QRegularExpression(QStringLiteral("\\d+ desde"))))
            return QStringLiteral("a count without its noun");
        static const QRegularExpression part(
            QStringLiteral("recusou (\\d+) eventos?|e (\\d+) eventos? [^.]* descartados? nesta|os (\\d+) mais "
                           "antigos|(o mais antigo)"));
        int parts = 0;
        for (const QString &sentence : words.detailSentences)
            for (auto it = part.globalMatch(sentence); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                parts += match.captured(4).isEmpty()
                             ? (match.captured(1) + match.captured(2) + match.captured(3)).toInt()
                             : 1;
            }
        if (parts != state.lostSince() || (unseen > 0 && state.lostSince() > unseen))
            return QStringLiteral("the causes count %1 rows, the record %2, not within the %3 unseen")
                .arg(parts)
                .arg(state.lostSince())
                .arg(unseen);
        const QString sinceStart = QStringLiteral("Desde o início do programa, %1 ").arg(model.lost);
        if (words.dismissible && unseen == 0 && (model.lost > 0) != text.contains(sinceStart))
            return QStringLiteral("the exit's count since the start (%1) not told apart").arg(model.lost);
        if (state.lost != model.lost)
            return QStringLiteral("the state's count %1, not the exit's %2").arg(state.lost).arg(model.lost);
        return {};
    }

    // Once the queue holds what the model says, and the writer has told its
    // state: every sentence shown is true of it.
    void expectTheModelsWords(int step, const char *what)
    {
        SCOPED_TRACE(QStringLiteral("seed %1, step %2: %3").arg(seed).arg(step).arg(QLatin1String(what)).toStdString());
        model.settle();
        ASSERT_TRUE(waitUntil([&] {
            for (int k = 1; k <= 20; ++k)
                if (log.hasPendingRows(k) != (model.pending[k] > 0))
                    return false;
            return true;
        }));
        QString why;
        ASSERT_TRUE(waitUntil([&] { return (why = untrue()).isEmpty(); }, 10s))
            << why.toStdString() << "\nshown: " << shown().toStdString() << "\nthe steps so far:\n"
            << history.join(u'\n').toStdString();
    }

    // One random step; returns what it did.
    const char *step(std::mt19937 &random)
    {
        const auto pick = [&](const auto &from) {
            return from[std::uniform_int_distribution<std::size_t>(0, std::size(from) - 1)(random)];
        };
        const auto chance = [&](int in) { return std::uniform_int_distribution<int>(1, in)(random) == 1; };
        const int k = pick(kRefusing);
        Trigger &trigger = model.trigger[k];
        switch (std::uniform_int_distribution<int>(0, 18)(random)) {
        case 0:
        case 1:
        case 2:
            if (!trigger.reason.isEmpty())
                break;
            trigger.reason = pick(kReasons);
            trigger.rollback = chance(2);
            trigger.saidaOnly = chance(2);
            ddl({QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 %2BEGIN SELECT RAISE(%3, "
                                "'%4'); END")
                     .arg(k)
                     .arg(trigger.saidaOnly ? QStringLiteral("WHEN NEW.Evento = 'Saida' ") : QString(),
                          trigger.rollback ? QStringLiteral("ROLLBACK") : QStringLiteral("ABORT"), trigger.reason)});
            return trigger.saidaOnly ? "a table starts refusing its \"Saida\" rows" : "a table starts refusing";
        case 3:
            if (trigger.reason.isEmpty())
                break;
            trigger = {};
            ddl({QStringLiteral("DROP TRIGGER refuse%1").arg(k)});
            model.storePending(k); // (its rows stored in a batch that refuses nothing)
            return "a table stops refusing";
        case 4:
        case 5:
            queueTo(k, std::uniform_int_distribution<int>(1, 4)(random));
            return "rows of a table that may refuse them";
        case 6:
            queueTo(pick(kHealthy), std::uniform_int_distribution<int>(1, 20)(random));
            return "rows of a healthy table";
        case 7:
            // A burst past the bound, into a table known to refuse it.
            if (trigger.reason.isEmpty() || model.pending[k] == 0)
                break;
            queueTo(k, EventLog::maxRows + std::uniform_int_distribution<int>(1, 30)(random), true);
            return "a burst past the bound";
        case 8:
            history << QStringLiteral("clear of table %1").arg(k);
            log.clear(k);
            if (const std::uint64_t mark = log.queueMark(); !waitUntil([&] { return log.tableDoneUpTo(k, mark); }))
                ADD_FAILURE() << "the clear was not done";
            if (model.open() && model.since.waited)
                model.since.table(k).cleared = true;
            model.forget(k);
            return "a clear";
        case 9:
        case 10:
            lockedSpell(random);
            return "another program's lock, and its end";
        case 11:
        case 12:
        case 13: {
            // "Saida" rows, and mostly another after them: a table that
            // refuses only the former gives them up when the latter is
            // stored, and they wait while it is not. (A row refused after
            // one accepted would begin a wait of its own, or not, as the
            // writer has told the end the accepted one brings or not yet:
            // it comes with a later step.)
            std::vector<bool> saida(std::uniform_int_distribution<std::size_t>(0, 4)(random), true);
            if (saida.empty() || !chance(3))
                saida.push_back(false);
            queueTo(k, saida);
            return "\"Saida\" rows and others";
        }
        case 14:
        case 15: {
            // Mostly of a table whose rows wait, when one does.
            int removed = k;
            if (!chance(3))
                for (int t : kRefusing)
                    if (model.pending[t] > 0 && !model.trigger[t].reason.isEmpty())
                        removed = t;
            return removal(removed, !chance(3));
        }
        case 16:
            return staggeredRefusals(random);
        case 17:
            return repeatedGiveUps(k, random);
        case 18:
            // The operator puts an end away ("Fechar").
            if (states.isEmpty() || !storeWords(states.last(), model.putAway).dismissible)
                break;
            model.putAway = states.last().lost;
            history << QStringLiteral("put away at %1 lost").arg(model.putAway);
            return "the operator puts the end away";
        }
        return nullptr;
    }

    // A table refusing its "Saida" rows (made so when it refuses none, or
    // when `replace` says so) gives one up in each of several batches;
    // nothing when it refuses every row.
    const char *repeatedGiveUps(int k, std::mt19937 &random, bool replace = false)
    {
        Trigger &trigger = model.trigger[k];
        if (replace && !trigger.reason.isEmpty() && !trigger.saidaOnly) {
            ddl({QStringLiteral("DROP TRIGGER refuse%1").arg(k)});
            trigger = {};
            model.storePending(k);
            if (!waitUntil([&] { return !log.hasPendingRows(k); }))
                ADD_FAILURE() << "the rows were not stored once the table accepted them";
        }
        if (trigger.reason.isEmpty()) {
            trigger = {kReasons[std::uniform_int_distribution<int>(0, 1)(random)],
                       std::uniform_int_distribution<int>(0, 1)(random) == 1, true};
            ddl({QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 WHEN NEW.Evento = 'Saida' "
                                "BEGIN SELECT RAISE(%2, '%3'); END")
                     .arg(k)
                     .arg(trigger.rollback ? QStringLiteral("ROLLBACK") : QStringLiteral("ABORT"), trigger.reason)});
        }
        if (!trigger.saidaOnly)
            return nullptr;
        for (int round = 0; round < 3; ++round) {
            queueTo(k, {true, false});
            if (!waitUntil([&] { return !log.hasPendingRows(k); }))
                ADD_FAILURE() << "the rows were not given up and stored";
        }
        return "a table gives rows up again and again";
    }

    // Every table that may refuse begins refusing, one after another, rows
    // queued to each: once every table with rows refuses them, nothing is
    // said to be stored any more.
    const char *staggeredRefusals(std::mt19937 &random)
    {
        for (int k : kRefusing) {
            Trigger &trigger = model.trigger[k];
            if (trigger.reason.isEmpty() || trigger.saidaOnly) {
                if (!trigger.reason.isEmpty()) {
                    ddl({QStringLiteral("DROP TRIGGER refuse%1").arg(k)});
                    model.storePending(k);
                    // (Its rows stored before the next trigger refuses them.)
                    if (!waitUntil([&] { return !log.hasPendingRows(k); }))
                        ADD_FAILURE() << "the rows were not stored once the table accepted them";
                }
                trigger = {kReasons[std::uniform_int_distribution<int>(0, 1)(random)], false, false};
                ddl({QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 BEGIN SELECT "
                                    "RAISE(ABORT, '%2'); END")
                         .arg(k)
                         .arg(trigger.reason)});
            }
            queueTo(k, 2);
        }
        model.settle();
        if (!waitUntil(
                [&] {
                    return !states.isEmpty()
                           && !storeWords(states.last()).text().contains(QStringLiteral("continuam sendo gravados"));
                },
                15s))
            ADD_FAILURE() << "the others said to be stored while every table with rows refuses them: "
                          << shown().toStdString();
        return "every table begins refusing, one after another";
    }

    // The deletion of table k's device: with its table's rows (those that
    // wait too), its registry row; nothing when no device has that number
    // (another program deleted it), unless `registerFirst`.
    const char *removal(int k, bool registerFirst)
    {
        if (registerFirst && !model.registered[k]) {
            ddl({QStringLiteral("INSERT INTO Vek_Equi (Numero, Local) VALUES ('%1', 'DISPOSITIVO %1')")
                     .arg(EventLog::numeroOf(k))});
            model.registered[k] = true;
        }
        QObject window;
        QStringList results;
        history << QStringLiteral("deletion of device %1").arg(EventLog::numeroOf(k));
        log.removeDevice(EventLog::numeroOf(k), &window, [&results](const QString &error) { results << error; });
        if (!waitUntil([&] { return !results.isEmpty(); }))
            ADD_FAILURE() << "the deletion was not answered";
        EXPECT_EQ(results, QStringList{QString()});
        if (!model.registered[k])
            return "the deletion of a number no longer registered";
        model.registered[k] = false;
        if (model.open() && model.since.waited && model.pending[k] > 0)
            model.since.table(k).removed = true;
        const bool waited = model.pending[k] > 0;
        model.forget(k);
        return waited ? "a device deleted while its rows wait" : "a device deleted";
    }

    // Another program holds the file while rows of a healthy table come: they
    // wait with every other; once the lock goes they are stored.
    void lockedSpell(std::mt19937 &random)
    {
        const int attempts = log.failedAttempts();
        lock();
        model.locked = true;
        queueTo(kHealthy[0], std::uniform_int_distribution<int>(1, 5)(random));
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; }));
        expectTheModelsWords(lockStep, "under another program's lock");
        unlock();
        model.locked = false;
        model.storedRows();
        model.storePending(kHealthy[0]);
        for (int t : kRefusing)
            if (model.trigger[t].reason.isEmpty())
                model.storePending(t);
    }

    Model model;
    QStringList history; // what the steps did, for a failure's message
    int seed = 0;
    int lockStep = 0;
};

} // namespace

TEST_F(RandomStoreTest, RandomSequencesAreToldAsTheStateIs)
{
    seed = fromEnv("ZELTO_STORE_RANDOM_SEED", 41);
    const int steps = fromEnv("ZELTO_STORE_RANDOM_STEPS", 60);
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    for (int k : kRefusing) {
        registerDevice(db, k);
        model.registered[k] = true;
    }
    auto s = settings();
    s.busyTimeoutMs = 300;
    log.startBackgroundWriter(s);
    QSet<QString> done;
    for (int i = 0; i < steps; ++i) {
        lockStep = i;
        const char *what = step(random);
        if (::testing::Test::HasFatalFailure())
            return;
        if (!what)
            continue;
        done << QLatin1String(what);
        history << QStringLiteral("step %1: %2").arg(i).arg(QLatin1String(what));
        expectTheModelsWords(i, what);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    // Staggered refusals and repeated give-ups are among the steps of every
    // run: those the sequence did not come to end it.
    for (int k : kRefusing) {
        if (done.contains(QStringLiteral("a table gives rows up again and again")))
            break;
        if (const char *what = repeatedGiveUps(k, random, true)) {
            done << QLatin1String(what);
            history << QStringLiteral("at the end: %1").arg(QLatin1String(what));
            expectTheModelsWords(steps, what);
        }
    }
    if (!done.contains(QStringLiteral("every table begins refusing, one after another"))) {
        const char *what = staggeredRefusals(random);
        history << QStringLiteral("at the end: %1").arg(QLatin1String(what));
        expectTheModelsWords(steps, what);
    }
    EXPECT_TRUE(done.contains(QStringLiteral("a table gives rows up again and again")));
    if (::testing::Test::HasFatalFailure())
        return;
    // Another program cuts the file to nothing: every table's rows wait
    // behind that fault.
    ASSERT_TRUE(QFile(Database::defaultPath()).resize(0));
    model.emptied = true;
    queueTo(kHealthy[1], 3);
    expectTheModelsWords(steps, "the file emptied");
    int queuedRows = 0;
    for (int k = 1; k <= 20; ++k)
        queuedRows += model.pending[k];
    EXPECT_EQ(log.stopBackgroundWriter(0ms).rows, model.lost + queuedRows) << "the exit's count";
}
