#include "core/answeringwait.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

using namespace zelto;

namespace {

// Far past anything a busy machine takes to answer a posted event.
constexpr auto kPatience = std::chrono::seconds(30);

// The work waits for something only the calling thread's events bring: it
// runs on another thread, and the caller answers its events meanwhile.
TEST(RunWhileAnswering, TheCallingThreadAnswersItsEventsWhileTheWorkRuns)
{
    std::mutex mutex;
    std::condition_variable answered;
    bool timerFired = false;
    bool sawTheAnswer = false;
    QThread *ranOn = nullptr;
    QTimer::singleShot(0, [&] {
        const std::lock_guard lock(mutex);
        timerFired = true;
        answered.notify_all();
    });
    runWhileAnswering([&] {
        ranOn = QThread::currentThread();
        std::unique_lock lock(mutex);
        sawTheAnswer = answered.wait_for(lock, kPatience, [&] { return timerFired; });
    });
    EXPECT_TRUE(sawTheAnswer);
    EXPECT_NE(ranOn, QThread::currentThread());
}

TEST(RunWhileAnswering, WhatTheWorkThrowsIsThrownToTheCaller)
{
    EXPECT_THROW(runWhileAnswering([] { throw std::runtime_error("refused"); }), std::runtime_error);
}

} // namespace
