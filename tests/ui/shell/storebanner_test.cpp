// The main window's banner: the event store's words where they block nothing
// and nothing blocks them.
#include "bannerwords.h"
#include "devicerows.h"
#include "modal.h"
#include "onscreen.h"
#include "scripteddialogs.h"
#include "wait.h"
#include "workfolder.h"

#include "core/showntext.h"
#include "panels/dashboardview.h"
#include "platform/dialogs.h"
#include "shell/storebanner.h"
#include "shell/tfmenu.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/eventlog/writer/storerecord.h"
#include "storage/sqlite/database.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSqlQuery>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace zelto;
using zelto::test::BannerWords;
using zelto::test::waitUntil;
using zelto::test::WorkFolder;

namespace {

using zelto::test::onScreen;
using zelto::test::visibleOnScreen;

const QString kWaitBegins = QStringLiteral("Eventos do dispositivo 01 aguardam gravação (bloqueio de outro programa).");

// A working folder with devices 1 … n registered, the main window on it (its
// writer's pauses short) and another program's connection that can hold the
// whole file.
struct Console {
    explicit Console(int devices)
    {
        {
            Database db;
            db.open(folder.databasePath());
            for (int k = 1; k <= devices; ++k)
                DeviceTable(db).save(test::registeredDevice(k));
        }
        locker.open(folder.databasePath());
        using namespace std::chrono_literals;
        menu.eventWriterSettings.busyTimeoutMs = 200;
        menu.eventWriterSettings.firstPause = 10ms;
        menu.eventWriterSettings.longestPause = 50ms;
        menu.eventWriterSettings.stopWait = 300ms;
    }
    void start()
    {
        menu.show();
        menu.FormShow();
        QApplication::setActiveWindow(&menu);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&menu));
    }
    // Another program holds the file (or lets it go).
    void lock(bool on)
    {
        ASSERT_TRUE(
            QSqlQuery(locker.connection()).exec(on ? QStringLiteral("BEGIN EXCLUSIVE") : QStringLiteral("ROLLBACK")));
    }
    void event() { menu.eventLog()->GravaMov(1, "Entrada", "DISP1: E01 - ON", "127.0.0.1", 5001, "00001", "DISP1"); }
    // A row waits behind the lock; once it is let go, every row is stored.
    void wait(BannerWords &banner)
    {
        lock(true);
        event();
        ASSERT_TRUE(waitUntil([&] { return banner.shown().startsWith(kWaitBegins); }));
    }
    void end(BannerWords &banner)
    {
        lock(false);
        ASSERT_TRUE(waitUntil([&] { return banner.shown() == TFmenu::eventsStoredText(); }));
    }

    WorkFolder folder;
    Database locker; // another program's connection
    TFmenu menu;
};

class StoreBannerTest : public ::testing::Test
{
protected:
    void SetUp() override { setDialogs(&script); }
    void TearDown() override { setDialogs(nullptr); }

    ScriptedDialogs script;
};

// A visible label, of any window, whose text begins with `start`.
const QLabel *labelSaying(const QString &start)
{
    for (QWidget *widget : QApplication::allWidgets()) {
        const auto *label = qobject_cast<const QLabel *>(widget);
        if (label && label->isVisible() && label->text().startsWith(start))
            return label;
    }
    return nullptr;
}

} // namespace

// Twenty devices, a lock of another program: the words that rows wait are
// shown where no cell of the dashboard is, in message boxes or not; the
// dashboard's area gives the banner its room.
TEST_F(StoreBannerTest, TheWordsCoverNoCellOfTheDashboard)
{
    WidgetDialogs boxes;
    setDialogs(&boxes);
    Console console(20);
    BannerWords banner(console.menu);
    console.start();
    ASSERT_NE(console.menu.dashboardView(), nullptr);
    console.wait(banner);
    const QLabel *words = labelSaying(kWaitBegins.left(30));
    ASSERT_NE(words, nullptr);
    const QRect wordsOnScreen = onScreen(words->window());
    const QRect bandOnScreen = onScreen(words);
    int cellsSeen = 0;
    for (int n = 1; n <= 20; ++n) {
        const QRect cells = visibleOnScreen(console.menu.dashboardView()->cellList(n));
        if (cells.isEmpty())
            continue;
        ++cellsSeen;
        EXPECT_FALSE(cells.intersects(words->window() == &console.menu ? bandOnScreen : wordsOnScreen))
            << "device " << n << "'s cells under the words";
    }
    EXPECT_GT(cellsSeen, 0);
    EXPECT_FALSE(visibleOnScreen(console.menu.ScrollBox1->viewport()).intersects(bandOnScreen));
    console.end(banner);
}

