// Where «Detalhes dos avisos» opens on the screen the test runs on (ctest
// runs this program once for each screen size, on an offscreen screen of
// that size, ZELTO_TEST_SCREEN naming it): against every frame of the
// dashboard, the main window maximised as the program starts it, with 5, 10,
// 15 and 20 devices, without and with expansion boards.
#include "devicerows.h"
#include "onscreen.h"
#include "scripteddialogs.h"
#include "workfolder.h"

#include "panels/dashboardview.h"
#include "platform/dialogs.h"
#include "shell/storebanner.h"
#include "shell/tfmenu.h"
#include "storage/devices/devicerow.h"
#include "storage/sqlite/database.h"

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace zelto;
using zelto::test::onScreen;
using zelto::test::visibleOnScreen;
using zelto::test::WorkFolder;

namespace {

void settle(const QWidget *window);

// The main window on a working folder with devices 1 … n registered, in the
// mode asked, maximised as the program shows it, the band telling
// something (so that "Detalhes" is there).
struct Console {
    Console(int devices, bool expansion)
    {
        {
            Database db;
            db.open(folder.databasePath());
            for (int k = 1; k <= devices; ++k)
                DeviceTable(db).save(test::registeredDevice(k));
        }
        if (expansion) {
            QFile mode(folder.file(QStringLiteral("Dados/config.xml")));
            EXPECT_TRUE(mode.open(QIODevice::WriteOnly));
            mode.write("<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>S</Expansao></Parametro></Vek>");
        }
        menu.resize(QGuiApplication::primaryScreen()->availableGeometry().size());
        menu.showMaximized();
        menu.FormShow();
        QApplication::setActiveWindow(&menu);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&menu));
        settle(&menu);
        menu.storeBanner()->setRegistryWords(QStringLiteral("O painel mostra o cadastro lido por último."),
                                             {QStringLiteral("Motivo da falha na leitura do cadastro: teste.")});
        QCoreApplication::processEvents();
    }

    WorkFolder folder;
    TFmenu menu;
};

class DetailsPlace : public ::testing::Test
{
protected:
    void SetUp() override { setDialogs(&script); }
    void TearDown() override { setDialogs(nullptr); }

    ScriptedDialogs script;
};

// The screen the test was started for: ZELTO_TEST_SCREEN ("1024x768").
QSize screenAsked()
{
    const QStringList parts = qEnvironmentVariable("ZELTO_TEST_SCREEN").split(QLatin1Char('x'));
    return parts.size() == 2 ? QSize(parts.at(0).toInt(), parts.at(1).toInt()) : QSize();
}

QRect frameOnScreen(const DashboardView *view, int slot)
{
    return {view->mapToGlobal(view->frameRect(slot).topLeft()), view->frameRect(slot).size()};
}

// The frame of the window `window` on the screen, as the window system
// has it now (QWidget's own may still be without the frame the window
// manager put around it again when it was shown again, on X11).
QRect framed(const QWidget *window)
{
    return window->windowHandle() ? window->windowHandle()->frameGeometry() : window->frameGeometry();
}

// Under a window manager (the test run on an X server of a given size, by
// hand) a window takes its place a moment after it is shown or moved: the
// test waits until `window`'s frame has stayed put for a while. On the
// offscreen screen it is there at once.
void settle(const QWidget *window)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QCoreApplication::processEvents();
        return;
    }
    QRect last = framed(window);
    for (int still = 0, waited = 0; still < 10 && waited < 200; ++waited) {
        QTest::qWait(20);
        still = framed(window) == last ? still + 1 : 0;
        last = framed(window);
    }
}

// A click on "Detalhes" as the window system delivers it.
void openDetails(StoreBanner &band)
{
    QPushButton *button = band.detailsButton();
    QWidget *window = button->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, button->mapTo(window, button->rect().center()));
    QCoreApplication::processEvents();
    if (band.detailsWindow() && QTest::qWaitForWindowExposed(band.detailsWindow()))
        settle(band.detailsWindow());
}

// The operator drags the window to `to` (its frame's top left).
void drag(QWidget *details, const QPoint &to)
{
    details->windowHandle()->setFramePosition(to);
    settle(details);
}

QString text(const QRect &r)
{
    return QStringLiteral("%1x%2%3%4%5%6")
        .arg(r.width())
        .arg(r.height())
        .arg(r.x() < 0 ? QString() : QStringLiteral("+"))
        .arg(r.x())
        .arg(r.y() < 0 ? QString() : QStringLiteral("+"))
        .arg(r.y());
}

