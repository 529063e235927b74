// The main window's banner: the event store's words where they block nothing
// and nothing blocks them.
#include "bannerwords.h"
#include "modal.h"
#include "devicerows.h"
#include "scripteddialogs.h"
#include "wait.h"
#include "workfolder.h"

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

const QString kWaitBegins = QStringLiteral("Eventos do dispositivo 01 aguardam gravação (ocupado por outro programa).");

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
// other part of the main window its button takes the operator's click only
// once the modal window is answered; the end waits for it.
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
        EXPECT_TRUE(console.menu.storeBanner()->isVisible());
        EXPECT_FALSE(dismiss->isVisible()) << "rows wait: nothing to dismiss";
        console.end(banner);
        EXPECT_TRUE(dismiss->isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), shown) << "the modal window keeps its place";
        EXPECT_EQ(QApplication::activeWindow(), shown);
        EXPECT_EQ(QApplication::focusWidget(), focused);
        ran = true;
        shown->accept();
    });
    modal.exec();
    ASSERT_TRUE(ran);
    EXPECT_EQ(banner.shown(), TFmenu::eventsStoredText()) << "the end stays";
    clickAsTheOperator(dismiss);
    EXPECT_EQ(banner.shown(), QString());
}

// The end stays until the operator dismisses it, more rows stored or not;
// dismissed, it leaves its room to the dashboard, and the banner comes back
// with the next words, the same end again included.
TEST_F(StoreBannerTest, TheEndStaysUntilDismissedAndNewWordsComeBack)
{
    Console console(3);
    BannerWords banner(console.menu);
    console.start();
    const StoreBanner &band = *console.menu.storeBanner();
    QPushButton *dismiss = band.storeLine()->dismissButton();
    const int dashboardTop = console.menu.ScrollBox1->y();

    console.wait(banner);
    EXPECT_TRUE(band.storeLine()->coloured());
    EXPECT_FALSE(dismiss->isVisible());
    EXPECT_GE(console.menu.ScrollBox1->y(), dashboardTop + band.height()) << "the dashboard gives the banner room";
    console.end(banner);
    EXPECT_FALSE(band.storeLine()->coloured());
    console.event();
    ASSERT_TRUE(waitUntil([&] { return console.menu.eventLog()->count(1) == 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(banner.shown(), TFmenu::eventsStoredText());

    clickAsTheOperator(dismiss);
    EXPECT_EQ(banner.shown(), QString());
    EXPECT_FALSE(band.isVisible());
    EXPECT_EQ(console.menu.ScrollBox1->y(), dashboardTop);

    console.wait(banner);
    console.end(banner);
    EXPECT_EQ(banner.count(), 4);
}

// What one line of the banner shows as its words are set and dismissed.
TEST(BannerLine, ShowsItsWordsUntilDismissedAndTheWordsChange)
{
    QWidget window;
    StoreBanner banner(&window);
    window.show();
    BannerLine &line = *banner.storeLine();
    const auto dismissed = [&] { line.dismissButton()->click(); };
    struct Step {
        std::function<void()> act;
        QString shown;
    };
    const Step steps[] = {
        {[&] { banner.setStoreWords(QStringLiteral("A"), true, false); }, QStringLiteral("A")},
        {[&] { banner.setStoreWords(QString(), false, false); }, QString()},
        {[&] { banner.setStoreWords(QStringLiteral("B"), false, true); }, QStringLiteral("B")},
        {dismissed, QString()},
        {[&] { banner.setStoreWords(QStringLiteral("B"), false, true); }, QString()}, // the same words
        {[&] { banner.setStoreWords(QStringLiteral("C"), true, true); }, QStringLiteral("C")},
        {[&] { banner.setStoreWords(QStringLiteral("B"), false, true); }, QStringLiteral("B")},
    };
    int n = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(n++);
        step.act();
        EXPECT_EQ(line.shownText(), step.shown);
        EXPECT_EQ(line.isVisible(), !step.shown.isEmpty());
        EXPECT_EQ(banner.isVisible(), !step.shown.isEmpty()) << "the band takes no room while empty";
    }

    // The registry's notice, told anew, is shown again.
    BannerLine &registry = *banner.registryLine();
    banner.setRegistryWords(QStringLiteral("R"));
    registry.dismissButton()->click();
    EXPECT_EQ(registry.shownText(), QString());
    banner.setRegistryWords(QStringLiteral("R"));
    EXPECT_EQ(registry.shownText(), QStringLiteral("R"));
    banner.setRegistryWords(QString());
    EXPECT_TRUE(registry.isHidden());
}

// Words of any length take a few lines of the window: at most
// BannerLine::kMostLines are laid out, the last one ending in "…", the
// whole (bounded) text in the tooltip.
TEST(BannerLine, LaysOutAFewLinesOfALongText)
{
    QWidget window;
    window.resize(800, 600);
    auto *banner = new StoreBanner(&window);
    banner->setGeometry(0, 0, 800, 100);
    window.show();
    QString text;
    for (int i = 0; text.size() < 2'000'000; ++i)
        text += QStringLiteral("Os eventos do dispositivo %1 aguardam gravação. ").arg(i % 20 + 1, 2, 10, QChar('0'));
    banner->setStoreWords(text, true, true);
    banner->adjustSize();
    banner->resize(800, banner->sizeHint().height());
    QCoreApplication::processEvents();
    const BannerLine &line = *banner->storeLine();
    const QStringList lines = line.laidOutText().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.size(), BannerLine::kMostLines);
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
    EXPECT_LE(banner->height(), (BannerLine::kMostLines + 2) * line.fontMetrics().lineSpacing() + 24);
    EXPECT_LE(line.toolTip().size(), BannerLine::kMostChars + 16);
    EXPECT_EQ(line.shownText(), text.left(BannerLine::kMostChars));
}