// The banner changing takes no focus and closes no menu: an open
// "Configurar" stays open, and the widget with the focus keeps it.
TEST_F(StoreBannerTest, TheBannerTakesNoFocusAndLeavesAnOpenMenuOpen)
{
    Console console(3);
    BannerWords banner(console.menu);
    console.start();
    QWidget *focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    console.menu.MenuItem1->popup(console.menu.mapToGlobal(QPoint(10, 10)));
    ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == console.menu.MenuItem1; }));

    for (const auto &step :
         {std::function<void()>([&] { console.wait(banner); }), std::function<void()>([&] { console.end(banner); })}) {
        step();
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::activePopupWidget(), console.menu.MenuItem1) << banner.shown().toStdString();
        EXPECT_TRUE(console.menu.MenuItem1->isVisible());
    }
    console.menu.MenuItem1->close();
    EXPECT_EQ(QApplication::focusWidget(), focused);
    EXPECT_EQ(QApplication::activeWindow(), &console.menu);
    for (const QWidget *widget : console.menu.storeBanner()->findChildren<QWidget *>())
        EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus) << widget->metaObject()->className();
}

namespace {

// A click on `button` as the window system delivers it to its window: what a
// modal window blocks.
void clickAsTheOperator(QPushButton *button)
{
    QWidget *window = button->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, button->mapTo(window, button->rect().center()));
    QCoreApplication::processEvents();
}

} // namespace

// While a modal window waits for its answer (the viewer, the registration
// window, the password prompt, an alarm popup), the banner still changes in
// place and leaves the modal window where it is, with the focus. Like every
// other part of the main window its button can take no click then: it is
// shown disabled, and works again once the modal window is answered. The end
// stays meanwhile.
TEST_F(StoreBannerTest, WithAModalWindowOpenTheBannerStillChanges)
{
    Console console(3);
    BannerWords banner(console.menu);
    console.start();
    QPushButton *dismiss = console.menu.storeBanner()->dismissButton();
    QPushButton *details = console.menu.storeBanner()->detailsButton();
    bool ran = false;
    QDialog modal(&console.menu);
    modal.setWindowTitle(QStringLiteral("Modal"));
    zelto::test::whenModal<QDialog>([&](QDialog *shown) {
        QWidget *focused = QApplication::focusWidget();
        console.wait(banner);
        EXPECT_FALSE(dismiss->isVisible()) << "rows wait: nothing to dismiss";
        console.end(banner);
        EXPECT_TRUE(dismiss->isVisible());
        EXPECT_FALSE(dismiss->isEnabled()) << "a click the modal window blocks is not offered";
        EXPECT_FALSE(details->isEnabled());
        clickAsTheOperator(dismiss);
        EXPECT_EQ(banner.shown(), TFmenu::eventsStoredText());
        EXPECT_EQ(QApplication::activeModalWidget(), shown) << "the modal window keeps its place";
        EXPECT_EQ(QApplication::activeWindow(), shown);
        EXPECT_EQ(QApplication::focusWidget(), focused);
        ran = true;
        shown->accept();
    });
    modal.exec();
    ASSERT_TRUE(ran);
    EXPECT_EQ(banner.shown(), TFmenu::eventsStoredText()) << "the end stays";
    EXPECT_TRUE(dismiss->isEnabled());
    EXPECT_TRUE(details->isEnabled());
    clickAsTheOperator(dismiss);
    EXPECT_EQ(banner.shown(), QString());
}

