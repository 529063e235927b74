// The main window's banner: the event store's words where they block nothing
// and nothing blocks them.
#include "bannerwords.h"
#include "modal.h"
#include "devicerows.h"
#include "scripteddialogs.h"
#include "wait.h"
#include "workfolder.h"

#include "core/showntext.h"
#include "panels/dashboardview.h"
#include "platform/dialogs.h"
#include "shell/storebanner.h"
#include "shell/tfmenu.h"
#include "storage/database.h"
#include "storage/devicerow.h"
#include "storage/eventlog.h"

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

using namespace zelto;
using zelto::test::BannerWords;
using zelto::test::waitUntil;
using zelto::test::WorkFolder;

namespace {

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

QRect onScreen(const QWidget *widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// The on-screen rectangle of `widget` that its parents do not clip (a
// scroll area's viewport).
QRect visibleOnScreen(const QWidget *widget)
{
    QRect visible = onScreen(widget);
    for (const QWidget *parent = widget->parentWidget(); parent && !widget->isWindow();
         widget = parent, parent = parent->parentWidget())
        visible &= onScreen(parent);
    return visible;
}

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
    QPushButton *dismiss = console.menu.storeBanner()->storeLine()->dismissButton();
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
    QPushButton *dismiss = band.storeLine()->dismissButton();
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

    console.wait(banner);
    console.end(banner);
    EXPECT_EQ(banner.count(), 4);
}

namespace {

LineWords words(const QString &summary, const QString &detail = {}, bool coloured = false, bool dismissible = false,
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
    // The lines laid out of `line`.
    static QStringList laidOut(const BannerLine &line) { return line.laidOutText().split(QLatin1Char('\n')); }

    QWidget window;
    StoreBanner *band = nullptr;
};

} // namespace

// What one line of the banner shows as its words are set, changed and
// dismissed: words dismissed stay away until different words come; words
// that change (a count) change the line in place, never hiding it between
// nor changing its colour or height.
TEST(BannerLine, ShowsItsWordsUntilDismissedAndTheWordsChange)
{
    Band band;
    BannerLine &line = *band.band->storeLine();
    QStringList told;
    QObject::connect(&line, &BannerLine::shownTextChanged, [&](const QString &text) { told << text; });
    const int height = line.height();
    const auto dismissed = [&] { line.dismissButton()->click(); };
    const auto set = [&](const LineWords &w) { return [&line, w] { line.setWords(w); }; };
    const QString lost1 = QStringLiteral("Os eventos pendentes foram gravados, exceto 1.");
    const QString lost2 = QStringLiteral("Os eventos pendentes foram gravados, exceto 2.");
    struct Step {
        std::function<void()> act;
        QString shown;
        QStringList told; // what the line said, in order
    };
    const Step steps[] = {
        {set(words("A", "a", true)), "A a", {"A a"}},
        {set(words({})), {}, QStringList{QString()}},
        {set(words("B", {}, false, true)), "B", {"B"}},
        {dismissed, {}, QStringList{QString()}},
        {set(words("B", {}, false, true)), {}, {}}, // the same words
        {set(words("C", {}, true, true)), "C", {"C"}},
        {set(words("B", {}, false, true)), "B", {"B"}},
        {set(words(lost1, "T1", true, true)), lost1 + " T1", {lost1 + " T1"}},
        {set(words(lost2, "T1", true, true)), lost2 + " T1", {lost2 + " T1"}}, // a count: in place
        {set(words(lost2, "T1 T2", true, true)), lost2 + " T1 T2", {lost2 + " T1 T2"}},
    };
    int n = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(n++);
        told.clear();
        step.act();
        QCoreApplication::processEvents();
        EXPECT_EQ(line.shownText(), step.shown);
        EXPECT_EQ(told, step.told);
        EXPECT_TRUE(line.isVisible()) << "the line keeps its room";
        EXPECT_EQ(line.height(), height);
        EXPECT_EQ(line.dismissButton()->isVisible(), !step.shown.isEmpty() && line.shownWords().dismissible);
        const bool amber = line.palette().color(QPalette::Window) == QColor(0xff, 0xc4, 0x2e);
        EXPECT_EQ(amber, !step.shown.isEmpty() && line.coloured());
    }

    // The registry's notice goes only when it is set empty: it has no button.
    BannerLine &registry = *band.band->registryLine();
    band.band->setRegistryWords(QStringLiteral("R"), QStringLiteral("r"));
    EXPECT_EQ(registry.shownText(), QStringLiteral("R r"));
    EXPECT_TRUE(registry.coloured());
    EXPECT_FALSE(registry.dismissButton()->isVisible());
    // Set anew with another cause: in place.
    QStringList registryTold;
    QObject::connect(&registry, &BannerLine::shownTextChanged, [&](const QString &text) { registryTold << text; });
    band.band->setRegistryWords(QStringLiteral("R"), QStringLiteral("r2"));
    EXPECT_EQ(registryTold, QStringList{QStringLiteral("R r2")});
    band.band->setRegistryWords({}, {});
    EXPECT_EQ(registry.shownText(), QString());
}

