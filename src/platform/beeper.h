#pragma once

#include <QString>

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class QObject;

namespace zelto {

// The audible alarm: one short tone per beep().
class Beeper
{
public:
    // Told, in Portuguese, why tones cannot play.
    using FailureListener = std::function<void(const QString &text)>;

    virtual ~Beeper();
    // Sounds one tone. Never waits for the tone to end.
    virtual void beep() = 0;

    // Where tones cannot play, `listener` is told so once per cause, on the
    // thread of `context` (a queued call). A null context or listener stops
    // the reports; once this returns, none is posted to the old context.
    // Beepers that cannot fail ignore it.
    virtual void setFailureListener(QObject *context, FailureListener listener);
};

// A 1000 Hz tone of 100 ms through ALSA, played on a worker thread of its own.
// Tones asked for while one plays follow it one after the other; at most
// MaxQueued wait, further ones are dropped. Where the sound device cannot be
// opened the beeper stays silent for the rest of the run. Each cause of
// failure (no device, a failed tone) is reported once: on standard error and
// to the failure listener.
class AlsaBeeper : public Beeper
{
public:
    static constexpr int Frequency = 1000; // Hz
    static constexpr int DurationMs = 100;
    static constexpr int SampleRate = 48000;
    static constexpr int MaxQueued = 4;

    explicit AlsaBeeper(const QString &device = QStringLiteral("default"));
    ~AlsaBeeper() override;

    void beep() override;

    void setFailureListener(QObject *context, FailureListener listener) override;

    // True once the device failed to open; every beep is silent from then on.
    bool isSilent() const;

    static QString noDeviceText();
    static QString playFailedText();

    // Samples of one tone: signed 16-bit mono, with short fades against clicks.
    static std::vector<std::int16_t> tone(int sampleRate, int frequency, int durationMs);

private:
    enum class Outcome { Played, OpenFailed, PlayFailed };
    void run();
    Outcome play(void *&pcm);
    void report(Outcome outcome);

    const QString m_device;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_queued = 0;
    bool m_stop = false;
    bool m_silent = false;
    bool m_reportedNoDevice = false;
    bool m_reportedPlayFailed = false;
    QObject *m_listenerContext = nullptr;
    FailureListener m_listener;
    std::thread m_worker;
    std::vector<std::int16_t> m_tone;
};

// The beeper the program uses: an AlsaBeeper made on first use, unless
// setBeeper() installed another one. setBeeper(nullptr) goes back to it.
// The installed beeper is not owned and must outlive its use.
Beeper &beeper();
void setBeeper(Beeper *beeper);

} // namespace zelto
