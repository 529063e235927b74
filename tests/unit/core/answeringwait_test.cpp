#include "core/answeringwait.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <stdexcept>

using namespace zelto;

namespace {

// Far past anything a busy machine takes to answer a posted event.
constexpr auto kPatience = std::chrono::seconds(30);

struct AnsweringCase {
    const char *name;
    bool inputHeld;
    bool sliced;
};

class RunWhileAnsweringAs : public ::testing::TestWithParam<AnsweringCase>
{
};

// The work waits for something only the calling thread's events bring: it
// runs on another thread, and the caller answers its events meanwhile, the
// operator's input held or not; each slice of them is told of where asked.
TEST_P(RunWhileAnsweringAs, TheCallingThreadAnswersItsEventsWhileTheWorkRuns)
{
    const AnsweringCase &c = GetParam();
    std::mutex mutex;
    std::condition_variable answered;
    bool timerFired = false;
    bool sawTheAnswer = false;
    QThread *ranOn = nullptr;
    int slices = 0;
    AnsweringOptions options;
    options.inputHeld = c.inputHeld;
    if (c.sliced)
        options.eachSlice = [&slices] { ++slices; };
    QTimer::singleShot(0, [&] {
        const std::lock_guard lock(mutex);
        timerFired = true;
        answered.notify_all();
    });
    runWhileAnswering(
        [&] {
            ranOn = QThread::currentThread();
            std::unique_lock lock(mutex);
            sawTheAnswer = answered.wait_for(lock, kPatience, [&] { return timerFired; });
        },
        options);
    EXPECT_TRUE(sawTheAnswer);
    EXPECT_NE(ranOn, QThread::currentThread());
    // The timer was answered in a slice at least.
    if (c.sliced) {
        EXPECT_GT(slices, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(RunWhileAnswering, RunWhileAnsweringAs,
                         ::testing::Values(AnsweringCase{"Everything", false, false},
                                           AnsweringCase{"InputHeld", true, false},
                                           AnsweringCase{"InputHeldEachSliceTold", true, true}),
                         [](const ::testing::TestParamInfo<AnsweringCase> &param) {
                             return std::string(param.param.name);
                         });

TEST(RunWhileAnswering, WhatTheWorkThrowsIsThrownToTheCaller)
{
    EXPECT_THROW(runWhileAnswering([] { throw std::runtime_error("refused"); }), std::runtime_error);
}

} // namespace