// Words that leave by themselves (an end that lost nothing) leave after the
// line's wait; those that do not (an end that lost rows) stay, as do words
// that leave but are set again before the wait is over (counted from when
// they came). Words set after them come back.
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
    line.setWords(stored);
    EXPECT_EQ(line.shownText(), QString()) << "gone, the same words stay away";

    line.setWords(lost);
    QTest::qWait(200);
    EXPECT_EQ(line.shownText(), lost.summary) << "an end that lost rows waits for \"Fechar\"";

    // A loss not yet dismissed: a later wait and an end that lost nothing
    // this time stay, coloured, until "Fechar", so that the loss is seen.
    const LineWords waiting = words(QStringLiteral("Eventos do dispositivo 05 aguardam gravação."), {}, true, false,
                                    false);
    line.setWords(waiting);
    line.setWords(stored);
    QTest::qWait(200);
    EXPECT_EQ(line.shownText(), stored.summary) << "the loss before it was never dismissed";
    EXPECT_TRUE(line.coloured());
    line.dismissButton()->click();
    EXPECT_EQ(line.shownText(), QString());

    // Set again and again (each state of the store tells it anew), it
    // leaves all the same.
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

} // namespace

// The first line tells the whole state: the summary is laid out whole and
// first, the detail after it, cut where it is too long; a summary wider than
// the line wraps onto the next, and one wider than every line is cut in its
// middle, so that its end (the count) stays on screen. The registry's line,
// one line high, shows the detail after its summary.
TEST(BannerLine, TheSummaryIsLaidOutWholeAndFirst)
{
    Band band;
    BannerLine &store = *band.band->storeLine();
    BannerLine &registry = *band.band->registryLine();
    const QString end = QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto 4, que não "
                                       "puderam ser gravados.");
    const QString tables = repeated(QStringLiteral("O banco de dados recusou 1 evento do dispositivo 07 (motivo: "
                                                   "\"refused\"). "),
                                    3000);
    const QChar ellipsis(0x2026);

    store.setWords(words(end, tables, true, true));
    QStringList lines = Band::laidOut(store);
    ASSERT_EQ(lines.size(), StoreBanner::kStoreLines);
    EXPECT_EQ(lines.at(0), end);
    EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("O banco de dados recusou 1 evento")))
        << lines.at(1).toStdString();
    EXPECT_TRUE(lines.at(1).endsWith(ellipsis));

    // A summary as long as two lines takes both; the detail follows it.
    QString twoLines = end;
    while (store.fontMetrics().horizontalAdvance(twoLines) < store.width() * 3 / 2)
        twoLines.prepend(QStringLiteral("O dispositivo 07 aguarda. "));
    store.setWords(words(twoLines, tables, true, true));
    lines = Band::laidOut(store);
    ASSERT_EQ(lines.size(), StoreBanner::kStoreLines);
    EXPECT_TRUE(lines.join(QLatin1Char(' ')).startsWith(twoLines + QStringLiteral("  O banco de dados recusou")))
        << lines.join(QLatin1Char('|')).toStdString();

    // Longer than every line: its beginning and its end.
    const QString longest = repeated(QStringLiteral("O dispositivo 07 aguarda. "), 2000) + end;
    for (BannerLine *line : {&store, &registry}) {
        SCOPED_TRACE(line->objectName().toStdString());
        line->setWords(words(longest, tables, true, false));
        lines = Band::laidOut(*line);
        ASSERT_EQ(lines.size(), line->lines());
        EXPECT_TRUE(lines.first().startsWith(QStringLiteral("O dispositivo 07 aguarda.")));
        EXPECT_TRUE(lines.last().contains(ellipsis));
        EXPECT_TRUE(lines.last().endsWith(QStringLiteral("exceto 4, que não puderam ser gravados.")))
            << lines.last().toStdString();
        for (const QString &laid : lines)
            EXPECT_LE(line->fontMetrics().horizontalAdvance(laid), line->width());
    }

    // One line: the detail after the summary, cut at the line's end.
    const QString asReadLast = QStringLiteral("O painel mostra o cadastro lido por último.");
    registry.setWords(words(asReadLast, tables, true, false));
    lines = Band::laidOut(registry);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(asReadLast + QStringLiteral("  O banco de dados recusou")));
    EXPECT_TRUE(lines.first().endsWith(ellipsis));
}

// Words of any length are bounded as any message is (a pair of surrogates
// is never split), laid out in the line's few lines, whole in the tooltip up
// to that bound; the band's height stays.
TEST(BannerLine, BoundsWordsOfAnyLengthWithoutSplittingACharacter)
{
    Band band(800);
    const int height = band.band->height();
    BannerLine &line = *band.band->storeLine();
    const QString clef = QString::fromUcs4(U"\U0001D11E"); // two UTF-16 units
    for (int shift : {0, 1}) {
        SCOPED_TRACE(shift);
        const QString text = QString(shift, QLatin1Char('x')) + repeated(clef, 2'000'000);
        line.setWords(words(text, text, true, true));
        QCoreApplication::processEvents();
        for (const QString &part : {line.shownWords().summary, line.shownWords().detail, line.toolTip()}) {
            EXPECT_LE(part.size(), 2 * (kShownTextSize + 16));
            for (qsizetype i = 0; i < part.size(); ++i) {
                if (part.at(i).isHighSurrogate()) {
                    ASSERT_TRUE(i + 1 < part.size() && part.at(i + 1).isLowSurrogate()) << "at " << i;
                }
                if (part.at(i).isLowSurrogate()) {
                    ASSERT_TRUE(i > 0 && part.at(i - 1).isHighSurrogate()) << "at " << i;
                }
            }
        }
        EXPECT_LE(Band::laidOut(line).size(), StoreBanner::kStoreLines);
        EXPECT_EQ(band.band->height(), height);
    }
}