// The end stays until the operator dismisses it, more rows stored or not;
// the band keeps its room all along, and shows the next words, the same end
// again included.
TEST_F(StoreBannerTest, TheEndStaysUntilDismissedAndNewWordsComeBack)
{
    Console console(3);
    BannerWords banner(console.menu);
    console.start();
    const StoreBanner &band = *console.menu.storeBanner();
    QPushButton *dismiss = band.dismissButton();
    const QRect dashboardArea = onScreen(console.menu.ScrollBox1);
    const QRect bandArea = onScreen(&band);
    EXPECT_FALSE(dashboardArea.intersects(bandArea));
    const auto sameRoom = [&] {
        QCoreApplication::processEvents();
        EXPECT_EQ(onScreen(console.menu.ScrollBox1), dashboardArea);
        EXPECT_EQ(onScreen(&band), bandArea);
    };

    console.wait(banner);
    sameRoom();
    EXPECT_TRUE(band.storeLine()->coloured());
    EXPECT_FALSE(dismiss->isVisible());
    console.end(banner);
    sameRoom();
    EXPECT_FALSE(band.storeLine()->coloured());
    console.event();
    ASSERT_TRUE(waitUntil([&] { return console.menu.eventLog()->count(1) == 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(banner.shown(), TFmenu::eventsStoredText());

    clickAsTheOperator(dismiss);
    EXPECT_EQ(banner.shown(), QString());
    EXPECT_TRUE(band.isVisible()) << "the band keeps its room";
    sameRoom();

    // (A lock that comes back at once is one of a program's bursts, told
    // with the one before: this one comes back a while after.)
    std::this_thread::sleep_for(writer::StoreRecord::kBurstsApart);
    console.wait(banner);
    console.end(banner);
    EXPECT_EQ(banner.count(), 4);
}

namespace {

LineWords words(const QString &summary, const QStringList &detail = {}, bool coloured = false, bool dismissible = false,
                bool leavesByItself = false)
{
    return {summary, detail, coloured, dismissible, leavesByItself};
}

// A band alone in a window of the main window's width, shown.
struct Band {
    explicit Band(int width = 1193)
    {
        window.resize(width, 300);
        band = new StoreBanner(&window);
        band->setGeometry(0, 0, width, band->sizeHint().height());
        window.show();
        QCoreApplication::processEvents();
    }
    bool amber() const { return band->palette().color(QPalette::Window) == QColor(0xff, 0xc4, 0x2e); }
    QString laidOut() const { return band->laidOutText(); }
    // The width the line's text takes.
    int advance() const { return band->fontMetrics().horizontalAdvance(laidOut()); }

    QWidget window;
    StoreBanner *band = nullptr;
};

} // namespace

// What the band shows as the store's words are set, changed and dismissed:
// words dismissed stay away until different words come; words that change
// (a count) change the line in place, never hiding it between nor changing
// its colour or height. The registry's notice takes the line while the store
// has nothing to tell, and goes only when it is set empty.
TEST(BannerLine, ShowsItsWordsUntilDismissedAndTheWordsChange)
{
    Band band;
    BannerLine &line = *band.band->storeLine();
    QStringList told;
    QObject::connect(&line, &BannerLine::shownTextChanged, [&](const QString &text) { told << text; });
    const int height = band.band->height();
    const auto dismissed = [&] { band.band->dismissButton()->click(); };
    const auto set = [&](const LineWords &w) { return [&line, w] { line.setWords(w); }; };
    const QString lost1 = QStringLiteral("Os eventos pendentes foram gravados, exceto 1.");
    const QString lost2 = QStringLiteral("Os eventos pendentes foram gravados, exceto 2.");
    struct Step {
        std::function<void()> act;
        QString shown;
        QStringList told; // what the line said, in order
    };
    const Step steps[] = {
        {set(words("A", {"a"}, true)), "A a", {"A a"}},
        {set(words({})), {}, QStringList{QString()}},
        {set(words("B", {}, false, true)), "B", {"B"}},
        {dismissed, {}, QStringList{QString()}},
        {set(words("B", {}, false, true)), {}, {}}, // the same words
        {set(words("C", {}, true, true)), "C", {"C"}},
        {set(words("B", {}, false, true)), "B", {"B"}},
        {set(words(lost1, {"T1"}, true, true)), lost1 + " T1", {lost1 + " T1"}},
        {set(words(lost2, {"T1"}, true, true)), lost2 + " T1", {lost2 + " T1"}}, // a count: in place
        {set(words(lost2, {"T1", "T2"}, true, true)), lost2 + " T1 T2", {lost2 + " T1 T2"}},
    };
    int n = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(n++);
        told.clear();
        step.act();
        QCoreApplication::processEvents();
        EXPECT_EQ(line.shownText(), step.shown);
        EXPECT_EQ(told, step.told);
        EXPECT_TRUE(band.band->isVisible()) << "the band keeps its room";
        EXPECT_EQ(band.band->height(), height);
        EXPECT_EQ(band.band->dismissButton()->isVisible(), !step.shown.isEmpty() && line.shownWords().dismissible);
        EXPECT_EQ(band.amber(), !step.shown.isEmpty() && line.coloured());
        const LineWords shown = line.shownWords();
        EXPECT_EQ(band.laidOut(),
                  shown.detailSentences.isEmpty() ? shown.summary : shown.summary + " " + shown.detailText())
            << "one line: the summary, then the detail";
        EXPECT_FALSE(band.laidOut().contains(QStringLiteral("  "))) << "one blank between sentences";
    }

    // The registry's notice goes only when it is set empty: it has no button.
    BannerLine &registry = *band.band->registryLine();
    line.clear();
    band.band->setRegistryWords(QStringLiteral("R"), {QStringLiteral("r")});
    EXPECT_EQ(registry.shownText(), QStringLiteral("R r"));
    EXPECT_EQ(band.laidOut(), QStringLiteral("R r")) << "in place of the store's empty line";
    EXPECT_TRUE(band.amber());
    EXPECT_FALSE(band.band->dismissButton()->isVisible());
    // Set anew with another cause: in place.
    QStringList registryTold;
    QObject::connect(&registry, &BannerLine::shownTextChanged, [&](const QString &text) { registryTold << text; });
    band.band->setRegistryWords(QStringLiteral("R"), {QStringLiteral("r2")});
    EXPECT_EQ(registryTold, QStringList{QStringLiteral("R r2")});
    band.band->setRegistryWords({}, {});
    EXPECT_EQ(registry.shownText(), QString());
    EXPECT_EQ(band.laidOut(), QString());
    EXPECT_FALSE(band.amber());
    EXPECT_EQ(band.band->height(), height);
}

// Words that leave by themselves (an end that lost nothing) leave after the
// line's wait; those that do not (an end that lost rows) stay, as do words
// that leave but are set again before the wait is over (counted from when
// they came). Words set after them come back, and leave by themselves if
// they say so: the line keeps no loss of its own (the store's words tell a
// loss until it is put away).
TEST(BannerLine, AnEndThatLostNothingLeavesByItself)
{
    using namespace std::chrono_literals;
    Band band;
    BannerLine &line = *band.band->storeLine();
    EXPECT_EQ(BannerLine::kLeavesAfter, 10s);
    line.setLeaveAfter(50ms);
    const LineWords stored = words(QStringLiteral("Os eventos pendentes foram gravados."), {}, false, true, true);
    const LineWords lost = words(QStringLiteral("… exceto 4, que não puderam ser gravados."), {}, true, true, false);

    line.setWords(stored);
    EXPECT_EQ(line.shownText(), stored.summary);
    ASSERT_TRUE(waitUntil([&] { return line.shownText().isEmpty(); }, zelto::test::timeout::EventLoop));
    EXPECT_EQ(band.laidOut(), QString());
    line.setWords(stored);
    EXPECT_EQ(line.shownText(), QString()) << "gone, the same words stay away";

    line.setWords(lost);
    QTest::qWait(200);
    EXPECT_EQ(line.shownText(), lost.summary) << "an end that lost rows waits for \"Fechar\"";
    band.band->dismissButton()->click();
    EXPECT_EQ(line.shownText(), QString());

    // Set again and again (each state of the store tells it anew), it
    // leaves all the same.
    const LineWords waiting = words(QStringLiteral("Eventos do dispositivo 05 aguardam gravação."), {}, true, false,
                                    false);
    line.setWords(waiting);
    line.setWords(stored);
    EXPECT_EQ(line.shownText(), stored.summary);
    ASSERT_TRUE(waitUntil(
        [&] {
            line.setWords(stored);
            return line.shownText().isEmpty();
        },
        zelto::test::timeout::EventLoop));
}

namespace {

QString repeated(const QString &piece, int size)
{
    QString text;
    while (text.size() < size)
        text += piece;
    return text;
}

const QChar kEllipsis(0x2026);

} // namespace

// The band's one line tells the whole state first: the store's summary is
// laid out whole, then the registry's notice, then the details, each cut
// where the line ends; a summary wider than the line is cut in its middle,
// so that its end (the count) stays on screen. "Detalhes" is offered
// whenever the band says anything, words the line holds whole included.
TEST(StoreBanner, TheSummaryIsLaidOutWholeAndFirst)
{
    Band band;
    StoreBanner &b = *band.band;
    const QString end = QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 4, que não "
                                       "puderam ser gravados.");
    const QStringList tables(40, QStringLiteral("O banco de dados recusou 1 evento do dispositivo 07 (motivo: "
                                                "\"refused\")."));
    const QString asReadLast = QStringLiteral("O painel mostra o cadastro lido por último.");
    const int width = b.width();

    b.storeLine()->setWords(words(end, tables, true, true));
    QString line = band.laidOut();
    EXPECT_TRUE(line.startsWith(end + QStringLiteral(" O banco de dados recusou 1 evento"))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(kEllipsis));
    EXPECT_FALSE(line.contains(QLatin1Char('\n')));
    EXPECT_LE(band.advance(), width);
    EXPECT_TRUE(b.detailsButton()->isVisible());

    // The registry's notice after the store's summary, before any detail.
    b.setRegistryWords(asReadLast, tables);
    line = band.laidOut();
    EXPECT_TRUE(line.startsWith(end + QStringLiteral(" ") + asReadLast + QStringLiteral(" O banco de dados")))
        << line.toStdString();
    EXPECT_LE(band.advance(), width);

    // Longer than the line: its beginning and its end, nothing after it.
    const QString longest = repeated(QStringLiteral("O dispositivo 07 aguarda. "), 2000) + end;
    b.storeLine()->setWords(words(longest, tables, true, false));
    line = band.laidOut();
    EXPECT_TRUE(line.startsWith(QStringLiteral("O dispositivo 07 aguarda.")));
    EXPECT_TRUE(line.contains(kEllipsis));
    EXPECT_TRUE(line.endsWith(QStringLiteral("exceto 4, que não puderam ser gravados."))) << line.toStdString();
    EXPECT_LE(band.advance(), width);

    // Words the line holds whole: the window has them too.
    b.setRegistryWords({}, {});
    b.storeLine()->setWords(words(end, {}, false, true));
    EXPECT_EQ(band.laidOut(), end);
    EXPECT_TRUE(b.detailsButton()->isVisible());
    EXPECT_TRUE(b.dismissButton()->isVisible());
    b.setRegistryWords(asReadLast, {});
    b.clearStoreWords();
    EXPECT_EQ(band.laidOut(), asReadLast);
    EXPECT_TRUE(b.detailsButton()->isVisible());
    EXPECT_FALSE(b.dismissButton()->isVisible());

    // Nothing to say: neither.
    b.setRegistryWords({}, {});
    EXPECT_FALSE(b.detailsButton()->isVisible());
    EXPECT_FALSE(b.dismissButton()->isVisible());
}

namespace {

// The state of a store with `tables` tables (devices 1 … tables) refusing
// their rows, each for a reason of its own.
StoreState refusing(int tables)
{
    StoreState state;
    state.waited = true;
    for (int k = 1; k <= tables; ++k) {
        StoreState::Table &table = state.table(k);
        table.waiting = 3;
        table.refusal = {QStringLiteral("recusados pela tabela"),
                         QStringLiteral("trigger guarda_%1 recusou a linha (regra %1)").arg(k, 2, 10, QLatin1Char('0')),
                         StoreWhy::Kind::Refused};
    }
    return state;
}

// `rows` rows given up by each of `tables` tables.
void giveUp(StoreState &state, int tables, int rows)
{
    for (int k = 1; k <= tables; ++k)
        StoreState::addLoss(
            state.table(k).givenUp,
            {QStringLiteral("recusados pela tabela"), QStringLiteral("refused"), StoreWhy::Kind::Refused}, false, rows);
    state.lost += tables * rows;
}

} // namespace

// The store's words are worked out from its state and the rows lost the
// operator put away: a loss stays until "Fechar" whatever states come after
// it (a wait, an end that lost nothing this time: told coloured, never
// leaving by itself); once put away, an end that lost nothing leaves by
// itself, and rows lost later are told again, counted since then.
TEST(StoreBanner, ALossStaysUntilDismissedAndALaterOneIsToldAgain)
{
    using namespace std::chrono_literals;
    Band band;
    StoreBanner &b = *band.band;
    BannerLine &line = *b.storeLine();
    line.setLeaveAfter(50ms);
    StoreState lostEnd; // an end that lost 4 rows
    lostEnd.waited = lostEnd.stored = true;
    giveUp(lostEnd, 1, 4);
    StoreState waiting = refusing(1);
    waiting.lost = lostEnd.lost;
    StoreState storedEnd; // an end that lost nothing this time
    storedEnd.waited = storedEnd.stored = true;
    storedEnd.lost = lostEnd.lost;

    b.setStoreState(lostEnd);
    EXPECT_EQ(line.shownText(), storeWords(lostEnd).text());
    b.setStoreState(waiting);
    EXPECT_EQ(line.shownText(), storeWords(waiting).text());
    b.setStoreState(storedEnd);
    QTest::qWait(200);
    EXPECT_EQ(line.shownText(), storeWords(storedEnd).text()) << "the loss before it was never dismissed";
    EXPECT_TRUE(line.shownText().contains(QStringLiteral("4 eventos descartados desde o início")))
        << line.shownText().toStdString();
    EXPECT_TRUE(line.coloured());
    EXPECT_TRUE(band.amber());
    b.dismissButton()->click();
    EXPECT_EQ(line.shownText(), QString());

    // Put away: the next end that lost nothing leaves by itself.
    b.setStoreState(waiting);
    EXPECT_EQ(line.shownText(), storeWords(waiting, lostEnd.lost).text());
    b.setStoreState(storedEnd);
    EXPECT_EQ(line.shownText(), storeWords(storedEnd, lostEnd.lost).text());
    EXPECT_FALSE(line.coloured());
    ASSERT_TRUE(waitUntil([&] { return line.shownText().isEmpty(); }, zelto::test::timeout::EventLoop));

    // A loss after it: told again, and stays.
    StoreState lostAgain = storedEnd;
    giveUp(lostAgain, 1, 2);
    b.setStoreState(lostAgain);
    QTest::qWait(200);
    EXPECT_EQ(line.shownText(), storeWords(lostAgain, lostEnd.lost).text());
    EXPECT_NE(line.shownText(), storeWords(lostAgain).text()) << "the rows put away counted again";
    EXPECT_TRUE(line.coloured());
    EXPECT_TRUE(band.amber());
}

// The store's words give the database's own words whole, each in its place
// (the fault's, each table's refusal, the rows given up and let go, twenty
// reasons of their own), however long: «Detalhes dos avisos» is where a
// reason is read to its end. The summary never carries them.
TEST(WholeReasons, EveryReasonIsInTheDetailWhole)
{
    const auto withReasons = [](const std::function<QString(int)> &reason) {
        StoreState s = refusing(20);
        for (int k = 1; k <= 20; ++k) {
            s.table(k).refusal.reason = reason(k);
            const StoreWhy why{QStringLiteral("recusados pela tabela"), reason(k), StoreWhy::Kind::Refused};
            StoreState::addLoss(s.table(k).givenUp, why, false, 2);
            StoreState::addLoss(s.table(k).letGo, why, true, 3);
        }
        s.lost = 100;
        return s;
    };
    const auto longReason = [](int k) {
        return QStringLiteral("a regra %1 recusou a linha: ").arg(k) + repeated(QStringLiteral("sem contrato; "), 60)
               + QStringLiteral("fim %1").arg(k);
    };
    const StoreState state = withReasons(longReason);
    const StoreWords words = storeWords(state, 7);
    for (int k = 1; k <= 20; ++k) {
        EXPECT_FALSE(words.detailSentences.filter(QStringLiteral("\"%1\"").arg(longReason(k))).isEmpty())
            << "device " << k;
        EXPECT_FALSE(words.summary.contains(longReason(k))) << "device " << k;
    }
    EXPECT_FALSE(words.detailText().contains(kEllipsis));

    StoreState behindAFault = state;
    behindAFault.fault = {QStringLiteral("erro no banco de dados"), longReason(99), StoreWhy::Kind::Other};
    EXPECT_TRUE(storeWords(behindAFault, 0).detailText().contains(longReason(99)));
}

// With 1, 5, 10 or 20 tables, waiting, losing rows or at the end, and on
// the narrowest screen the program is made for (1024 pixels), the band's
// line begins with the store's whole summary, its count included.
TEST(StoreBanner, TheLineHoldsTheWholeStateWithAnyNumberOfTables)
{
    Band band(1024);
    StoreBanner &b = *band.band;
    b.setRegistryWords(QStringLiteral("O painel mostra o cadastro lido por último."), {QStringLiteral("Motivo.")});
    const std::pair<const char *, std::function<StoreState(int)>> kinds[] = {
        {"refusing", [](int n) { return refusing(n); }},
        {"refusing, rows given up",
         [](int n) {
             StoreState s = refusing(n);
             giveUp(s, n, 1510 / n);
             return s;
         }},
        {"behind another program's lock",
         [](int n) {
             StoreState s = refusing(n);
             s.fault = {QStringLiteral("ocupado por outro programa"), QStringLiteral("database is locked"),
                        StoreWhy::Kind::Busy};
             return s;
         }},
        {"the end, rows given up",
         [](int n) {
             StoreState s;
             s.waited = true;
             s.stored = true;
             giveUp(s, n, 1510 / n);
             return s;
         }},
    };
    for (const auto &[kind, make] : kinds) {
        for (int tables : {1, 5, 10, 20}) {
            SCOPED_TRACE(testing::Message() << kind << ", " << tables << " tables");
            const StoreState state = make(tables);
            const StoreWords said = storeWords(state);
            ASSERT_FALSE(said.summary.isEmpty());
            b.setStoreState(state);
            EXPECT_TRUE(band.laidOut().startsWith(said.summary))
                << band.laidOut().toStdString() << "\n  of: " << said.summary.toStdString();
            EXPECT_LE(band.advance(), b.width());
        }
    }
}

// Words of any length are bounded as any message is (a pair of surrogates
// is never split), laid out in the band's one line; the band's height stays.
TEST(StoreBanner, BoundsWordsOfAnyLengthWithoutSplittingACharacter)
{
    Band band(800);
    const int height = band.band->height();
    BannerLine &line = *band.band->storeLine();
    const QString clef = QString::fromUcs4(U"\U0001D11E"); // two UTF-16 units
    for (int shift : {0, 1}) {
        SCOPED_TRACE(shift);
        const QString text = QString(shift, QLatin1Char('x')) + repeated(clef, 2'000'000);
        line.setWords(words(text, {text}, true, true));
        QCoreApplication::processEvents();
        const LineWords shown = line.shownWords();
        EXPECT_LE(shown.summary.size(), 2 * (kShownTextSize + 16));
        EXPECT_LE(shown.detailText().size(), 2 * (BannerLine::kDetailSize + 16));
        EXPECT_LE(band.band->toolTip().size(), 2 * (kShownTextSize + 32));
        for (const QString &part : {shown.summary, shown.detailText(), band.band->toolTip(), band.laidOut()}) {
            for (qsizetype i = 0; i < part.size(); ++i) {
                if (part.at(i).isHighSurrogate()) {
                    ASSERT_TRUE(i + 1 < part.size() && part.at(i + 1).isLowSurrogate()) << "at " << i;
                }
                if (part.at(i).isLowSurrogate()) {
                    ASSERT_TRUE(i > 0 && part.at(i - 1).isHighSurrogate()) << "at " << i;
                }
            }
        }
        EXPECT_FALSE(band.laidOut().contains(QLatin1Char('\n')));
        EXPECT_EQ(band.band->height(), height);
    }

    // Sentences past the detail's bound: those it holds whole, the first it
    // does not hold cut, none after it.
    const QString sentence = QStringLiteral("O banco de dados recusou 1 evento do dispositivo 07.");
    line.setWords(words(QStringLiteral("S"), QStringList(BannerLine::kDetailSize, sentence), true, true));
    const QStringList kept = line.shownWords().detailSentences;
    ASSERT_GT(kept.size(), 1);
    EXPECT_LE(line.shownWords().detailText().size(), BannerLine::kDetailSize + 1);
    EXPECT_EQ(kept.mid(0, kept.size() - 1), QStringList(kept.size() - 1, sentence));
    EXPECT_TRUE(kept.last() == sentence
                || (kept.last().endsWith(kEllipsis) && sentence.startsWith(kept.last().chopped(1))))
        << kept.last().toStdString();
    EXPECT_EQ(band.band->height(), height);
}

// "Detalhes" opens every word in a window of its own: with twenty tables
// refusing, each for its own reason, and rows given up, each table's reason
// is there whole, each sentence on a line of its own. The window is not
// modal, the band's line goes on telling the state, and the window follows
// the words while it is open without taking the activation.
TEST_F(StoreBannerTest, DetailsShowEveryTablesReason)
{
    Console console(20);
    console.start();
    StoreBanner &band = *console.menu.storeBanner();
    StoreState state = refusing(20);
    giveUp(state, 20, 2);
    const StoreWords said = storeWords(state);
    band.setStoreState(state);
    QCoreApplication::processEvents();
    ASSERT_TRUE(band.detailsButton()->isVisible());
    EXPECT_TRUE(band.laidOutText().startsWith(said.summary));

    clickAsTheOperator(band.detailsButton());
    BannerDetails *details = band.detailsWindow();
    ASSERT_NE(details, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(details));
    EXPECT_FALSE(details->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    const QStringList lines = details->text().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.first(), said.summary);
    EXPECT_EQ(lines.mid(1), said.detailSentences) << "each sentence of the detail on a line of its own";
    for (int k = 1; k <= 20; ++k) {
        const QString reason = state.table(k).refusal.reason;
        const auto holding = lines.filter(reason);
        EXPECT_EQ(holding.size(), 1) << "device " << k << "'s reason, on a line of its own";
        if (!holding.isEmpty()) {
            EXPECT_TRUE(holding.first().contains(QStringLiteral("\"%1\"").arg(reason)));
        }
    }

    // The words change: the window follows, and the main window keeps the
    // activation.
    QApplication::setActiveWindow(&console.menu);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&console.menu));
    const StoreWords fewer = storeWords(refusing(2));
    band.setStoreState(refusing(2));
    QCoreApplication::processEvents();
    EXPECT_TRUE(details->text().startsWith(fewer.summary + QLatin1Char('\n')));
    EXPECT_FALSE(details->text().contains(state.table(3).refusal.reason));
    EXPECT_EQ(QApplication::activeWindow(), &console.menu);
    band.clearStoreWords();
    QCoreApplication::processEvents();
    EXPECT_FALSE(details->text().contains(fewer.summary));
}

