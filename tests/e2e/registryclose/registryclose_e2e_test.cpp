// The window manager's close of the registration window on a real X server
// (Xvfb), while another connection holds the registry: every close is
// answered, by the question or by the window closing. Qt drops a close of a
// window that a modal window blocks unless the program takes it itself, and
// a close that comes while a step of the window answers all but the
// operator's input is set aside by Qt's X11 plugin, which looks at it again
// only when the event loop is woken. Qt also drops a close that comes with a
// key whose handler opens a message first: nothing is on top of the window
// when the close is read, but the message is when Qt delivers it.
// registryclose_probe opens the window
// and what blocks it; the test sends the window WM_DELETE_WINDOW as a window
// manager does and checks that the window's modal loop ends.

#include "wait.h"
#include "workfolder.h"
#include "xclose.h"

#include <gtest/gtest.h>
#include <ostream>

namespace {

struct Case {
    const char *name;
    const char *mode;
    int stillOpen;  // modal windows left open after the window closed
    bool endsAStep; // a line on the probe's input ends its step's wait
    bool asks;      // the close asks whether to close without saving
    int keyFirst;   // a key typed just before the close (its X keycode), or 0
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class RegistryClose : public ::testing::TestWithParam<Case>
{
protected:
    // The probe's output so far, for a failure's message.
    std::string output() const { return run.output().toStdString(); }

    zelto::test::WorkFolder folder{zelto::test::WorkFolder::Options{false, false, false, false}};
    zelto::test::ProbeOnXvfb run;
};

// The window closes on the window manager's close while its own message
// waits over it (the message going with it; where a new device has been
// typed in, once the close's question is answered), while a notice of the main
// window is up (the notice staying open), and once a step that waited for
// the program's own writer when the close came is over, though nothing else
// comes from the X server.
TEST_P(RegistryClose, TheWindowManagersCloseIsAnswered)
{
    const QString display = run.start(QStringLiteral(ZELTO_REGISTRYCLOSE_PROBE), {QString::fromLatin1(GetParam().mode)},
                                      folder.file(QStringLiteral("display")));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb or the probe did not start";

    const Case &c = GetParam();
    ASSERT_TRUE(c.keyFirst ? run.closeBlockedWindow(display, xcb_keycode_t(c.keyFirst))
                           : run.closeBlockedWindow(display))
        << output();
    if (GetParam().endsAStep)
        run.probe().write("\n");

    EXPECT_EQ(run.stillOpenOnceClosed(), GetParam().stillOpen) << output();
    EXPECT_EQ(run.output().contains("pergunta\n"), GetParam().asks) << output();
    EXPECT_TRUE(run.endedWell()) << output();
}

// A second close while the first close's question waits (a double click on
// the close button, an impatient second click) leaves the question to the
// operator: it is still open when the operator comes to answer it, and the
// edits are saved as answered.
TEST_F(RegistryClose, ASecondCloseLeavesTheQuestionToTheOperator)
{
    const QString display = run.start(QStringLiteral(ZELTO_REGISTRYCLOSE_PROBE), {QStringLiteral("twice")},
                                      folder.file(QStringLiteral("display")));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb or the probe did not start";
    ASSERT_TRUE(run.closeBlockedWindow(display)) << output();
    ASSERT_TRUE(run.waitForOutput(QRegularExpression(QStringLiteral("pergunta\n"))).hasMatch()) << output();

    const QRegularExpressionMatch window = run.waitForOutput(
        QRegularExpression(QStringLiteral("bloqueado 0x([0-9a-f]+)")));
    ASSERT_TRUE(zelto::test::sendDelete(display, xcb_window_t(window.captured(1).toULongLong(nullptr, 16))));
    // (Time for the probe to take the close before the operator answers.)
    QTest::qWait(500);
    run.probe().write("\n");

    EXPECT_EQ(run.stillOpenOnceClosed(), 0) << output();
    EXPECT_TRUE(run.output().contains("pergunta aberta\n")) << output();
    EXPECT_TRUE(run.waitForOutput(QRegularExpression(QStringLiteral("descricao JANELA\n"))).hasMatch()) << output();
    EXPECT_TRUE(run.endedWell()) << output();
}

// The question closed by the window manager (its own close button,
// Alt+F4) is no answer: the registration window stays with the edit as it
// was, nothing saved; "Não" afterwards drops it.
TEST_F(RegistryClose, TheQuestionClosedByTheWindowManagerKeepsTheWindowAndTheEdit)
{
    const QString display = run.start(QStringLiteral(ZELTO_REGISTRYCLOSE_PROBE), {QStringLiteral("dismissed")},
                                      folder.file(QStringLiteral("display")));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb or the probe did not start";
    ASSERT_TRUE(run.closeBlockedWindow(display)) << output();
    const QRegularExpressionMatch question = run.waitForOutput(
        QRegularExpression(QStringLiteral("pergunta 0x([0-9a-f]+)")));
    ASSERT_TRUE(question.hasMatch()) << output();
    ASSERT_TRUE(zelto::test::sendDelete(display, xcb_window_t(question.captured(1).toULongLong(nullptr, 16))));

    EXPECT_TRUE(run.waitForOutput(QRegularExpression(QStringLiteral("ainda aberta, descricao JANELA\n"))).hasMatch())
        << output();
    EXPECT_EQ(run.stillOpenOnceClosed(), 0) << output();
    const QRegularExpressionMatch stored = run.waitForOutput(
        QRegularExpression(QStringLiteral("^descricao (.*)$"), QRegularExpression::MultilineOption));
    ASSERT_TRUE(stored.hasMatch()) << output();
    EXPECT_NE(stored.captured(1), QStringLiteral("JANELA")) << output();
    EXPECT_TRUE(run.endedWell()) << output();
}

// The key "a" on the X server's usual keyboard map.
constexpr int kKeyA = 38;

INSTANTIATE_TEST_SUITE_P(UnderALock, RegistryClose,
                         ::testing::Values(Case{"BlockedByItsOwnMessage", "message", 0, false, false, 0},
                                           Case{"BlockedByItsOwnMessageWithANewDeviceTyped", "question", 0, false, true,
                                                0},
                                           Case{"BlockedByAPopupOfTheMainWindow", "popup", 1, false, false, 0},
                                           Case{"WhileAStepWaitsForTheWriter", "step", 0, true, false, 0}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// A key that the X server passes on with the close, ahead of it, and whose
// handler opens a message (a time refused) before the close is taken: the
// message goes with the window, and an empty registry closes it unasked.
INSTANTIATE_TEST_SUITE_P(AKeyFirst, RegistryClose,
                         ::testing::Values(Case{"ItsMessageOpensBeforeTheCloseIsTaken", "typed", 0, true, false,
                                                kKeyA}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

} // namespace
