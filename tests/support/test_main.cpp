#include "qtwarnings.h"
#include "testscope.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace {

// Each test starts from an event loop as the test before it found it: what
// a test left waiting on it, and an exit its program asked for, end with it.
class EndOfTest : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo &) override { zelto::test::endTestScope(); }
};

} // namespace

// Widget and socket tests need an application object and its event loop.
// Tests run on the offscreen platform unless the caller chose another one.
// A Qt warning that the running test does not expect fails it
// (qtwarnings.h).
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Before the application, whose making may warn already.
    zelto::test::checkQtWarnings();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndOfTest);
    return RUN_ALL_TESTS();
}