// The band's end ("Os eventos pendentes foram gravados …") comes only once
// the queue is quiet: every row queued while the rows waited behind another
// program's lock is in the file when the end is said, however many attempts
// it takes to store them (a few rows at a time, each commit slow).
TEST_F(StoreBannerTest, TheEndComesOnlyOnceEveryRowThatWaitedIsStored)
{
    using namespace std::chrono_literals;
    Console console(1);
    console.menu.eventWriterSettings.batchLimit = 4;
    console.menu.eventWriterSettings.beforeCommit = [](int) { std::this_thread::sleep_for(20ms); };
    BannerWords banner(console.menu);
    console.start();
    constexpr int kRows = 40;
    console.lock(true);
    for (int i = 0; i < kRows; ++i)
        console.event();
    ASSERT_TRUE(waitUntil([&] { return banner.shown().startsWith(kWaitBegins); }));

    // The rows in the file each time the band says that the rows that
    // waited were stored.
    QList<int> storedAtTheEnd;
    QObject context;
    QObject::connect(&banner.line(), &BannerLine::shownTextChanged, &context, [&](const QString &text) {
        if (!text.startsWith(QStringLiteral("Os eventos pendentes foram gravados")))
            return;
        QSqlQuery count(console.locker.connection());
        storedAtTheEnd << (count.exec(QStringLiteral("SELECT COUNT(*) FROM Vek_EquiMov1")) && count.next()
                               ? count.value(0).toInt()
                               : -1);
    });
    console.lock(false);
    ASSERT_TRUE(waitUntil([&] { return banner.shown() == TFmenu::eventsStoredText(); }));
    EXPECT_EQ(storedAtTheEnd, QList<int>{kRows}) << "the end said before every row that waited was stored";
}

