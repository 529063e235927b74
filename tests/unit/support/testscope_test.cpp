// The end of a test for the event loop: a watcher for a modal window that
// is still waiting fails the test and goes with it, and an exit the test's
// program asked for does not end the loops of what comes next.
#include "modal.h"
#include "testscope.h"

#include <QCoreApplication>
#include <QDialog>
#include <QTimer>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace zelto::test {
namespace {

// A dialog run modally: whether a watcher acted on it, and its result.
struct ModalRun {
    bool acted = false;
    int result = -2;
};

ModalRun runDialogWithAWatcher()
{
    ModalRun run;
    whenModal<QDialog>(
        [&](QDialog *dialog) {
            run.acted = true;
            dialog->accept();
        },
        5000);
    QDialog dialog;
    // Should nothing accept it, the dialog still ends.
    QTimer::singleShot(10000, &dialog, [&] { dialog.reject(); });
    run.result = dialog.exec();
    return run;
}

TEST(TestScope, AnExitAskedForDoesNotEndTheLoopsOfTheNextTest)
{
    QCoreApplication::exit(0); // as a program's own exit does
    endTestScope();            // here a test ends, and the next one begins
    const ModalRun next = runDialogWithAWatcher();
    EXPECT_TRUE(next.acted);
    EXPECT_EQ(next.result, QDialog::Accepted);
}

TEST(TestScope, AWatcherStillWaitingFailsTheTestAndGoesWithIt)
{
    bool acted = false;
    whenModal<QDialog>([&](QDialog *) { acted = true; }, 60000);
    EXPECT_NONFATAL_FAILURE(endTestScope(), "no modal QDialog appeared (still waited for when the test ended)");
    // A later test's dialog is not acted on by it.
    QDialog dialog;
    QTimer::singleShot(50, &dialog, [&] { dialog.reject(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_FALSE(acted);
}

TEST(TestScope, AWatcherThatActedIsNotWaitingAnyMore)
{
    EXPECT_TRUE(runDialogWithAWatcher().acted);
    endTestScope(); // a failure here would fail this test
}

} // namespace
} // namespace zelto::test