// What a window of frame `placed` covers on `menu`'s screen, as the
// operator sees it: the part the screen shows of each frame ("frame 3"),
// the header, "Impressão" and cells of each frame shown whole, a menu, a
// scroll bar, "Detalhes". Empty: nothing.
QStringList coveredBy(const QRect &placed, TFmenu &menu, int devices)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const DashboardView *view = menu.dashboardView();
    const QRect dashboard = visibleOnScreen(view);
    QStringList covered;
    for (int slot = 1; slot <= devices; ++slot) {
        const QRect frame = frameOnScreen(view, slot);
        const QRect shown = frame & dashboard & area;
        if (!shown.isEmpty() && placed.intersects(shown))
            covered << QStringLiteral("frame %1").arg(slot);
        if (shown == frame) {
            const QWidget *const clickedOn[] = {view->header(slot), view->printButton(slot), view->cellList(slot)};
            for (const QWidget *clicked : clickedOn)
                if (placed.intersects(onScreen(clicked)))
                    covered << QStringLiteral("%1 of frame %2").arg(clicked->objectName()).arg(slot);
        }
    }
    for (QAction *action : menu.menuBar()->actions()) {
        const QRect item(menu.menuBar()->mapToGlobal(menu.menuBar()->actionGeometry(action).topLeft()),
                         menu.menuBar()->actionGeometry(action).size());
        if (placed.intersects(item))
            covered << QStringLiteral("the menu ") + action->text();
    }
    for (const QScrollBar *bar : menu.ScrollBox1->findChildren<QScrollBar *>())
        if (bar->isVisible() && placed.intersects(visibleOnScreen(bar)))
            covered << QStringLiteral("a scroll bar");
    // The band's buttons, "Fechar" too while it is hidden: it shows when
    // the store's words come to an end, under a window opened before.
    for (const QPushButton *button : {menu.storeBanner()->detailsButton(), menu.storeBanner()->dismissButton()})
        if (placed.intersects(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())))
            covered << QStringLiteral("\"%1\"").arg(button->text());
    return covered;
}

// The smallest rectangle holding what the screen shows of each frame of
// `view`'s first `devices`.
QRect framesShown(const DashboardView *view, int devices)
{
    const QRect shown = visibleOnScreen(view) & QGuiApplication::primaryScreen()->availableGeometry();
    QRect all;
    for (int slot = 1; slot <= devices; ++slot)
        all |= frameOnScreen(view, slot) & shown;
    return all;
}

} // namespace

