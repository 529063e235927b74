/*
 * Checks how the state of the event store is put into Portuguese for the operator: storeWords
 * takes a StoreState and the number of losses already put away, and returns a one-line summary,
 * detail sentences and three display flags. The states are built by hand through with, from causes
 * shared as StoreWhy constants, so no database is involved. Two tests compare whole texts case by
 * case. The others check what must hold across many states: a bounded length, a shape that does
 * not change with the counts, and no statement made twice, for which shape and saidTwice reduce
 * the texts to comparable forms.
 */
#include "storage/eventlog/state/storewords.h"

#include "core/showntext.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include <functional>

using namespace zelto;

// The words for the store's state, worked out from the value alone.

namespace {

using Kind = StoreWhy::Kind;

// A cause has the program's words, the database's own words (empty when there are none) and a
// kind, which selects the phrase of the summary. For Refused, the detail quotes only the
// database's words: the summary says "recusa da tabela" and the detail "cheia", while "erro no
// banco de dados" appears in neither.
const StoreWhy kCheia{QStringLiteral("erro no banco de dados"), QStringLiteral("cheia"), Kind::Refused};
const StoreWhy kView{QStringLiteral("erro no banco de dados"),
                     QStringLiteral("cannot modify Vek_EquiMov1 because it is a view"), Kind::Refused};
// The database's words contain a colon of their own, which the check of one colon per clause has
// to leave out of its count.
const StoreWhy kNoFunction{QStringLiteral("erro no banco de dados"), QStringLiteral("no such function: nada"),
                           Kind::Refused};
const StoreWhy kLocked{QStringLiteral("o banco de dados está ocupado por outro programa"), QString(), Kind::Busy};
// Used both as a fault of the whole file and as one table's refusal. The words differ by where the
// state holds it, not by the cause itself.
const StoreWhy kDamaged{QStringLiteral("o arquivo do banco de dados está danificado"), QString(), Kind::Damaged};
const StoreWhy kMissing{QStringLiteral("tabela Vek_EquiMov2 não encontrada"), QString(), Kind::MissingTable};
const StoreWhy kDisk{QStringLiteral("o disco não acompanha o ritmo dos eventos"), QString(), Kind::SlowDisk};
// The last value is a set of tables, with bit k - 1 for table k: 1u << 4 is table 5, told as
// device 05. It names the table that causes the delay, which need not be the one whose rows are
// lost.
const StoreWhy kSlowTable5{QStringLiteral("a gravação em Vek_EquiMov5 é lenta e atrasa a dos outros eventos"),
                           QString(), Kind::SlowTable, 1u << 4};
const StoreWhy kHeldBack3{QStringLiteral("as recusas de Vek_EquiMov3 atrasam a gravação dos outros eventos"), QString(),
                          Kind::HeldBack, 1u << 2};

// Each call starts from a default state, so nothing carries over between cases, and a state can be
// written in place inside a list of cases. make runs before the function returns, so its captures
// by reference need only last for the call.
StoreState with(const std::function<void(StoreState &)> &make)
{
    StoreState state;
    make(state);
    return state;
}

// The text with every number as "#": what stays when only counts change.
QString shape(const QString &text)
{
    // A run of digits becomes a single mark, so 3 and 1000 look alike. Singular and plural still
    // differ, because "evento" and "eventos" are words and not numbers.
    return QString(text).replace(QRegularExpression(QStringLiteral("\\d+")), QStringLiteral("#"));
}

// Each sentence's shape.
QStringList shape(const QStringList &sentences)
{
    // Kept as a list, so that a sentence added, dropped or moved also makes the comparison fail.
    QStringList shapes;
    for (const QString &sentence : sentences)
        shapes << shape(sentence);
    return shapes;
}

// The first run of kSaidAgainWords words that the line says twice, in lower
// case, with each list of three or more device numbers read as one word;
// empty when it says each statement once. (Shorter runs are the phrases
// statements share: "motivo da recusa da tabela do dispositivo".)
constexpr int kSaidAgainWords = 9;

QString saidTwice(const StoreWords &words)
{
    // The order matters: lists such as "01, 02 e 03" must become "#" while their commas are still
    // there, and the next step turns punctuation into blanks but spares "#". The Unicode option
    // keeps letters like ç and ã inside their words. "01 e 02" has no comma and stays two numbers.
    const QString text = words.text()
                             .toLower()
                             .replace(QRegularExpression(QStringLiteral("\\d+(, \\d+)+ e \\d+")), QStringLiteral("#"))
                             .replace(QRegularExpression(QStringLiteral("[^\\w#]+"),
                                                         QRegularExpression::UseUnicodePropertiesOption),
                                      QStringLiteral(" "));
    const QStringList said = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QSet<QString> runs;
    // Takes the 9 words starting at each position, so a line of 20 words gives 12 runs and one of
    // fewer than 9 gives none. The first run already in the set is returned, to be read in the
    // failure message.
    for (qsizetype i = 0; i + kSaidAgainWords <= said.size(); ++i)
        if (const QString run = said.mid(i, kSaidAgainWords).join(QLatin1Char(' ')); !runs.contains(run))
            runs.insert(run);
        else
            return run;
    return {};
}

} // namespace

