#include "storage/storewords.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <functional>

using namespace zelto;

// The words for the store's state, worked out from the value alone.

namespace {

const StoreWhy kCheia{QStringLiteral("erro no banco de dados"), QStringLiteral("cheia")};
const StoreWhy kView{QStringLiteral("erro no banco de dados"),
                     QStringLiteral("cannot modify Vek_EquiMov1 because it is a view")};
const StoreWhy kNoFunction{QStringLiteral("erro no banco de dados"), QStringLiteral("no such function: nada")};
const StoreWhy kLocked{QStringLiteral("o banco de dados está ocupado por outro programa"), QString()};
const StoreWhy kDisk{QStringLiteral("o disco não acompanha o ritmo dos eventos"), QString()};

StoreState with(const std::function<void(StoreState &)> &make)
{
    StoreState state;
    make(state);
    return state;
}

} // namespace

TEST(StoreWordsTest, SayWhatWaitsWhatWasLostAndHowTheWaitEnded)
{
    struct Case {
        const char *name;
        StoreState state;
        QString text;
        bool coloured, dismissible;
    };
    const QList<Case> cases{
        {"nothing happened", StoreState{}, QString(), false, false},
        {"rows wait behind another program's lock", with([](StoreState &s) {
             s.fault = kLocked;
             s.table(1).waiting = 3;
             s.waited = true;
         }),
         "Não foi possível gravar eventos no banco de dados (o banco de dados está ocupado por outro programa). Os "
         "eventos aguardam e serão gravados assim que o banco de dados permitir.",
         true, false},
        {"rows and two clears wait behind the fault", with([](StoreState &s) {
             s.fault = kLocked;
             s.table(2).waiting = 1;
             s.table(1).clearWaits = s.table(3).clearWaits = true;
         }),
         "Não foi possível gravar no banco de dados (o banco de dados está ocupado por outro programa). Os eventos "
         "aguardam e serão gravados, e os registros de eventos dos dispositivos 01 e 03 serão apagados, assim que o "
         "banco de dados permitir.",
         true, false},
        {"a clear waits alone", with([](StoreState &s) {
             s.fault = kLocked;
             s.table(1).clearWaits = true;
         }),
         "Não foi possível apagar os registros de eventos do dispositivo 01 (o banco de dados está ocupado por outro "
         "programa). Eles serão apagados assim que o banco de dados permitir.",
         true, false},
        // A deletion that waits alone is told as such, never as rows that
        // wait, nor as nothing.
        {"a deletion waits alone behind the fault", with([](StoreState &s) {
             s.fault = kLocked;
             s.table(4).removalWaits = true;
         }),
         "A exclusão do dispositivo 04 aguarda o banco de dados (o banco de dados está ocupado por outro programa).",
         true, false},
        {"a deletion waits alone behind its table's refusal", with([](StoreState &s) {
             s.table(4).removalWaits = true;
             s.table(4).refusal = kCheia;
             s.table(2).waiting = 1;
             s.table(2).refusal = kCheia;
             s.table(2).removalWaits = true;
         }),
         "Os eventos do dispositivo 02 aguardam gravação (o banco de dados respondeu \"cheia\"). A exclusão do "
         "dispositivo 04 aguarda o banco de dados (o banco de dados respondeu \"cheia\"). Os eventos dos outros "
         "dispositivos continuam sendo gravados.",
         true, false},
        // Each table's own reason: different reasons are never told as one,
        // one reason met by several tables is one sentence.
        {"three tables refuse for two reasons of their own", with([](StoreState &s) {
             s.table(1).waiting = 2;
             s.table(1).refusal = kView;
             s.table(5).waiting = s.table(6).waiting = 1;
             s.table(5).refusal = s.table(6).refusal = kNoFunction;
         }),
         "Os eventos do dispositivo 01 aguardam gravação (o banco de dados respondeu \"cannot modify Vek_EquiMov1 "
         "because it is a view\"). Os eventos dos dispositivos 05 e 06 aguardam gravação (o banco de dados respondeu "
         "\"no such function: nada\"). Os eventos dos outros dispositivos continuam sendo gravados.",
         true, false},
        // A wait told beside the rows given up and let go since everything
        // was last stored: a newer trouble never hides an older wait.
        {"a wait beside rows given up and let go", with([](StoreState &s) {
             s.table(3).waiting = 4;
             s.table(3).refusal = kCheia;
             s.table(1).givenUp = {{kCheia, false, 1}};
             s.table(2).letGo = {{kDisk, false, 40}};
             s.table(3).letGo = {{kCheia, true, 1}};
             s.lost = 42;
         }),
         "Os eventos do dispositivo 03 aguardam gravação (o banco de dados respondeu \"cheia\"). Os eventos dos outros "
         "dispositivos continuam sendo gravados. O banco de dados recusou 1 evento do dispositivo 01 (o banco de "
         "dados respondeu \"cheia\"), que foi descartado e não será gravado; os eventos seguintes continuam sendo "
         "gravados. O banco de dados não grava os eventos tão depressa quanto eles chegam (o disco não acompanha o "
         "ritmo dos eventos), e 40 eventos do dispositivo 02 foram descartados; os eventos seguintes continuam sendo "
         "gravados. Dos eventos do dispositivo 03 que aguardavam gravação (o banco de dados respondeu \"cheia\"), o "
         "mais antigo foi descartado, pois o registro de eventos de cada dispositivo guarda apenas os últimos 1000.",
         true, false},
        {"rows that waited are still being stored",
         with([](StoreState &s) { s.waited = s.stored = s.draining = true; }),
         "Os eventos que aguardavam estão sendo gravados no banco de dados.", true, false},
        // The end: what was done with what waited, with the exit's count.
        {"every row that waited stored", with([](StoreState &s) { s.waited = s.stored = true; }),
         "Os eventos pendentes foram gravados no banco de dados.", false, true},
        {"the end counts every row the exit will", with([](StoreState &s) {
             s.waited = s.stored = true;
             s.table(1).givenUp = {{kCheia, false, 2}};
             s.lost = 3;
         }),
         "O banco de dados recusou 2 eventos do dispositivo 01 (o banco de dados respondeu \"cheia\"), que foram "
         "descartados e não serão gravados; os eventos seguintes continuam sendo gravados. Os eventos pendentes foram "
         "gravados no banco de dados, exceto 3, que não puderam ser gravados.",
         true, true},
        {"one row lost before, a lock's wait ended", with([](StoreState &s) {
             s.waited = s.stored = true;
             s.lost = 1;
         }),
         "Os eventos pendentes foram gravados no banco de dados, exceto 1, que não pôde ser gravado.", false, true},
        {"a clear and two deletions done", with([](StoreState &s) {
             s.waited = s.stored = true;
             s.table(5).cleared = true;
             s.table(2).removed = s.table(6).removed = true;
         }),
         "Os registros de eventos do dispositivo 05 foram apagados. Os dispositivos 02 e 06 foram excluídos com os "
         "seus eventos pendentes. Os demais eventos pendentes foram gravados no banco de dados.",
         false, true},
        {"a deletion only", with([](StoreState &s) {
             s.waited = true;
             s.table(9).removed = true;
         }),
         "O dispositivo 09 foi excluído com os seus eventos pendentes.", false, true},
        {"rows lost and none stored", with([](StoreState &s) {
             s.waited = true;
             s.lost = 3;
         }),
         "3 eventos pendentes não puderam ser gravados no banco de dados.", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const StoreWords words = storeWords(c.state);
        EXPECT_EQ(words.text(), c.text);
        EXPECT_EQ(words.coloured, c.coloured);
        EXPECT_EQ(words.dismissible, c.dismissible);
        // One colon per clause at most, none before a count, and no
        // placeholder left.
        for (const QString &clause : words.text().split(QRegularExpression(QStringLiteral("[.;]\\s"))))
            EXPECT_LE(clause.count(QLatin1Char(':')) - clause.count(QStringLiteral("such function:")), 1)
                << clause.toStdString();
        EXPECT_FALSE(words.text().contains(QRegularExpression(QStringLiteral(":\\s*\\d"))))
            << words.text().toStdString();
        EXPECT_FALSE(words.text().contains(QRegularExpression(QStringLiteral("%\\d")))) << words.text().toStdString();
    }
}