// On every dashboard the window opens on the screen, covers nothing the
// screen shows of any frame (a frame shown whole above all: no click on a
// frame lands on it), nor a menu, scroll bar or button of the band, and is
// at least two lines high and wide enough to read; it is beside the
// dashboard where the screen has room, and as large as the room lets it be.
// Dragged partly off the screen, closed and opened again, it comes back
// whole on the screen and covers no frame either, wherever it was left:
// beside or below the frames where its part off the screen would come back
// over them, or from where it opened. Dragged over frames and opened again,
// it opens clear of them once more.
TEST_F(DetailsPlace, TheWindowCoversNoFrameOnAnyDashboard)
{
    const QSize asked = screenAsked();
    if (asked.isEmpty())
        GTEST_SKIP() << "run by ctest once for each screen size (ZELTO_TEST_SCREEN)";
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(area.size(), asked) << "the offscreen screen of the size asked";

    struct Case {
        int devices;
        bool expansion;
    };
    const Case cases[] = {{5, false}, {10, false}, {15, false}, {20, false},
                          {5, true},  {10, true},  {15, true},  {20, true}};
    for (const Case &c : cases) {
        const QString name = QStringLiteral("%1x%2, %3 devices%4")
                                 .arg(asked.width())
                                 .arg(asked.height())
                                 .arg(c.devices)
                                 .arg(c.expansion ? QStringLiteral(", with expansion boards") : QString());
        SCOPED_TRACE(name.toStdString());
        Console console(c.devices, c.expansion);
        TFmenu &menu = console.menu;
        DashboardView *view = menu.dashboardView();
        ASSERT_NE(view, nullptr);
        StoreBanner &band = *menu.storeBanner();
        ASSERT_TRUE(band.detailsButton()->isVisible());
        openDetails(band);
        BannerDetails *details = band.detailsWindow();
        ASSERT_NE(details, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(details));
        const QRect placed = framed(details);

        EXPECT_TRUE(area.contains(placed)) << text(placed).toStdString();
        // Never narrower than its title bar needs to show the whole title.
        EXPECT_GE(details->width(), details->leastSize().width());
        EXPECT_GE(details->height(), BannerDetails::kLeast.height());
        // (The window manager's frame around it counts with its size.)
        const QSize framing = placed.size() - details->size();
        EXPECT_LE(static_cast<long long>(placed.width()) * placed.height(),
                  static_cast<long long>(BannerDetails::kSize.width() + framing.width())
                      * (BannerDetails::kSize.height() + framing.height()));

        const QRect dashboard = visibleOnScreen(view);
        QStringList whole;
        for (int slot = 1; slot <= c.devices; ++slot)
            if ((frameOnScreen(view, slot) & dashboard & area) == frameOnScreen(view, slot))
                whole << QString::number(slot);
        const QStringList covered = coveredBy(placed, menu, c.devices);
        EXPECT_TRUE(covered.isEmpty()) << "over " << covered.join(QStringLiteral(", ")).toStdString();
        // Beside the dashboard where the screen has room for it there:
        // clear of the band's line too.
        const bool roomBeside = area.right() - dashboard.right() > 2 * BannerDetails::kLeast.width()
                                || area.bottom() - dashboard.bottom() > 2 * BannerDetails::kLeast.height();
        if (roomBeside) {
            EXPECT_FALSE(placed.intersects(onScreen(&band))) << "over the band where there is room beside";
        }
        std::printf("%-44s window %-16s frames shown whole %-28s covered: %s\n", qPrintable(name),
                    qPrintable(text(placed)), qPrintable(whole.join(QLatin1Char(' '))),
                    covered.isEmpty() ? "none" : qPrintable(covered.join(QStringLiteral(", "))));

        // Dragged partly off the right edge, the bottom one or both (by 76
        // pixels, or by half of it where it is smaller), closed, opened
        // again: whole on the screen, as large as it was, over nothing. From
        // where it opened, and from beside or below the frames, where
        // nothing but the screen's edge is under it while it is left there
        // (as much of it on the screen as off it at least, where the
        // operator can take it again).
        const QRect frames = framesShown(view, c.devices);
        const int offX = std::min(76, placed.width() / 2);
        const int offY = std::min(76, placed.height() / 2);
        const int fromRight = area.right() + 1 - placed.width() + offX;
        const int fromBottom = area.bottom() + 1 - placed.height() + offY;
        const int offRight = std::clamp(frames.right() + 1, fromRight, area.right() + 1 - offX);
        const int offBottom = std::clamp(frames.bottom() + 1, fromBottom, area.bottom() + 1 - offY);
        const struct {
            const char *drag;
            QPoint to;
        } drags[] = {
            {"off the right edge from where it opened", {fromRight, placed.top()}},
            {"off the bottom edge from where it opened", {placed.left(), fromBottom}},
            {"off both edges from where it opened", {fromRight, fromBottom}},
            {"off the right edge beside the frames", {offRight, placed.top()}},
            {"off the right edge beside the frames, at their top", {offRight, frames.top()}},
            {"off the bottom edge below the frames", {placed.left(), offBottom}},
            {"off the bottom edge below the frames, at their left", {frames.left(), offBottom}},
            {"off both edges beside and below the frames", {offRight, offBottom}},
        };
        for (const auto &d : drags) {
            SCOPED_TRACE(d.drag);
            drag(details, d.to);
            details->close();
            openDetails(band);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(details));
            const QRect back = framed(details);
            EXPECT_TRUE(area.contains(back)) << text(back).toStdString();
            EXPECT_EQ(back.size(), placed.size()) << text(back).toStdString();
            const QStringList under = coveredBy(back, menu, c.devices);
            EXPECT_TRUE(under.isEmpty()) << "left at " << text(QRect(d.to, placed.size())).toStdString() << ", back at "
                                         << text(back).toStdString() << " over "
                                         << under.join(QStringLiteral(", ")).toStdString();
        }

        // Dragged over the first frame, closed, opened again: clear of it.
        drag(details, frameOnScreen(view, 1).topLeft());
        details->close();
        openDetails(band);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(details));
        EXPECT_FALSE(framed(details).intersects(frameOnScreen(view, 1) & dashboard))
            << text(framed(details)).toStdString();
        EXPECT_TRUE(area.contains(framed(details))) << text(framed(details)).toStdString();

        // Where the operator leaves it clear of the frames, it stays.
        const QRect left = framed(details).translated(-1, 0);
        if (area.contains(left)) {
            drag(details, left.topLeft());
            details->close();
            openDetails(band);
            EXPECT_EQ(text(framed(details)).toStdString(), text(left).toStdString());
        }
        details->close();
    }
}
