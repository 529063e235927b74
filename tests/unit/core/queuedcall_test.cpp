#include "core/queuedcall.h"

#include "childprocess.h"
#include "wait.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace zelto;
using zelto::test::waitUntil;

namespace {

TEST(PostTo, TheCallRunsLaterOnTheContextsThread)
{
    QObject context;
    std::atomic<QThread *> ranOn = nullptr;
    std::thread poster([&] { postTo(&context, [&] { ranOn = QThread::currentThread(); }); });
    poster.join();
    // Not inside the post: only the context's event loop runs it.
    EXPECT_EQ(ranOn.load(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return ranOn.load() != nullptr; }));
    EXPECT_EQ(ranOn.load(), context.thread());
}

TEST(PostTo, ACallWhoseContextIsGoneIsDroppedWithWhatItHolds)
{
    bool called = false;
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watched = held;
    {
        QObject context;
        postTo(&context, [&called, held = std::move(held)] { called = *held == 1; });
    }
    EXPECT_TRUE(watched.expired());
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

#ifdef ZELTO_THREAD_SANITIZER

// Under ThreadSanitizer: the hand-off through Qt's queue is seen by the
// sanitizer (no report, with no suppression), and a race in the call with
// the posting thread is still reported. Each case runs tests/handoff_probe in
// a process of its own, with this test's sanitizer options.
TEST(PostTo, ThreadSanitizerSeesTheHandOffAndStillReportsARaceInTheCall)
{
    const struct {
        const char *mode;
        bool reported;
    } cases[] = {
        {"handed", false},
        {"raced", true},
        // Qt's own queued call, which the sanitizer cannot follow: why
        // postTo is there.
        {"unhanded", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        zelto::test::ChildProcess probe;
        ASSERT_TRUE(probe.start(QStringLiteral(ZELTO_HANDOFF_PROBE), {QString::fromLatin1(c.mode)}))
            << probe.error().toStdString();
        ASSERT_TRUE(probe.waitForFinished(60'000));
        const QByteArray errors = probe.takeError();
        EXPECT_EQ(errors.contains("WARNING: ThreadSanitizer: data race"), c.reported) << errors.toStdString();
        EXPECT_EQ(errors.contains("ThreadSanitizer"), c.reported) << errors.toStdString();
        if (c.reported)
            EXPECT_TRUE(errors.contains("handoffprobe.cpp")) << errors.toStdString();
        else
            EXPECT_TRUE(probe.takeOutput().contains("done")) << errors.toStdString();
    }
}

#endif

} // namespace
