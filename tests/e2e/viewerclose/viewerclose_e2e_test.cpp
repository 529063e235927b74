// The window manager's close of the event-log viewer while a modal window
// blocks it, on a real X server (Xvfb): Qt drops such a close unless the
// program takes it itself, so an operator's click on the viewer's close
// button would do nothing while a message of the viewer or a popup of the
// main window is up. viewerclose_probe opens the viewer and the blocking
// window; the test sends the viewer WM_DELETE_WINDOW as a window manager
// does and checks that the viewer's modal loop ends.

#include "wait.h"
#include "workfolder.h"
#include "xclose.h"

#include <gtest/gtest.h>
#include <ostream>

namespace {

struct Case {
    const char *name;
    const char *mode;
    int stillOpen; // modal windows left open after the viewer closed
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class ViewerClose : public ::testing::TestWithParam<Case>
{
protected:
    // The probe's output so far, for a failure's message.
    std::string output() const { return run.output().toStdString(); }

    zelto::test::WorkFolder folder{zelto::test::WorkFolder::Options{false, false, false, false}};
    zelto::test::ProbeOnXvfb run;
};

// The viewer closes on the window manager's close while its own message
// (a read that failed on a lock) waits over it, the message going with it;
// and while a notice of the main window is up, the notice staying open.
TEST_P(ViewerClose, TheWindowManagersCloseClosesTheBlockedViewer)
{
    const QString display = run.start(QStringLiteral(ZELTO_VIEWERCLOSE_PROBE), {QString::fromLatin1(GetParam().mode)},
                                      folder.file(QStringLiteral("display")));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb or the probe did not start";

    ASSERT_TRUE(run.closeBlockedWindow(display)) << output();

    EXPECT_EQ(run.stillOpenOnceClosed(), GetParam().stillOpen) << output();
    EXPECT_TRUE(run.endedWell()) << output();
}

INSTANTIATE_TEST_SUITE_P(Blocked, ViewerClose,
                         ::testing::Values(Case{"ByItsOwnMessage", "message", 0},
                                           Case{"ByAPopupOfTheMainWindow", "popup", 1}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

} // namespace
