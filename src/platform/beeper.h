#pragma once

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zelto {

// The audible alarm: one short tone per beep().
class Beeper
{
public:
    virtual ~Beeper();
    // Sounds one tone. Never waits for the tone to end.
    virtual void beep() = 0;
};

// A 1000 Hz tone of 100 ms through ALSA, played on a worker thread of its own.
// Tones asked for while one plays follow it one after the other; at most
// MaxQueued wait, further ones are dropped. Where the sound device cannot be
// opened the beeper stays silent for the rest of the run and says so once.
class AlsaBeeper : public Beeper
{
public:
    static constexpr int Frequency = 1000;   // Hz
    static constexpr int DurationMs = 100;
    static constexpr int SampleRate = 48000;
    static constexpr int MaxQueued = 4;

    explicit AlsaBeeper(const QString &device = QStringLiteral("default"));
    ~AlsaBeeper() override;

    void beep() override;

    // True once the device failed to open; every beep is silent from then on.
    bool isSilent() const;

    // Samples of one tone: signed 16-bit mono, with short fades against clicks.
    static std::vector<std::int16_t> tone(int sampleRate, int frequency, int durationMs);

private:
    enum class Outcome { Played, OpenFailed, PlayFailed };
    void run();
    Outcome play(void *&pcm);

    const QString m_device;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_queued = 0;
    bool m_stop = false;
    bool m_silent = false;
    std::thread m_worker;
    std::vector<std::int16_t> m_tone;
};

// Counts beeps instead of sounding them (tests).
class RecordingBeeper : public Beeper
{
public:
    void beep() override { ++m_count; }
    int count() const { return m_count; }
    void reset() { m_count = 0; }

private:
    int m_count = 0;
};

// The beeper the program uses: an AlsaBeeper made on first use, unless
// setBeeper() installed another one. setBeeper(nullptr) goes back to it.
// The installed beeper is not owned and must outlive its use.
Beeper &beeper();
void setBeeper(Beeper *beeper);

} // namespace zelto
