// The test toolkit itself: the wait on the event loop and the capture of
// the program's log lines.
#include "logcapture.h"
#include "wait.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

#include <thread>

namespace zelto::test {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, RunsTheEventLoopUntilTheConditionHolds)
{
    bool fired = false;
    QTimer::singleShot(20, [&] { fired = true; });
    QPointer<QObject> doomed = new QObject;
    doomed->deleteLater();
    EXPECT_TRUE(waitUntil([&] { return fired; }));
    EXPECT_TRUE(waitUntil([&] { return doomed.isNull(); })) << "deferred deletions run too";
}

TEST(WaitUntil, GivesUpOnceItsBoundHasPassed)
{
    int asked = 0;
    EXPECT_FALSE(waitUntil([&] { return ++asked, false; }, 30ms));
    EXPECT_GT(asked, 1) << "the condition is asked again while waiting";
}

TEST(LogCapture, KeepsWarningsAndInformationFromAnyThread)
{
    const LogCapture log;
    qWarning("first %d", 1);
    qInfo("second");
    qDebug("not the program's log");
    std::thread([] { qWarning("from a worker"); }).join();
    EXPECT_EQ(log.lines(), (QStringList{"first 1", "second", "from a worker"}));
    EXPECT_EQ(log.warnings(), (QStringList{"first 1", "from a worker"}));
    EXPECT_EQ(log.containing("second"), QStringList{"second"});
    EXPECT_EQ(log.countWarnings("second"), 0);
    EXPECT_EQ(log.countWarnings("f"), 2);
}

TEST(LogCapture, RequiresAndForbidsLines)
{
    const LogCapture log;
    qWarning("Falha ao gravar: disco cheio");
    qWarning("Falha ao gravar: disco cheio");
    EXPECT_TRUE(log.logged("disco cheio", 2));
    EXPECT_TRUE(log.notLogged("somente leitura"));

    const ::testing::AssertionResult once = log.logged("disco cheio");
    ASSERT_FALSE(once);
    EXPECT_NE(std::string(once.message()).find("2 line(s) instead of 1"), std::string::npos) << once.message();
    EXPECT_NE(std::string(once.message()).find("Falha ao gravar: disco cheio"), std::string::npos)
        << "a failure lists what was logged: " << once.message();
    EXPECT_FALSE(log.notLogged("cheio"));
}

// The handler in force before a capture, to see that it is given back.
QStringList s_beforeCaptures;
void keepBeforeCaptures(QtMsgType, const QMessageLogContext &, const QString &text)
{
    s_beforeCaptures << text;
}

TEST(LogCapture, NestedCapturesEachGetTheLinesOfTheirOwnTime)
{
    const QtMessageHandler original = qInstallMessageHandler(keepBeforeCaptures);
    s_beforeCaptures.clear();
    {
        const LogCapture outer;
        qWarning("outer before");
        {
            const LogCapture inner;
            qWarning("inner");
            EXPECT_EQ(inner.lines(), QStringList{"inner"});
        }
        qWarning("outer after");
        EXPECT_EQ(outer.lines(), (QStringList{"outer before", "outer after"}));
    }
    qWarning("after both");
    qInstallMessageHandler(original);
    EXPECT_EQ(s_beforeCaptures, QStringList{"after both"});
}

} // namespace
} // namespace zelto::test
