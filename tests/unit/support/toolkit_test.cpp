// The test toolkit itself: the wait on the event loop and the capture of
// the program's log lines.
#include "logcapture.h"
#include "qtwarnings.h"
#include "wait.h"

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

namespace zelto::test {
namespace {

using namespace std::chrono_literals;

// The lines these tests log stand for the program's own (zelto.*).
Q_LOGGING_CATEGORY(logTest, "zelto.test")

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
    qCWarning(logTest, "first %d", 1);
    qCInfo(logTest, "second");
    qCDebug(logTest, "not the program's log");
    std::thread([] { qCWarning(logTest, "from a worker"); }).join();
    EXPECT_EQ(log.lines(), (QStringList{"first 1", "second", "from a worker"}));
    EXPECT_EQ(log.warnings(), (QStringList{"first 1", "from a worker"}));
    EXPECT_EQ(log.containing("second"), QStringList{"second"});
    EXPECT_EQ(log.countWarnings("second"), 0);
    EXPECT_EQ(log.countWarnings("f"), 2);
}

TEST(LogCapture, RequiresAndForbidsLines)
{
    const LogCapture log;
    qCWarning(logTest, "Falha ao gravar: disco cheio");
    qCWarning(logTest, "Falha ao gravar: disco cheio");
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
        qCWarning(logTest, "outer before");
        {
            const LogCapture inner;
            qCWarning(logTest, "inner");
            EXPECT_EQ(inner.lines(), QStringList{"inner"});
        }
        qCWarning(logTest, "outer after");
        EXPECT_EQ(outer.lines(), (QStringList{"outer before", "outer after"}));
    }
    qCWarning(logTest, "after both");
    qInstallMessageHandler(original);
    EXPECT_EQ(s_beforeCaptures, QStringList{"after both"});
}

TEST(LogCapture, QtsOwnLinesGoOnToTheHandlerBeforeTheCaptures)
{
    const QtMessageHandler original = qInstallMessageHandler(keepBeforeCaptures);
    s_beforeCaptures.clear();
    {
        const LogCapture outer;
        const LogCapture inner;
        qWarning("QObject::connect: No such signal");
        EXPECT_TRUE(inner.lines().isEmpty());
    }
    qInstallMessageHandler(original);
    EXPECT_EQ(s_beforeCaptures, QStringList{"QObject::connect: No such signal"});
}

const char *const Unexpected = "Qt warned where the test expects nothing";

TEST(QtWarnings, AWarningOfQtThatTheTestDoesNotExpectFailsIt)
{
    EXPECT_NONFATAL_FAILURE(qWarning("QString::arg: 1 argument(s) missing in %s", "x"), Unexpected);
    EXPECT_NONFATAL_FAILURE(qCritical("QSqlDatabase: not loaded"), Unexpected);
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([] { qWarning("QSocketNotifier: Invalid socket"); }).join(),
                                           Unexpected);
    // Also while the program's lines are captured.
    EXPECT_NONFATAL_FAILURE(
        {
            const LogCapture log;
            qWarning("QObject::startTimer: Timers cannot be started from another thread");
        },
        Unexpected);
}

TEST(QtWarnings, TheProgramsLinesAndTheExpectedWarningsPass)
{
    qCWarning(logTest, "Banco de dados (código 5): database is locked");
    qWarning("This plugin does not support raise()");
    qInfo("QSqlDatabase: an information, not a warning");
    const ExpectedWarnings expected(
        {QStringLiteral("QSqlDatabasePrivate::removeDatabase"), QStringLiteral("QFile::remove")});
    qWarning("QSqlDatabasePrivate::removeDatabase: connection 'a' is still in use");
    std::thread([] { qWarning("QFile::remove: Empty or null file name"); }).join();
    EXPECT_EQ(expected.seen(), 2);
    // What the scope does not name still fails.
    EXPECT_NONFATAL_FAILURE(qWarning("QPainter::begin: Paint device returned engine == 0"), Unexpected);
}

} // namespace
} // namespace zelto::test
