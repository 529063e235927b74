#include "platform/beeper.h"

#include "logcapture.h"
#include "recordingbeeper.h"
#include "wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace zelto {
namespace {

TEST(AlsaBeeper, ToneIsOneHundredMillisecondsAtOneKilohertz)
{
    const auto samples = AlsaBeeper::tone(48000, 1000, 100);
    ASSERT_EQ(samples.size(), 4800u);
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
    // Two sign changes per period, 100 periods.
    EXPECT_NEAR(crossings, 200, 2);
    // Full level in the middle, silence at both ends (no clicks).
    const auto peak = *std::max_element(samples.begin() + 1000, samples.end() - 1000);
    EXPECT_GT(peak, 15000);
    EXPECT_LT(std::abs(samples.front()), 200);
    EXPECT_LT(std::abs(samples.back()), 200);
}

TEST(AlsaBeeper, WithoutADeviceStaysSilentAndWarnsOnce)
{
    test::LogCapture warnings;
    {
        AlsaBeeper beeper(QStringLiteral("zelto-no-such-device"));
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 10; ++i)
            beeper.beep();
        // Ten tones take a second to sound: the calls must not wait for them.
        EXPECT_LT(clock.elapsed(), 10 * AlsaBeeper::DurationMs / 2);
        ASSERT_TRUE(test::waitUntil([&] { return beeper.isSilent(); }));
        for (int i = 0; i < 10; ++i)
            beeper.beep();
    }
    // In Portuguese, as every line of the program on standard error.
    EXPECT_EQ(warnings.warnings(),
              QStringList{QStringLiteral("Alarme sonoro: o dispositivo de som \"zelto-no-such-device\" não pode ser "
                                         "aberto; os alarmes ficam mudos.")});
}

// Where no tone can play, the listener hears of it once, on its own thread
// (the user-interface thread), however many tones were asked for; a listener
// removed before the failure hears nothing.
TEST(AlsaBeeper, WithoutADeviceTheListenerIsToldOnceOnItsThread)
{
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening" : "listener removed");
        QObject context;
        QStringList told;
        bool onContextThread = true;
        {
            AlsaBeeper beeper(QStringLiteral("zelto-no-such-device"));
            beeper.setFailureListener(&context, [&](const QString &text) {
                told.append(text);
                onContextThread = onContextThread && QThread::currentThread() == context.thread();
            });
            if (!listening)
                beeper.setFailureListener(nullptr, {});
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < 2 * AlsaBeeper::MaxQueued; ++i)
                    beeper.beep();
                ASSERT_TRUE(test::waitUntil([&] { return beeper.isSilent(); }));
            }
        } // the worker has ended here
        QCoreApplication::sendPostedEvents();
        if (listening) {
            EXPECT_EQ(told, QStringList{AlsaBeeper::noDeviceText()});
            EXPECT_TRUE(onContextThread);
        } else {
            EXPECT_TRUE(told.isEmpty());
        }
    }
    EXPECT_EQ(AlsaBeeper::noDeviceText(),
              QStringLiteral("Não foi possível tocar o alarme sonoro: nenhum dispositivo de som disponível."));
}

TEST(AlsaBeeper, DefaultDeviceNeverBlocksTheCaller)
{
    // Whatever this machine has (a sound card or none), beeping returns at
    // once and tearing the beeper down while tones are queued is clean.
    AlsaBeeper beeper;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 2 * AlsaBeeper::MaxQueued; ++i)
        beeper.beep();
    EXPECT_LT(clock.elapsed(), AlsaBeeper::DurationMs);
}

TEST(Beeper, ProcessBeeperCanBeReplaced)
{
    RecordingBeeper recording;
    setBeeper(&recording);
    beeper().beep();
    beeper().beep();
    setBeeper(nullptr);
    EXPECT_EQ(recording.count(), 2);
    EXPECT_NE(dynamic_cast<AlsaBeeper *>(&beeper()), nullptr);
}

} // namespace
} // namespace zelto