// «Detalhes dos avisos» where the operator can use it, on a maximised
// dashboard of twenty devices whose table refuses rows with the database's
// own words far longer than a line: a tool window of the main window (kept
// above it, never buried by a click on the dashboard), opened on the screen
// clear of every frame it shows (on a screen too small for room beside the
// dashboard, over the band's line: detailsplace_test.cpp has the screens
// the program is made for), with the reason whole in it.
TEST_F(StoreBannerTest, TheDetailsWindowOpensClearOfTheBandWithTheReasonsWhole)
{
    Console console(20);
    const QString reason = QStringLiteral("a regra de auditoria 17 recusou o evento: ")
                           + repeated(QStringLiteral("o dispositivo não tem contrato ativo nesta central; "), 300)
                           + QStringLiteral("procure o suporte (fim da mensagem)");
    ASSERT_TRUE(QSqlQuery(console.locker.connection())
                    .exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT "
                                         "RAISE(ABORT, '%1'); END")
                              .arg(reason)));
    const QRect area = console.menu.screen()->availableGeometry();
    console.menu.setGeometry(area);
    BannerWords banner(console.menu);
    console.start();
    DashboardView *view = console.menu.dashboardView();
    ASSERT_NE(view, nullptr);
    StoreBanner &band = *console.menu.storeBanner();
    console.event();
    ASSERT_TRUE(waitUntil([&] { return banner.shown().contains(QStringLiteral("recusa da tabela")); }))
        << banner.shown().toStdString();
    QCoreApplication::processEvents();

    ASSERT_TRUE(band.detailsButton()->isVisible());
    clickAsTheOperator(band.detailsButton());
    BannerDetails *details = band.detailsWindow();
    ASSERT_NE(details, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(details));
    EXPECT_EQ(details->windowType(), Qt::Tool);
    EXPECT_EQ(details->parentWidget(), &console.menu);
    EXPECT_FALSE(details->isModal());

    const QRect placed = details->frameGeometry();
    EXPECT_TRUE(area.contains(placed)) << "on the screen";
    EXPECT_FALSE(placed.intersects(onScreen(band.detailsButton()))) << "over \"Detalhes\"";
    const QRect dashboard = visibleOnScreen(view);
    for (int slot = 1; slot <= 20; ++slot) {
        const QRect frame = QRect(view->mapToGlobal(view->frameRect(slot).topLeft()), view->frameRect(slot).size())
                            & dashboard;
        EXPECT_FALSE(placed.intersects(frame)) << "over frame " << slot;
    }

    // The database's words whole, never cut.
    ASSERT_GT(reason.size(), 300);
    EXPECT_TRUE(details->text().contains(QStringLiteral("\"%1\"").arg(reason))) << details->text().toStdString();
    EXPECT_FALSE(details->text().contains(kEllipsis)) << details->text().toStdString();

    // Closed and opened again: where it was.
    details->close();
    clickAsTheOperator(band.detailsButton());
    EXPECT_EQ(details->frameGeometry(), placed);

    ASSERT_TRUE(QSqlQuery(console.locker.connection()).exec(QStringLiteral("DROP TRIGGER refuse")));
    ASSERT_TRUE(waitUntil([&] { return banner.shown() == TFmenu::eventsStoredText(); }));
}

