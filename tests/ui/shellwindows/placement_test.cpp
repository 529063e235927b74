// Where the shell's windows open: centred on the screen whatever window they
// were opened from, and the print preview large, its page fitted to the width.

#include "workfolder.h"

#include "platform/dialogs.h"
#include "registry/tfcadastro3.h"
#include "report/eventlogreport.h"
#include "report/reportpreview.h"
#include "scripteddialogs.h"
#include "shell/tfajuda.h"
#include "shell/tfeq1_monitor.h"
#include "shell/tfsenha.h"
#include "storage/sqlite/database.h"

#include <QAction>
#include <QGuiApplication>
#include <QPrintPreviewWidget>
#include <QScreen>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace zelto;
using zelto::test::WorkFolder;

namespace {

// The area left over by the desktop's panels and docks. Its origin need not be 0,0, so the tests
// add its left and top to the positions they work out.
QRect available()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Members are destroyed in reverse order: the window first, and the log before the database it was
// built on. Keep a member below whatever it refers to.
class WindowPlacement : public ::testing::Test
{
protected:
    WindowPlacement()
    {
        database.open(Database::defaultPath());
        log = std::make_unique<EventLog>(database);
        setDialogs(&scripted);
        // The window they are opened from sits in a corner, so a window
        // centred on its opener would be far from the screen's centre.
        main.setGeometry(available().left(), available().top(), 420, 300);
    }
    // The registered pointer leads to a member of this fixture. This body runs before the members
    // are destroyed, so the pointer is cleared while its target still exists.
    ~WindowPlacement() override { setDialogs(nullptr); }

    WorkFolder folder;
    Database database;
    std::unique_ptr<EventLog> log;
    ScriptedDialogs scripted;
    QWidget main;
};

} // namespace

TEST_F(WindowPlacement, ShellWindowsOpenCentredOnTheScreen)
{
    main.show();
    // Factories rather than finished windows, because a window is made afresh for each opening.
    const std::pair<const char *, std::function<std::unique_ptr<QDialog>()>> windows[] = {
        {"password prompt", [&] { return std::make_unique<TFsenha>(&main); }},
        {"help window", [&] { return std::make_unique<TFAjuda>(&main); }},
        {"event-log viewer", [&] { return std::make_unique<TFEq1_monitor>(*log, 1, PasswordMatcher{}, &main); }},
        {"registration window", [&] { return std::make_unique<TFCadastro3>(database, &main); }},
    };
    for (const auto &[name, make] : windows) {
        SCOPED_TRACE(name);
        // The second pass puts its window in the corner before showing it, so it passes only if
        // showing centres the window whatever position it was given.
        for (int opening = 0; opening < 2; ++opening) {
            SCOPED_TRACE(opening == 0 ? "first opening" : "opened again after a move");
            std::unique_ptr<QDialog> window = make();
            if (opening == 1)
                window->move(available().topLeft());
            window->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
            // Centred; a window wider or taller than the screen starts at
            // its edge (the viewer on the small offscreen screen).
            const QRect frame = window->frameGeometry();
            // On an area 800 wide, a frame of 600 starts 100 from the left. A frame of 900 would
            // give -50, which is held at 0.
            const QPoint expected(available().left() + std::max(0, (available().width() - frame.width()) / 2),
                                  available().top() + std::max(0, (available().height() - frame.height()) / 2));
            // One pixel of slack, as halving an odd difference can round either way.
            EXPECT_LE(std::abs(frame.x() - expected.x()), 1) << frame.x() << " instead of " << expected.x();
            EXPECT_LE(std::abs(frame.y() - expected.y()), 1) << frame.y() << " instead of " << expected.y();
            window->close();
        }
    }
}

TEST_F(WindowPlacement, PrintPreviewOpensAtTheMainWindowsSizeWithThePageFittedToTheWidth)
{
    const QSize screen = available().size();
    // The first case expects a preview of 700 x 500, which must be smaller than the screen to
    // differ from the case that fills it.
    ASSERT_GT(screen.width(), 700);
    ASSERT_GT(screen.height(), 500);
    struct Case {
        const char *name;
        QSize mainSize; // empty: no main window
        bool mainShown;
        QSize expected; // empty: the frame fills the screen's available area
    };
    // An empty pair of braces makes a QSize that counts as empty, which is how a case says "no
    // main window" or "fills the screen".
    const Case cases[] = {
        {"opened from the log viewer of the main window", {700, 500}, true, {700, 500}},
        {"main window larger than the screen", screen + QSize(400, 300), true, {}},
        {"main window not shown", {700, 500}, false, {}},
        {"no window to open from", {}, false, {}},
    };
    const PreparedReport report = prepareEventLogReport(eventLogDataSet());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TFEq1_monitor> viewer;
        // The main window is shared by the cases, so each case that uses it sets both its size and
        // its visibility. The viewer is not shown itself; the expected 700 x 500 is the main
        // window's size.
        if (!c.mainSize.isEmpty()) {
            main.resize(c.mainSize);
            main.setVisible(c.mainShown);
            viewer = std::make_unique<TFEq1_monitor>(*log, 1, PasswordMatcher{}, &main);
        }
        // Declared after the viewer, so it is destroyed before it; a parent destroyed first would
        // try to delete this dialog, which lives on the stack.
        ReportPreviewDialog preview(report, viewer.get());
        preview.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&preview));
        // Filling the screen is checked with the frame and the position, otherwise only the size
        // inside the frame.
        if (c.expected.isEmpty())
            EXPECT_EQ(preview.frameGeometry(), available());
        else
            EXPECT_EQ(preview.size(), c.expected);
        ASSERT_NE(preview.pageView(), nullptr);
        EXPECT_EQ(preview.pageView()->zoomMode(), QPrintPreviewWidget::FitToWidth);
        // The tool bar shows the mode in force.
        QStringList checked;
        // Collects every checked "Fit" action, so a second one left checked fails the comparison
        // as surely as a missing one.
        for (QAction *action : preview.findChild<QToolBar *>()->actions()) {
            if (action->isCheckable() && action->isChecked() && action->text().startsWith(QStringLiteral("Fit")))
                checked.append(action->text());
        }
        EXPECT_EQ(checked, QStringList{QStringLiteral("Fit width")});
        const QPoint offset = preview.frameGeometry().center() - available().center();
        EXPECT_LE(std::abs(offset.x()), 1);
        EXPECT_LE(std::abs(offset.y()), 1);
        preview.close();
    }
}