// Compares the exact words for one state after another: rows, clears and deletions that wait, rows
// lost, and the end of a wait. The exact texts are deliberate, so a change of wording in
// storeWords must be made here as well.
TEST(StoreWordsTest, SayWhatWaitsWhatWasLostAndHowTheWaitEnded)
{
    struct Case {
        const char *name;
        StoreState state;
        QString summary;
        QStringList detail; // sentence by sentence
        // In these cases nothing can be dismissed while something still waits or is being refused.
        // An end can be dismissed, and it is coloured and stays until then if it tells of losses
        // not yet put away. An end without such losses is plain and leaves by itself.
        bool coloured, dismissible, leavesByItself;
        // The state's `lost` when the operator last put a loss away.
        int lostPutAway = 0;
    };
    // A default state gives no summary, no detail and all flags off.
    const QList<Case> cases{
        {"nothing happened", StoreState{}, QString(), QStringList(), false, false, false},
        // The cause's words read after what waits, whatever it is.
        {"rows wait behind another program's lock", with([](StoreState &s) {
             // fault is a cause of the whole file, so one detail sentence covers all tables
             // without naming a device. The row counts 3 and 1 are not told; the summary only
             // names the devices.
             s.fault = kLocked;
             s.table(1).waiting = s.table(1).queued = 3;
             s.table(2).waiting = s.table(2).queued = 1;
             s.waited = true;
         }),
         "Eventos dos dispositivos 01 e 02 aguardam gravação (bloqueio de outro programa).",
         QStringList{
             "Não foi possível gravar eventos no banco de dados (o banco de dados está ocupado por outro programa).",
             "Eles serão gravados assim que o banco de dados permitir."},
         true, false, false},
        // A damaged file is the whole file's: never told as one table's.
        {"rows wait behind a damaged file", with([](StoreState &s) {
             // Although storing is set, no sentence says that the other devices go on: the cause
             // is the file's, and no other table has rows queued.
             s.fault = kDamaged;
             s.table(1).waiting = s.table(1).queued = 3;
             s.waited = s.storing = true;
         }),
         "Eventos do dispositivo 01 aguardam gravação (arquivo danificado).",
         QStringList{"Não foi possível gravar eventos no banco de dados (o arquivo do banco de dados está danificado).",
                     "Eles serão gravados assim que o banco de dados permitir."},
         true, false, false},
        {"rows and two clears wait behind the fault", with([](StoreState &s) {
             // The summary speaks of the rows alone, and the clears appear in the detail, where
             // one sentence promises both. The first sentence changes from "gravar eventos" to
             // "gravar", since it now has to cover the clears too.
             s.fault = kLocked;
             s.table(2).waiting = s.table(2).queued = 1;
             s.table(1).clearWaits = s.table(3).clearWaits = true;
         }),
         "Eventos do dispositivo 02 aguardam gravação (bloqueio de outro programa).",
         QStringList{"Não foi possível gravar no banco de dados (o banco de dados está ocupado por outro programa).",
                     "Os eventos serão gravados, e os registros de eventos dos dispositivos 01 e 03 serão apagados, "
                     "assim que o banco de dados permitir."},
         true, false, false},
        {"a clear waits alone", with([](StoreState &s) {
             // Without waiting rows the clear becomes the subject of the summary, and the detail
             // speaks of erasing instead of storing.
             s.fault = kLocked;
             s.table(1).clearWaits = true;
         }),
         "A limpeza dos eventos do dispositivo 01 aguarda o banco de dados (bloqueio de outro programa).",
         QStringList{"Não foi possível apagar os registros de eventos do dispositivo 01 (o banco de dados está ocupado "
                     "por outro programa).",
                     "Eles serão apagados assim que o banco de dados permitir."},
         true, false, false},
        // A deletion that waits alone is told as such, never as rows that
        // wait, nor as nothing.
        {"a deletion waits alone behind the fault", with([](StoreState &s) {
             // Unlike rows and clears, a waiting deletion gets no sentence promising when it will
             // be done. The detail holds only the cause.
             s.fault = kLocked;
             s.table(4).removalWaits = true;
         }),
         "A exclusão do dispositivo 04 aguarda o banco de dados (bloqueio de outro programa).",
         QStringList{"Não foi possível gravar no banco de dados (o banco de dados está ocupado por outro programa)."},
         true, false, false},
        {"a deletion waits alone behind its table's refusal", with([](StoreState &s) {
             // Table 4 has no rows, so its deletion gets a sentence of its own. Table 2 has a
             // waiting row and a waiting deletion, and only the row is told. Two tables refuse,
             // hence "recusa das tabelas" beside a single device. Table 7 has rows queued but none
             // waiting, which with storing set brings the last sentence.
             s.table(4).removalWaits = true;
             s.table(4).refusal = kCheia;
             s.table(2).waiting = s.table(2).queued = 1;
             s.table(2).refusal = kCheia;
             s.table(2).removalWaits = true;
             s.table(7).queued = 2;
             s.stored = s.storing = true;
         }),
         "Eventos do dispositivo 02 aguardam gravação (recusa das tabelas).",
         QStringList{"Motivo da recusa da tabela do dispositivo 02: \"cheia\".",
                     "A exclusão do dispositivo 04 aguarda o banco de dados (motivo: \"cheia\").",
                     "Os eventos dos outros dispositivos continuam sendo gravados."},
         true, false, false},
        // Each table's own reason: different reasons are never told as one,
        // one reason met by several tables is one sentence; the summary
        // says what they are, the tables' refusals.
        {"three tables refuse for two reasons of their own", with([](StoreState &s) {
             // Two different reasons of the same kind still share one phrase in the summary,
             // "recusa das tabelas", while the detail has one sentence per reason and joins tables
             // 05 and 06. Table 9 queues rows without a refusal, so the last sentence applies.
             s.table(1).waiting = s.table(1).queued = 2;
             s.table(1).refusal = kView;
             s.table(5).waiting = s.table(6).waiting = s.table(5).queued = s.table(6).queued = 1;
             s.table(5).refusal = s.table(6).refusal = kNoFunction;
             s.table(9).queued = 4;
             s.stored = s.storing = true;
         }),
         "Eventos dos dispositivos 01, 05 e 06 aguardam gravação (recusa das tabelas).",
         QStringList{
             "Motivo da recusa da tabela do dispositivo 01: \"cannot modify Vek_EquiMov1 because it is a view\".",
             "Motivo da recusa das tabelas dos dispositivos 05 e 06: \"no such function: nada\".",
             "Os eventos dos outros dispositivos continuam sendo gravados."},
         true, false, false},
        {"two kinds of cause", with([](StoreState &s) {
             // A refusal and a missing table are different kinds with no phrase in common, so the
             // summary falls back to "vários motivos" and leaves the reasons to the detail.
             s.table(1).waiting = s.table(1).queued = 2;
             s.table(1).refusal = kView;
             s.table(2).waiting = s.table(2).queued = 1;
             s.table(2).refusal = kMissing;
         }),
         "Eventos dos dispositivos 01 e 02 aguardam gravação (vários motivos).",
         QStringList{
             "Motivo da recusa da tabela do dispositivo 01: \"cannot modify Vek_EquiMov1 because it is a view\".",
             "Motivo da recusa da tabela do dispositivo 02: tabela Vek_EquiMov2 não encontrada."},
         true, false, false},
        // "The other devices' rows are being stored" only while another
        // table's rows are in fact being stored: rows stored earlier in the
        // wait do not make it so.
        {"every table with rows queued refuses them", with([](StoreState &s) {
             // All twenty tables refuse, so there is no other device whose rows could go on.
             // stored is set but storing is not, and only the latter speaks of the present. The
             // summary counts the devices where the detail lists them.
             for (int k = 1; k <= StoreState::tableCount; ++k) {
                 s.table(k).waiting = s.table(k).queued = 5;
                 s.table(k).refusal = kCheia;
             }
             s.waited = s.stored = true;
         }),
         "Eventos de 20 dispositivos aguardam gravação (recusa das tabelas).",
         QStringList{"Motivo da recusa das tabelas dos dispositivos 01, 02, 03, 04, 05, 06, 07, 08, 09, 10, 11, 12, "
                     "13, 14, 15, 16, 17, 18, 19 e 20: \"cheia\"."},
         true, false, false},
        // A damaged page of one table is that table's, not the whole file's,
        // and the operator is told what to do.
        {"a damaged page of one table", with([](StoreState &s) {
             // Here kDamaged is the refusal of table 3 and not the file's fault. Waiting would not
             // help, so the summary tells the operator what to do instead of saying that rows
             // wait, and table 4 is still reported as going on.
             s.table(3).waiting = s.table(3).queued = 12;
             s.table(3).refusal = kDamaged;
             s.table(4).queued = 1;
             s.stored = s.storing = true;
         }),
         "A tabela do dispositivo 03 está danificada: substitua o arquivo do banco de dados.",
         QStringList{"Os eventos do dispositivo 03 não poderão ser gravados até que o arquivo do banco de dados seja "
                     "substituído por uma cópia de segurança, e o programa não abrirá este arquivo ao iniciar.",
                     "Os eventos dos outros dispositivos continuam sendo gravados."},
         true, false, false},
        // A wait told beside the rows given up and let go since everything
        // was last stored: a newer trouble never hides an older wait; each
        // count names its own devices.
        {"a wait beside rows given up and let go", with([](StoreState &s) {
             // The flag after the cause chooses the sentence for rows let go: false for rows that
             // came faster than they were stored, true for rows that waited behind the cause until
             // the queue was full. Only the latter quotes queueBound. The losses are 1 + 40 + 1 =
             // 42, of different causes, hence "vários motivos".
             s.table(3).waiting = s.table(3).queued = 4;
             s.table(3).refusal = kCheia;
             s.table(1).givenUp = {{kCheia, false, 1, QStringLiteral("Entrada")}};
             s.table(2).letGo = {{kDisk, false, 40, {}}};
             s.table(3).letGo = {{kCheia, true, 1, {}}};
             s.lost = 42;
             s.queueBound = 9600;
         }),
         "Eventos do dispositivo 03 aguardam gravação (recusa da tabela); 42 eventos dos dispositivos 01, 02 e 03 "
         "descartados (vários motivos).",
         QStringList{"Motivo da recusa da tabela do dispositivo 03: \"cheia\".",
                     "O banco de dados recusou 1 evento \"Entrada\" do dispositivo 01 (motivo: \"cheia\"), que foi "
                     "descartado nesta ocorrência.",
                     "O banco de dados não grava os eventos tão depressa quanto eles chegam, e 40 eventos do "
                     "dispositivo 02 foram descartados nesta ocorrência.",
                     "Dos eventos do dispositivo 03 que aguardavam gravação, o mais antigo foi descartado nesta "
                     "ocorrência, pois a fila de gravação guarda apenas os últimos 9600 eventos de cada "
                     "dispositivo."},
         true, false, false},
        {"one device's wait, another's loss", with([](StoreState &s) {
             // The loss has the same kind of cause as the wait, so the summary says "recusado e
             // descartado" instead of repeating the refusal in a second pair of brackets. The
             // detail names the Evento, because all rows of that sentence share it.
             s.table(4).waiting = s.table(4).queued = 2;
             s.table(4).refusal = kCheia;
             s.table(6).givenUp = {{kCheia, false, 1, QStringLiteral("Saida")}};
             s.lost = 1;
         }),
         "Eventos do dispositivo 04 aguardam gravação (recusa da tabela); 1 evento do dispositivo 06 recusado e "
         "descartado.",
         QStringList{"Motivo da recusa da tabela do dispositivo 04: \"cheia\".",
                     "O banco de dados recusou 1 evento \"Saida\" do dispositivo 06 (motivo: \"cheia\"), que foi "
                     "descartado nesta ocorrência."},
         true, false, false},
        // Rows given up of different Eventos are never told as of one.
        {"rows given up of two Eventos", with([](StoreState &s) {
             // One reason joins the two tables in one sentence of 1 + 2 = 3 rows. Their Eventos
             // differ, so none is named. Nothing waits any more and rows were stored, so this is
             // the end of a wait, with the losses as an exception.
             s.table(1).givenUp = {{kCheia, false, 1, QStringLiteral("Saida")}};
             s.table(2).givenUp = {{kCheia, false, 2, QStringLiteral("Entrada")}};
             s.waited = s.stored = true;
             s.lost = 3;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 3 eventos dos dispositivos 01 e 02 "
         "descartados (recusa das tabelas).",
         QStringList{"O banco de dados recusou 3 eventos dos dispositivos 01 e 02 (motivo: \"cheia\"), que foram "
                     "descartados nesta ocorrência."},
         true, true, false},
        // A table that refuses one kind of row and stores the others is told
        // as refusing those, not as waiting, for as long as it does; the
        // occurrence goes on, the reason said once.
        {"a table refuses its \"Saida\" rows", with([](StoreState &s) {
             // One row does wait in table 6, but givingUp turns the message from waiting into
             // refusing, since such a row is dropped once the table stores a later one. The
             // trouble is still going on, so it cannot be dismissed.
             s.table(6).givenUp = {{kCheia, false, 77, QStringLiteral("Saida")}};
             s.table(6).waiting = s.table(6).queued = 1;
             s.table(6).refusal = kCheia;
             s.table(6).givingUp = true;
             s.table(6).refusedEvento = QStringLiteral("Saida");
             s.stored = s.storing = true;
             s.lost = 77;
         }),
         "A tabela do dispositivo 06 recusa os eventos \"Saida\"; 77 eventos do dispositivo 06 descartados.",
         QStringList{
             "Cada evento que a tabela do dispositivo 06 recusa é descartado assim que ela grava um evento seguinte.",
             "O banco de dados recusou 77 eventos \"Saida\" do dispositivo 06 (motivo: \"cheia\"), que foram "
             "descartados nesta ocorrência."},
         true, false, false},
        // Known only from the rows it refused earlier (its later rows stored
        // without a refusal), the refusal is told in the past with when it
        // last refused, and keeps no end from being told.
        {"a table refused its \"Saida\" rows earlier", with([](StoreState &s) {
             // Without givingUp and with nothing queued, the refusal lies in the past, and the end
             // is told. refusedAt gives the date and time of the sentence, with the seconds left
             // out: 10:41:07 becomes "10h41".
             s.table(6).givenUp = {{kCheia, false, 77, QStringLiteral("Saida")}};
             s.table(6).refusedAt = QDateTime(QDate(2026, 12, 29), QTime(10, 41, 7));
             s.table(6).refusedEvento = QStringLiteral("Saida");
             s.stored = true;
             s.lost = 77;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 77 eventos do dispositivo 06 descartados "
         "(recusa da tabela).",
         QStringList{"A tabela do dispositivo 06 recusou os eventos \"Saida\" em 29/12/2026 às 10h41.",
                     "O banco de dados recusou 77 eventos \"Saida\" do dispositivo 06 (motivo: \"cheia\"), que foram "
                     "descartados nesta ocorrência."},
         true, true, false},
        {"tables refuse rows of every kind now and then", with([](StoreState &s) {
             // The counts 71 to 80 add up to 755. Without a refusedEvento the summary says "parte
             // dos eventos". No row is queued, yet givingUp alone keeps the message from being an
             // end.
             for (int k = 1; k <= 10; ++k) {
                 s.table(k).givenUp = {{kCheia, false, 70 + k, {}}};
                 s.table(k).givingUp = true;
             }
             s.stored = s.storing = true;
             s.lost = 755;
         }),
         "As tabelas de 10 dispositivos recusam parte dos eventos; 755 eventos de 10 dispositivos descartados.",
         QStringList{"Cada evento que as tabelas dos dispositivos 01, 02, 03, 04, 05, 06, 07, 08, 09 e 10 recusam é "
                     "descartado assim que a sua tabela grava um evento seguinte.",
                     "O banco de dados recusou 755 eventos dos dispositivos 01, 02, 03, 04, 05, 06, 07, 08, 09 e 10 "
                     "(motivo: \"cheia\"), que foram descartados nesta ocorrência."},
         true, false, false},
        // A disk too slow for the rows: the rows queued until the bound last
        // let rows go wait, and no end is told; the reason said once.
        {"a slow disk, the bound still letting rows go", with([](StoreState &s) {
             // The tables have rows queued but none waiting behind a fault or refusal, so the
             // reason of the wait is taken from the rows let go: "disco lento". The losses then
             // need only "limite da fila". 16 tables with 600 rows each make 9600.
             for (int k = 1; k <= 16; ++k) {
                 s.table(k).queued = 900;
                 s.table(k).letGo = {{kDisk, false, 600, {}}};
             }
             s.draining = true;
             s.lost = 9600;
         }),
         "Eventos de 16 dispositivos aguardam gravação (disco lento); 9600 eventos de 16 dispositivos descartados "
         "(limite da fila).",
         QStringList{
             "O banco de dados não grava os eventos tão depressa quanto eles chegam, e 9600 eventos dos dispositivos "
             "01, 02, 03, 04, 05, 06, 07, 08, 09, 10, 11, 12, 13, 14, 15 e 16 foram descartados nesta ocorrência."},
         true, false, false},
        // Rows let go as a refusing table's tries hold the others back: that
        // table is named, never the disk.
        {"a refusing table holds the others back", with([](StoreState &s) {
             // The rows lost belong to tables 1 and 2, but their cause points to table 3 through
             // its bit, so the detail names device 03 as the one that delays the others. The
             // losses are 30 + 10 = 40.
             s.table(3).waiting = s.table(3).queued = 5;
             s.table(3).refusal = kCheia;
             const StoreWhy heldBack{QStringLiteral("as recusas de Vek_EquiMov3 atrasam a gravação dos outros eventos"),
                                     QString(), Kind::HeldBack, 1u << 2};
             s.table(1).letGo = {{heldBack, false, 30, {}}};
             s.table(2).letGo = {{heldBack, false, 10, {}}};
             s.lost = 40;
         }),
         "Eventos do dispositivo 03 aguardam gravação (recusa da tabela); 40 eventos dos dispositivos 01 e 02 "
         "descartados (limite da fila).",
         QStringList{"Motivo da recusa da tabela do dispositivo 03: \"cheia\".",
                     "A tabela do dispositivo 03, que recusa eventos, atrasa a gravação dos outros dispositivos, e 40 "
                     "eventos dos dispositivos 01 e 02 foram descartados nesta ocorrência."},
         true, false, false},
        // Rows let go as one table's statements hold every table back (a
        // slow trigger): that table is named, never the disk, as long as the
        // rows queued meanwhile wait and at the end.
        {"a slow table, the bound still letting rows go", with([](StoreState &s) {
             // Table 5 is both the cause and one of the 19 tables that lose rows, so device 05
             // appears in both roles. 19 tables with 100 rows each make 1900.
             for (int k = 1; k <= 19; ++k) {
                 s.table(k).queued = 900;
                 s.table(k).letGo = {{kSlowTable5, false, 100, {}}};
             }
             s.draining = true;
             s.lost = 1900;
         }),
         "Eventos de 19 dispositivos aguardam gravação (tabela lenta do dispositivo 05); 1900 eventos de 19 "
         "dispositivos descartados (limite da fila).",
         QStringList{"A tabela do dispositivo 05 grava lentamente (por um gatilho de outro programa, por exemplo) e "
                     "atrasa a gravação de todos os dispositivos, e 1900 eventos dos dispositivos 01, 02, 03, 04, 05, "
                     "06, 07, 08, 09, 10, 11, 12, 13, 14, 15, 16, 17, 18 e 19 foram descartados nesta ocorrência."},
         true, false, false},
        {"the end after a slow table", with([](StoreState &s) {
             // No clause about waiting precedes the losses here, so their brackets must hold both
             // the limit of the queue and the slow table behind it. While rows still waited, the
             // first pair of brackets named the table.
             s.waited = s.stored = true;
             s.table(1).letGo = {{kSlowTable5, false, 20, {}}};
             s.lost = 20;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 20 eventos do dispositivo 01 descartados "
         "(limite da fila, tabela lenta do dispositivo 05).",
         QStringList{
             "A tabela do dispositivo 05 grava lentamente (por um gatilho de outro programa, por exemplo) e atrasa a "
             "gravação de todos os dispositivos, e 20 eventos do dispositivo 01 foram descartados nesta ocorrência."},
         true, true, false},
        {"a slow disk, then a slow table", with([](StoreState &s) {
             // One table can lose rows for several causes. Each cause keeps its own count and
             // sentence in the detail, 5 and 3, while the summary adds them up to 8 and says
             // "vários motivos" for the wait.
             s.table(1).queued = 10;
             s.table(1).letGo = {{kDisk, false, 5, {}}, {kSlowTable5, false, 3, {}}};
             s.draining = true;
             s.lost = 8;
         }),
         "Eventos do dispositivo 01 aguardam gravação (vários motivos); 8 eventos do dispositivo 01 descartados "
         "(limite da fila).",
         QStringList{
             "O banco de dados não grava os eventos tão depressa quanto eles chegam, e 5 eventos do dispositivo 01 "
             "foram descartados nesta ocorrência.",
             "A tabela do dispositivo 05 grava lentamente (por um gatilho de outro programa, por exemplo) e atrasa a "
             "gravação de todos os dispositivos, e 3 eventos do dispositivo 01 foram descartados nesta ocorrência."},
         true, false, false},
        {"rows that waited are still being stored", with([](StoreState &s) {
             // draining tells a wait that is being worked off from one that is over: rows were
             // stored, but 30 are still queued, so the end is not announced yet. No cause is left
             // to explain, so the detail is empty.
             s.waited = s.stored = s.draining = true;
             s.table(2).queued = 30;
         }),
         "Eventos do dispositivo 02 que aguardavam estão sendo gravados.", QStringList(), true, false, false},
        // The end: what was done with what waited, with the rows lost since
        // the operator last put a loss away; the count since the start after
        // it when it is more.
        {"every row that waited stored", with([](StoreState &s) { s.waited = s.stored = true; }),
         "Os eventos pendentes foram gravados no banco de dados.", QStringList(), false, true, true},
        {"an end that lost nothing after earlier losses put away", with([](StoreState &s) {
             // All 10 losses were put away before, as the 10 at the end of the case says. The
             // summary is that of an end without losses, and the total since the start moves to
             // the detail.
             s.waited = s.stored = true;
             s.lost = 10;
         }),
         "Os eventos pendentes foram gravados no banco de dados.",
         QStringList{"Desde o início do programa, 10 eventos não puderam ser gravados no banco de dados."}, false, true,
         true, 10},
        {"an end that lost nothing after earlier losses not put away", with([](StoreState &s) {
             // The same state as the case before, but with nothing put away: the 10 losses now
             // belong in the summary, colour the line and keep it until it is dismissed.
             s.waited = s.stored = true;
             s.lost = 10;
         }),
         "Os eventos pendentes foram gravados no banco de dados; 10 eventos descartados desde o início.", QStringList(),
         true, true, false},
        {"the end counts its own rows, the count since the start after them", with([](StoreState &s) {
             // Of 3 losses 1 was put away, which leaves 2, exactly those of this occurrence. There
             // is nothing from earlier ones to separate, so only the total since the start
             // follows.
             s.waited = s.stored = true;
             s.table(1).givenUp = {{kCheia, false, 2, {}}};
             s.lost = 3;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 2 eventos do dispositivo 01 descartados "
         "(recusa da tabela), 3 eventos desde o início.",
         QStringList{"O banco de dados recusou 2 eventos do dispositivo 01 (motivo: \"cheia\"), que foram descartados "
                     "nesta ocorrência."},
         true, true, false, 1},
        // Three short refusals before the operator looks: the end's own
        // row, then all three with what they count since, named in the
        // detail.
        {"losses of earlier ends not put away", with([](StoreState &s) {
             // Of 5 losses 2 were put away, so 3 are new to the operator: 1 of this occurrence and
             // 2 of earlier ones. The summary gives both counts, and the detail splits the 3.
             s.waited = s.stored = true;
             s.table(1).givenUp = {{kCheia, false, 1, {}}};
             s.lost = 5;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 1 evento do dispositivo 01 descartado "
         "(recusa da tabela), 3 eventos desde o último aviso fechado.",
         QStringList{"O banco de dados recusou 1 evento do dispositivo 01 (motivo: \"cheia\"), que foi descartado "
                     "nesta ocorrência.",
                     "Desde o último aviso fechado, 3 eventos foram descartados, 1 nesta ocorrência e 2 em ocorrências "
                     "anteriores."},
         true, true, false, 2},
        {"losses of earlier ends, no notice ever closed", with([](StoreState &s) {
             // With nothing put away there is no closed notice to count from, so the same split, 1
             // and 2 of 3, is told as since the program's start.
             s.waited = s.stored = true;
             s.table(1).givenUp = {{kCheia, false, 1, {}}};
             s.lost = 3;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 1 evento do dispositivo 01 descartado "
         "(recusa da tabela), 3 eventos desde o início.",
         QStringList{"O banco de dados recusou 1 evento do dispositivo 01 (motivo: \"cheia\"), que foi descartado "
                     "nesta ocorrência.",
                     "Desde o início do programa, 3 eventos foram descartados, 1 nesta ocorrência e 2 em ocorrências "
                     "anteriores."},
         true, true, false},
        // A wait that held back only a clear: its end is the clear, said
        // first, the rows lost before it after it.
        {"a clear only, after losses not put away", with([](StoreState &s) {
             // waited without stored means that no row was written, so the end must not claim that
             // pending events were stored. The loss is older than this occurrence and comes
             // second.
             s.waited = true;
             s.table(1).cleared = true;
             s.lost = 1;
         }),
         "O registro de eventos do dispositivo 01 foi apagado; 1 evento descartado desde o início.", QStringList(),
         true, true, false},
        {"a clear and two deletions done", with([](StoreState &s) {
             // With rows stored as well, the summary sums up both outcomes as "gravados ou
             // apagados", and the detail has one sentence for the cleared log and one for the
             // deleted devices.
             s.waited = s.stored = true;
             s.table(5).cleared = true;
             s.table(2).removed = s.table(6).removed = true;
         }),
         "Os eventos pendentes foram gravados no banco de dados ou apagados.",
         QStringList{"O registro de eventos do dispositivo 05 foi apagado.",
                     "Os dispositivos 02 e 06 foram excluídos com os seus eventos pendentes."},
         false, true, true},
        // A clear that waited for another program's lock ends as the log
        // cleared, never as events lost.
        {"a clear only", with([](StoreState &s) {
             // A single outcome fits in the summary, so the detail stays empty.
             s.waited = true;
             s.table(1).cleared = true;
         }),
         "O registro de eventos do dispositivo 01 foi apagado.", QStringList(), false, true, true},
        {"a deletion only", with([](StoreState &s) {
             // The same rule for a deletion: without stored, the summary speaks of the device
             // alone.
             s.waited = true;
             s.table(9).removed = true;
         }),
         "O dispositivo 09 foi excluído com os seus eventos pendentes.", QStringList(), false, true, true},
        {"rows lost and none stored", with([](StoreState &s) {
             // stored is not set and rows were lost, so the summary opens with "Nenhum evento
             // pendente foi gravado". No fault is left in the state to name the lock, so the loss
             // sentence gives it in brackets, together with the 9600 of queueBound.
             s.waited = true;
             s.table(4).letGo = {{kLocked, true, 3, {}}};
             s.lost = 3;
             s.queueBound = 9600;
         }),
         "Nenhum evento pendente foi gravado; 3 eventos do dispositivo 04 descartados (limite da fila).",
         QStringList{"Dos eventos do dispositivo 04 que aguardavam gravação (o banco de dados está ocupado por outro "
                     "programa), os 3 mais antigos foram descartados nesta ocorrência, pois a fila de gravação "
                     "guarda apenas os últimos 9600 eventos de cada dispositivo."},
         true, true, false},
    };
    // Besides the exact words, each case passes checks on the whole line, which catch a new case
    // whose expected text was itself written against the rules. The colon in "no such function:"
    // comes from the database and is taken off the count of its clause.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const StoreWords words = storeWords(c.state, c.lostPutAway);
        EXPECT_EQ(words.summary, c.summary);
        EXPECT_EQ(words.detailSentences, c.detail);
        EXPECT_EQ(words.coloured, c.coloured);
        EXPECT_EQ(words.dismissible, c.dismissible);
        EXPECT_EQ(words.leavesByItself, c.leavesByItself);
        // One colon per clause at most, none before a count, and no
        // placeholder left.
        for (const QString &clause : words.text().split(QRegularExpression(QStringLiteral("[.;]\\s"))))
            EXPECT_LE(clause.count(QLatin1Char(':')) - clause.count(QStringLiteral("such function:")), 1)
                << clause.toStdString();
        EXPECT_FALSE(words.text().contains(QRegularExpression(QStringLiteral(":\\s*\\d"))))
            << words.text().toStdString();
        EXPECT_FALSE(words.text().contains(QRegularExpression(QStringLiteral("%\\d")))) << words.text().toStdString();
        EXPECT_EQ(saidTwice(words), QString()) << words.text().toStdString();
        // The summary says each reason once.
        QStringList reasons;
        // Collects what stands in each pair of brackets. A set drops repeats, so the two sizes are
        // equal only if no reason occurs twice.
        for (auto it = QRegularExpression(QStringLiteral("\\(([^)]*)\\)")).globalMatch(words.summary); it.hasNext();)
            reasons << it.next().captured(1);
        EXPECT_EQ(reasons.size(), QSet<QString>(reasons.begin(), reasons.end()).size()) << words.summary.toStdString();
    }
}

// However many tables are in trouble, for however many causes and with
// however long the database's own words, the summary is one short line that
// tells what waits and the rows lost with their count; the detail shows the
// database's words bounded as any message is (each of its two sentences of a
// table at most kShownTextSize of them).
TEST(StoreWordsTest, TheSummaryTellsTheWholeStateWhateverItHolds)
{
    // Far longer than the 160 characters allowed for the summary, so it would break the limit if
    // it were copied there.
    const QString longReason = QStringLiteral("CHECK constraint failed: ") + QString(2000, QLatin1Char('x'));
    // One table is named in the summary and five or more are counted, so both forms are covered,
    // each with one shared reason and with a reason of its own for each table.
    for (const int tables : {1, 5, 10, 20})
        for (const bool ownReasons : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 tables, %2")
                             .arg(tables)
                             .arg(ownReasons ? "each its own reason" : "one")
                             .toStdString());
            StoreState waiting;
            for (int k = 1; k <= tables; ++k) {
                // The table's name comes after the 2000 characters, so the tables' own reasons
                // differ only at their very end, beyond what a short excerpt would show.
                const StoreWhy why{QStringLiteral("erro no banco de dados"),
                                   ownReasons ? QStringLiteral("%1 Vek_EquiMov%2").arg(longReason).arg(k) : longReason,
                                   Kind::Refused};
                waiting.table(k).waiting = waiting.table(k).queued = 10 + k;
                waiting.table(k).refusal = why;
                // The cause of the loss is also the refusal the rows wait behind. Each table thus
                // has two things to say about one reason, which is where the long text could
                // appear twice.
                waiting.table(k).letGo = {{why, true, 509 + k, {}}};
            }
            // With one table, letGo holds 509 + 1 = 510 rows. lost is then set 7 higher, and the
            // same 7 are passed as put away, so what remains for the operator is exactly this
            // record's rows.
            const int lost = waiting.lostSince();
            // Rows lost before, put away by the operator: the first line
            // counts this record's, and those since the start after them.
            waiting.lost = lost + 7;
            const StoreWords words = storeWords(waiting, 7);
            // The end of the first line, built once because it must read the same while the rows
            // wait and after the wait is over. For one table: "510 eventos do dispositivo 01
            // descartados (limite da fila), 517 eventos desde o início".
            const QString count = QStringLiteral(
                                      "%1 eventos %2 descartados (limite da fila), %3 eventos desde o início")
                                      .arg(lost)
                                      .arg(tables > 3 ? QStringLiteral("de %1 dispositivos").arg(tables)
                                                      : QStringLiteral("do dispositivo 01"))
                                      .arg(lost + 7);
            EXPECT_LE(words.summary.size(), 160) << words.summary.toStdString();
            EXPECT_FALSE(words.summary.contains(QLatin1Char('\n')));
            // Stops after "recusa da" so that it matches both "recusa da tabela" and "recusa das
            // tabelas".
            EXPECT_TRUE(words.summary.contains(QStringLiteral("aguardam gravação (recusa da")))
                << words.summary.toStdString();
            EXPECT_TRUE(words.summary.endsWith(count + QLatin1Char('.'))) << words.summary.toStdString();
            EXPECT_TRUE(words.summary.startsWith(tables > 3 ? QStringLiteral("Eventos de %1 dispositivos").arg(tables)
                                                            : QStringLiteral("Eventos do dispositivo 01")))
                << words.summary.toStdString();
            // Allows each table two shortened reasons and 400 characters for the program's own
            // words. An uncut reason would break the limit for a single sentence in the loop
            // below.
            EXPECT_LT(words.detailText().size(), tables * (2 * kShownTextSize + 400)) << "the database's words are cut";
            for (const QString &sentence : words.detailSentences)
                EXPECT_LT(sentence.size(), kShownTextSize + 400) << sentence.left(200).toStdString();
            // Nothing ever put away: the first line counts every row lost
            // since the start after this record's.
            EXPECT_TRUE(storeWords(waiting).summary.endsWith(
                QStringLiteral("descartados (limite da fila), %1 eventos desde o início.").arg(lost + 7)))
                << storeWords(waiting).summary.toStdString();
            // Its end: the same counts, in the summary.
            StoreState ended = waiting;
            // Turns the waiting record into its end: what waits and the refusals are removed,
            // while letGo stays, so the same losses are told again. It works on a copy, and waited
            // and stored then mark the wait as over with rows written.
            for (int k = 1; k <= tables; ++k) {
                ended.table(k).waiting = ended.table(k).queued = 0;
                ended.table(k).refusal = {};
            }
            ended.waited = ended.stored = true;
            const StoreWords end = storeWords(ended, 7);
            EXPECT_LE(end.summary.size(), 160) << end.summary.toStdString();
            // The end puts "exceto" before the same phrase, so neither the counts nor the number
            // of devices may change between the two messages.
            EXPECT_TRUE(end.summary.endsWith(QStringLiteral("exceto %1.").arg(count))) << end.summary.toStdString();
        }
}

// A state that changes only in a count keeps the shape of its words.
TEST(StoreWordsTest, ACountThatChangesKeepsTheWordsShape)
{
    // All counts grow with rows. Those of this record are rows + rows * 3, which is less than lost
    // = rows * 5, so the part about the total since the start appears each time: for 2 it is 8 of
    // 10.
    const auto state = [](int rows) {
        StoreState s;
        s.table(6).waiting = s.table(6).queued = rows + 1;
        s.table(6).refusal = kCheia;
        s.table(6).givenUp = {{kCheia, false, rows, QStringLiteral("Saida")}};
        s.table(7).letGo = {{kDisk, false, rows * 3, {}}};
        s.table(8).queued = rows;
        s.lost = rows * 5;
        return s;
    };
    // The comparison starts from 2 and not from 1, because "1 evento" is in the singular and would
    // have another shape.
    const StoreWords first = storeWords(state(2));
    for (const int rows : {3, 77, 1000}) {
        const StoreWords later = storeWords(state(rows));
        EXPECT_EQ(shape(later.summary), shape(first.summary)) << later.summary.toStdString();
        EXPECT_EQ(shape(later.detailSentences), shape(first.detailSentences)) << later.detailText().toStdString();
        EXPECT_EQ(later.coloured, first.coloured);
        EXPECT_EQ(later.dismissible, first.dismissible);
    }
}

// Whatever waits and whatever was lost, the line (the summary, then the
// detail) says each statement once: the detail adds to the summary (the
// database's words, what follows, how many of the rows of each cause) and
// never says it again, nor one of its own sentences twice.
TEST(StoreWordsTest, TheLineSaysEachStatementOnce)
{
    struct Case {
        const char *name;
        StoreState state;
    };
    const QList<Case> cases{
        {"rows wait for a slow disk, the bound letting them go", with([](StoreState &s) {
             // The slow disk is in the state twice, as the pace of the store and as the cause of
             // the rows let go, and must be told once. 0xf is the set of tables 1 to 4, and 4
             // times 60 rows make 240.
             for (int k = 1; k <= 4; ++k) {
                 s.table(k).queued = 900;
                 s.table(k).letGo = {{kDisk, false, 60, {}}};
             }
             s.pace = kDisk;
             s.paceTables = 0xf;
             s.stored = s.storing = true;
             s.lost = 240;
         })},
        {"rows wait for a slow table, the bound letting them go", with([](StoreState &s) {
             // The same with a table as the cause. 0x3f is the set of tables 1 to 6, which
             // includes table 5, the slow one, and 6 times 10 rows make 60.
             for (int k = 1; k <= 6; ++k) {
                 s.table(k).queued = 900;
                 s.table(k).letGo = {{kSlowTable5, false, 10, {}}};
             }
             s.pace = kSlowTable5;
             s.paceTables = 0x3f;
             s.stored = s.storing = true;
             s.lost = 60;
         })},
        {"rows let go while they wait behind another program's lock", with([](StoreState &s) {
             // The lock is the fault and also the cause of the 3 rows let go. When the fault is
             // already told, the loss must not explain the lock a second time.
             s.fault = kLocked;
             s.table(4).waiting = s.table(4).queued = 1000;
             s.table(4).letGo = {{kLocked, true, 3, {}}};
             s.waited = true;
             s.lost = 3;
         })},
        {"rows let go while they wait behind their table's refusal", with([](StoreState &s) {
             // Table 3's refusal has two effects: 12 of its own rows go as its queue is full, and
             // 5 of table 1 go because the refusals delay the rest. That makes 17 rows and two
             // sentences around one refusal.
             s.table(3).waiting = s.table(3).queued = 1000;
             s.table(3).refusal = kView;
             s.table(3).letGo = {{kView, true, 12, {}}};
             s.table(1).letGo = {{kHeldBack3, false, 5, {}}};
             s.table(1).queued = 2;
             s.stored = s.storing = true;
             s.lost = 17;
         })},
        {"a deletion waits behind another program's lock", with([](StoreState &s) {
             // Nothing but a deletion waits, so the summary and the detail have the same short
             // story to tell and could easily repeat each other.
             s.fault = kLocked;
             s.table(4).removalWaits = true;
         })},
        {"a deletion waits behind its table's refusal", with([](StoreState &s) {
             s.table(4).removalWaits = true;
             s.table(4).refusal = kCheia;
         })},
        {"a clear waits behind its table's refusal", with([](StoreState &s) {
             // The clear waits behind a refusal of its table and not behind a fault of the file,
             // while table 5 goes on being stored.
             s.table(2).clearWaits = true;
             s.table(2).refusal = kNoFunction;
             s.table(5).queued = 3;
             s.stored = s.storing = true;
         })},
        {"a damaged table beside one that refuses its \"Saida\" rows", with([](StoreState &s) {
             // Two tables with different troubles in one line: one that needs the file replaced
             // and one that drops a single kind of row. Each brings its own sentences, and none
             // may echo another.
             s.table(3).waiting = s.table(3).queued = 12;
             s.table(3).refusal = kDamaged;
             s.table(6).givenUp = {{kCheia, false, 7, QStringLiteral("Saida")}};
             s.table(6).waiting = s.table(6).queued = 1;
             s.table(6).refusal = kCheia;
             s.table(6).givingUp = true;
             s.table(6).refusedEvento = QStringLiteral("Saida");
             s.stored = s.storing = true;
             s.lost = 7;
         })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const StoreWords words = storeWords(c.state);
        // An empty line repeats nothing and would pass the next check without proving anything.
        ASSERT_FALSE(words.summary.isEmpty());
        EXPECT_EQ(saidTwice(words), QString()) << words.text().toStdString();
    }
}

// Each kind of cause in its own words, in the number of the tables it is
// of: the fault of the whole file behind which rows wait, a table's own
// refusal (of one table and of two), the cause of rows lost; what the
// check of the file holds back; and each count of one said in the
// singular, of more in the plural.
TEST(StoreWordsTest, EachCauseIsToldInItsOwnWords)
{
    // Carries no display flags, unlike the case type of the first test: this one is about the
    // wording of causes, and the flags are not compared.
    struct Case {
        const char *name;
        StoreState state;
        QString summary;
        QStringList detail;
        int lostPutAway = 0;
    };
    // Rows of device 01 that wait behind `fault`, a fault of the whole file.
    const auto behindFault = [](const StoreWhy &fault) {
        // The state is the same for every fault, three waiting rows of one device, so the expected
        // texts differ only through the cause.
        return with([fault](StoreState &s) {
            s.fault = fault;
            s.table(1).waiting = s.table(1).queued = 3;
            s.waited = true;
        });
    };
    const auto faultCase = [&](const char *name, Kind kind, const char *cause, const char *word) {
        // The expected detail comes from eventsWaitingSentences with this cause and is not spelled
        // out, so these cases show that storeWords uses those sentences. Their literal text is
        // compared in the first test, for the lock and the damaged file.
        const StoreWhy fault{QString::fromUtf8(cause), QString(), kind};
        return Case{name, behindFault(fault),
                    QStringLiteral("Eventos do dispositivo 01 aguardam gravação (%1).").arg(QString::fromUtf8(word)),
                    eventsWaitingSentences(fault.cause)};
    };
    const StoreWhy checking{QStringLiteral("o banco de dados ainda está sendo verificado"), QString(), Kind::Checking};
    // While the file is being checked nothing has failed yet, so this sentence stands in place of
    // "Não foi possível gravar", and the summary says that the rows wait for the check.
    const QString checkingFirst = QStringLiteral("O banco de dados ainda está sendo verificado: nada é gravado nele "
                                                 "antes que a verificação encontre íntegras as partes do arquivo de "
                                                 "que a gravação depende.");
    const QStringList checkingDetail{checkingFirst,
                                     "Os eventos serão gravados assim que ela as encontrar íntegras, enquanto o "
                                     "restante do arquivo é verificado."};
    // The cause text names the table, so missing tables have different causes of one kind. The
    // summary can join them, the detail cannot.
    const StoreWhy missing1{QStringLiteral("tabela Vek_EquiMov1 não encontrada"), QString(), Kind::MissingTable};
    // Has both the program's words and SQLite's. The detail gives the first and then the second in
    // quotes, whereas a refusal by the database is told by the quoted words alone.
    const StoreWhy missingInSqlitesWords{QStringLiteral("tabela Vek_EquiMov2 não encontrada"),
                                         QStringLiteral("no such table: main.Vek_EquiMov2"), Kind::MissingTable};
    // Stands for the causes beyond the number a table keeps apart. It has no details to give, so
    // its own words serve in both summary and detail.
    const StoreWhy many{QStringLiteral("outros motivos"), QString(), Kind::Many};
    const QList<Case> cases{
        faultCase("another program's lock", Kind::Busy, "o banco de dados está ocupado por outro programa",
                  "bloqueio de outro programa"),
        faultCase("the program's own writer's lock", Kind::OwnWriter,
                  "a gravação anterior do programa ainda não terminou", "gravação anterior não concluída"),
        faultCase("a read-only file", Kind::ReadOnly, "o arquivo do banco de dados é somente leitura",
                  "arquivo somente leitura"),
        faultCase("a full disk", Kind::Full, "o disco está cheio", "disco cheio"),
        faultCase("a failing disk", Kind::Disk, "erro de leitura ou gravação no disco", "erro de disco"),
        faultCase("a file that cannot be opened", Kind::CantOpen, "o arquivo do banco de dados não pode ser aberto",
                  "arquivo inacessível"),
        faultCase("a damaged file", Kind::Damaged, "o arquivo do banco de dados está danificado", "arquivo danificado"),
        faultCase("a file emptied", Kind::FileEmptied, "o arquivo do banco de dados foi truncado e está vazio",
                  "arquivo vazio"),
        faultCase("a message of the program's own", Kind::Other, "o banco de dados não está aberto",
                  "erro no banco de dados"),
        {"rows wait for the check of the file", behindFault(checking),
         "Eventos do dispositivo 01 aguardam a verificação do banco de dados.", checkingDetail},
        {"a clear waits for the check of the file", with([&](StoreState &s) {
             // The clear alone takes the check as what it waits for, and the promise in the detail
             // speaks of erasing only.
             s.fault = checking;
             s.table(1).clearWaits = true;
         }),
         "A limpeza dos eventos do dispositivo 01 aguarda a verificação do banco de dados.",
         QStringList{checkingFirst, "Os registros de eventos do dispositivo 01 serão apagados assim que ela as "
                                    "encontrar íntegras."}},
        {"rows and a clear wait for the check of the file", with([&](StoreState &s) {
             // As behind a fault, the rows lead in the summary and the detail promises both
             // actions in one sentence, here tied to the outcome of the check.
             s.fault = checking;
             s.table(1).waiting = s.table(1).queued = 3;
             s.table(2).clearWaits = true;
         }),
         "Eventos do dispositivo 01 aguardam a verificação do banco de dados.",
         QStringList{checkingFirst, "Os eventos serão gravados, e os registros de eventos do dispositivo 02 serão "
                                    "apagados, assim que ela as encontrar íntegras."}},
        {"one table refuses its rows", with([](StoreState &s) {
             // Two rows of one table give "recusa da tabela": the singular or plural follows the
             // number of tables and not of rows. The next case has two tables.
             s.table(1).waiting = s.table(1).queued = 2;
             s.table(1).refusal = kCheia;
         }),
         "Eventos do dispositivo 01 aguardam gravação (recusa da tabela).",
         QStringList{"Motivo da recusa da tabela do dispositivo 01: \"cheia\"."}},
        {"two tables refuse their rows", with([](StoreState &s) {
             for (const int k : {1, 2}) {
                 s.table(k).waiting = s.table(k).queued = 2;
                 s.table(k).refusal = kCheia;
             }
         }),
         "Eventos dos dispositivos 01 e 02 aguardam gravação (recusa das tabelas).",
         QStringList{"Motivo da recusa das tabelas dos dispositivos 01 e 02: \"cheia\"."}},
        {"one table missing", with([](StoreState &s) {
             s.table(2).waiting = s.table(2).queued = 2;
             s.table(2).refusal = kMissing;
         }),
         "Eventos do dispositivo 02 aguardam gravação (tabela não encontrada).",
         QStringList{"Motivo da recusa da tabela do dispositivo 02: tabela Vek_EquiMov2 não encontrada."}},
        {"two tables missing", with([&](StoreState &s) {
             // The causes differ in their text but not in their kind, so the summary says "tabelas
             // não encontradas" and not "vários motivos". The detail needs two sentences, since
             // each names its table.
             s.table(1).waiting = s.table(1).queued = 2;
             s.table(1).refusal = missing1;
             s.table(2).waiting = s.table(2).queued = 2;
             s.table(2).refusal = kMissing;
         }),
         "Eventos dos dispositivos 01 e 02 aguardam gravação (tabelas não encontradas).",
         QStringList{"Motivo da recusa da tabela do dispositivo 01: tabela Vek_EquiMov1 não encontrada.",
                     "Motivo da recusa da tabela do dispositivo 02: tabela Vek_EquiMov2 não encontrada."}},
        // Only the database's own reason stands alone in quotes: beside
        // any other cause, SQLite's words follow it.
        {"a missing table in SQLite's words", with([&](StoreState &s) {
             // The summary is the same as without SQLite's words; only the detail gains them,
             // after a comma.
             s.table(2).waiting = s.table(2).queued = 2;
             s.table(2).refusal = missingInSqlitesWords;
         }),
         "Eventos do dispositivo 02 aguardam gravação (tabela não encontrada).",
         QStringList{"Motivo da recusa da tabela do dispositivo 02: tabela Vek_EquiMov2 não encontrada, \"no such "
                     "table: main.Vek_EquiMov2\"."}},
        // Two tables refuse, a third's row was refused for the same reason:
        // "recusado" says it, the reason is not said again.
        {"two tables refuse, a third's row refused alike", with([](StoreState &s) {
             // The plural "recusa das tabelas" counts the two tables whose rows wait. The third
             // device's row was refused for the same reason, and the detail still gives it a
             // sentence with its Evento and the reason.
             for (const int k : {4, 5}) {
                 s.table(k).waiting = s.table(k).queued = 2;
                 s.table(k).refusal = kCheia;
             }
             s.table(6).givenUp = {{kCheia, false, 1, QStringLiteral("Saida")}};
             s.lost = 1;
         }),
         "Eventos dos dispositivos 04 e 05 aguardam gravação (recusa das tabelas); 1 evento do dispositivo 06 "
         "recusado e descartado.",
         QStringList{"Motivo da recusa das tabelas dos dispositivos 04 e 05: \"cheia\".",
                     "O banco de dados recusou 1 evento \"Saida\" do dispositivo 06 (motivo: \"cheia\"), que foi "
                     "descartado nesta ocorrência."}},
        {"rows of one damaged table given up", with([](StoreState &s) {
             // The cause's own words speak of a damaged file, but the rows were refused by one
             // table, so both texts name the table as damaged.
             s.table(1).givenUp = {{kDamaged, false, 2, {}}};
             s.waited = s.stored = true;
             s.lost = 2;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 2 eventos do dispositivo 01 descartados "
         "(tabela danificada).",
         QStringList{"O banco de dados recusou 2 eventos do dispositivo 01 (a tabela está danificada no arquivo do "
                     "banco de dados), que foram descartados nesta ocorrência."}},
        {"rows of two damaged tables given up", with([](StoreState &s) {
             // In the summary the phrase becomes plural with two tables. The detail keeps "a
             // tabela está danificada" for both and shows the number only in the list of devices.
             s.table(1).givenUp = {{kDamaged, false, 2, {}}};
             s.table(2).givenUp = {{kDamaged, false, 1, {}}};
             s.waited = s.stored = true;
             s.lost = 3;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 3 eventos dos dispositivos 01 e 02 "
         "descartados (tabelas danificadas).",
         QStringList{"O banco de dados recusou 3 eventos dos dispositivos 01 e 02 (a tabela está danificada no "
                     "arquivo do banco de dados), que foram descartados nesta ocorrência."}},
        {"rows given up past a table's bound of causes", with([&](StoreState &s) {
             // "outros motivos" is not the database's text, so it stands in the detail without
             // quotes and without "motivo:".
             s.table(1).givenUp = {{many, false, 4, {}}};
             s.waited = s.stored = true;
             s.lost = 4;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 4 eventos do dispositivo 01 descartados "
         "(outros motivos).",
         QStringList{"O banco de dados recusou 4 eventos do dispositivo 01 (outros motivos), que foram descartados "
                     "nesta ocorrência."}},
        {"one row let go for a slow disk", with([](StoreState &s) {
             // With a single row, noun and verbs change together: "1 evento" and "foi descartado".
             // The summary's brackets hold the limit and the slow disk, since no waiting clause
             // names the disk.
             s.table(2).letGo = {{kDisk, false, 1, {}}};
             s.waited = s.stored = true;
             s.lost = 1;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 1 evento do dispositivo 02 descartado "
         "(limite da fila, disco lento).",
         QStringList{"O banco de dados não grava os eventos tão depressa quanto eles chegam, e 1 evento do "
                     "dispositivo 02 foi descartado nesta ocorrência."}},
        {"an end after one row lost earlier, put away", with([](StoreState &s) {
             // The one loss was put away, so it is mentioned only in the detail, in the singular:
             // "1 evento não pôde".
             s.waited = s.stored = true;
             s.lost = 1;
         }),
         "Os eventos pendentes foram gravados no banco de dados.",
         QStringList{"Desde o início do programa, 1 evento não pôde ser gravado no banco de dados."}, 1},
        {"two logs cleared", with([](StoreState &s) {
             // Two cleared logs share one sentence in the plural. No deletion is involved, so the
             // detail ends there.
             s.waited = s.stored = true;
             s.table(1).cleared = s.table(3).cleared = true;
         }),
         "Os eventos pendentes foram gravados no banco de dados ou apagados.",
         QStringList{"Os registros de eventos dos dispositivos 01 e 03 foram apagados."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const StoreWords words = storeWords(c.state, c.lostPutAway);
        EXPECT_EQ(words.summary, c.summary);
        EXPECT_EQ(words.detailSentences, c.detail);
    }
}