// After a failed read of the registry the band says how to read it again: in
// words that say the dashboard shows the registry as read last where one
// stands, and that the registry could not be read where none does.
TEST_F(StoreBannerTest, TheRegistryNoticeSaysWhetherADashboardStands)
{
    Console console(0);
    console.start();
    console.menu.openRegistry = [](TFmenu &) {};
    console.menu.Dispositivos->trigger();
    ASSERT_EQ(console.menu.dashboard(), nullptr);
    console.menu.openRegistry = [&](TFmenu &) { console.lock(true); };
    console.menu.Dispositivos->trigger();
    ASSERT_EQ(console.menu.dashboard(), nullptr);
    const LineWords said = console.menu.storeBanner()->registryLine()->shownWords();
    EXPECT_EQ(said.summary, QStringLiteral("O cadastro de dispositivos não pôde ser lido: abra e feche "
                                           "\"Dispositivos\" (menu \"Configurar\") para lê-lo novamente."));
    // (The detail adds why: that it could not be read is the summary's.)
    EXPECT_EQ(said.detailSentences,
              QStringList{QStringLiteral(
                  "Motivo da falha na leitura do cadastro: o banco de dados está ocupado por outro programa.")});
    EXPECT_TRUE(console.menu.storeBanner()->laidOutText().startsWith(said.summary));
    console.lock(false);
}
