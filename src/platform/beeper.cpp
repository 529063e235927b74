/*
 * Plays the alarm tone on a worker thread, so that the caller of beep() does not wait for the
 * sound device. beep() raises a counter and wakes the worker; run() plays one tone per count
 * through play(), and hands failures to report(), which logs them and posts them to the listener.
 * The counter, the flags and the listener are shared between the threads under one mutex, which is
 * not held while a tone plays. The PCM handle belongs to the worker alone, and the samples are
 * computed once, before the worker exists.
 */
#include "platform/beeper.h"

#include "core/logging.h"
#include "core/queuedcall.h"

#include <QObject>
#include <QtGlobal>

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>
#include <numbers>

namespace zelto {

Beeper::~Beeper() = default;

// NOLINTNEXTLINE(performance-unnecessary-value-param): a sink, kept by the beepers that can fail
void Beeper::setFailureListener(QObject *, FailureListener) {}

namespace {

// ALSA prints its own complaints to stderr; the beeper reports once itself.
void quietAlsa(const char *, int, const char *, int, const char *, ...) {}

void installQuietAlsa()
{
    // The error handler is global to the ALSA library, so one installation serves every beeper.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(quietAlsa); });
}

constexpr int FadeMs = 5;
// In microseconds, as snd_pcm_set_params() takes it: 50 ms of buffering.
constexpr unsigned LatencyUs = 50000;

} // namespace

AlsaBeeper::AlsaBeeper(const QString &device) : m_device(device), m_tone(tone(SampleRate, Frequency, DurationMs)) {}

// Tones still queued are dropped, but one being played is finished first, as join() waits for
// play() to return. The flag is set under the lock so that the worker cannot miss it between
// testing its condition and going to sleep.
AlsaBeeper::~AlsaBeeper()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void AlsaBeeper::beep()
{
    {
        std::lock_guard lock(m_mutex);
        // The count includes the tone being played, as run() lowers it after play() returns: with
        // the first of four still sounding, a fifth is dropped.
        if (m_silent || m_stop || m_queued >= MaxQueued)
            return;
        ++m_queued;
        // The thread starts with the first accepted tone, so a beeper that never sounds has none.
        // Starting it under the lock keeps two callers from both doing so.
        if (!m_worker.joinable())
            m_worker = std::thread([this] { run(); });
    }
    m_wake.notify_one();
}

void AlsaBeeper::setFailureListener(QObject *context, FailureListener listener)
{
    std::lock_guard lock(m_mutex);
    // Context and listener are set together or cleared together.
    m_listenerContext = listener ? context : nullptr;
    m_listener = context ? std::move(listener) : FailureListener();
}

QString AlsaBeeper::noDeviceText()
{
    return QStringLiteral("Não foi possível tocar o alarme sonoro: nenhum dispositivo de som disponível.");
}

QString AlsaBeeper::playFailedText()
{
    return QStringLiteral("Não foi possível tocar o alarme sonoro: falha no dispositivo de som.");
}

bool AlsaBeeper::isSilent() const
{
    std::lock_guard lock(m_mutex);
    return m_silent;
}

std::vector<std::int16_t> AlsaBeeper::tone(int sampleRate, int frequency, int durationMs)
{
    // 48000 Hz for 100 ms gives 4800 samples. The product is taken in 64 bits because a long
    // duration would overflow an int.
    const int count = int(qint64(sampleRate) * durationMs / 1000);
    // 5 ms are 240 samples at 48000 Hz. Half the tone is the limit, so that the two ramps never
    // overlap; with a fade of 0 neither ramp branch is taken, and nothing is divided by it.
    const int fade = qMin(count / 2, sampleRate * FadeMs / 1000);
    std::vector<std::int16_t> samples(std::size_t(qMax(count, 0)));
    const double step = 2.0 * std::numbers::pi * frequency / sampleRate;
    const double amplitude = 0.5 * 32767.0;
    for (int i = 0; i < count; ++i) {
        double gain = 1.0;
        if (i < fade)
            gain = double(i) / fade;
        else if (i >= count - fade)
            gain = double(count - 1 - i) / fade;
        // The peak is half of full scale, so the rounded value fits in 16 bits.
        samples[std::size_t(i)] = std::int16_t(std::lround(amplitude * gain * std::sin(step * i)));
    }
    return samples;
}

void AlsaBeeper::run()
{
    installQuietAlsa();
    void *pcm = nullptr;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            if (m_queued == 0 && pcm) {
                // Idle: give the device back until the next tone.
                lock.unlock();
                // Closed without the lock, so that beep() is not held up by the device. A tone
                // asked for meanwhile is not lost: the wait below tests the count before sleeping.
                snd_pcm_close(static_cast<snd_pcm_t *>(pcm));
                pcm = nullptr;
                lock.lock();
            }
            m_wake.wait(lock, [this] { return m_stop || m_queued > 0; });
            if (m_stop)
                break;
        }
        const Outcome outcome = play(pcm);
        {
            std::lock_guard lock(m_mutex);
            if (outcome == Outcome::OpenFailed) {
                m_silent = true;
                // With the queue emptied and m_silent set, beep() adds nothing more and the worker
                // sleeps until the destructor wakes it.
                m_queued = 0;
            } else if (m_queued > 0) {
                // A tone that failed to play is used up as well, not retried; the next one opens
                // the device again.
                --m_queued;
            }
        }
        if (outcome != Outcome::Played)
            report(outcome);
    }
    // Reached with an open device when the stop came while tones were still queued.
    if (pcm)
        snd_pcm_close(static_cast<snd_pcm_t *>(pcm));
}

// On the worker thread: the first failure of each cause is reported.
void AlsaBeeper::report(Outcome outcome)
{
    std::lock_guard lock(m_mutex);
    bool &reported = outcome == Outcome::OpenFailed ? m_reportedNoDevice : m_reportedPlayFailed;
    if (reported)
        return;
    reported = true;
    if (outcome == Outcome::OpenFailed)
        qCWarning(logSound, "Alarme sonoro: o dispositivo de som \"%s\" não pode ser aberto; os alarmes ficam mudos.",
                  qUtf8Printable(m_device));
    else
        qCWarning(logSound, "Alarme sonoro: falha ao tocar no dispositivo de som \"%s\".", qUtf8Printable(m_device));
    // Posted while the lock is held, so a listener being replaced or removed
    // on the other thread never sees a report for its old context afterwards.
    if (m_listenerContext && m_listener) {
        const QString text = outcome == Outcome::OpenFailed ? noDeviceText() : playFailedText();
        postTo(m_listenerContext, [listener = m_listener, text] { listener(text); });
    }
}

// Plays one tone and waits for it to end, opening the device first if needed.
// After a failure the device is closed (`handle` null).
AlsaBeeper::Outcome AlsaBeeper::play(void *&handle)
{
    auto *pcm = static_cast<snd_pcm_t *>(handle);
    if (!pcm) {
        const QByteArray name = m_device.toLocal8Bit();
        // Opened non-blocking so that a device in use by another program fails at once instead of
        // making the worker wait; blocking mode is restored below, so that the writes wait for
        // room in the buffer.
        if (snd_pcm_open(&pcm, name.constData(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
            return Outcome::OpenFailed;
        if (snd_pcm_nonblock(pcm, 0) < 0
            || snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, SampleRate, 1, LatencyUs)
                   < 0) {
            snd_pcm_close(pcm);
            return Outcome::OpenFailed;
        }
        // Handed to run() only once fully configured; the failure paths above leave it null.
        handle = pcm;
    }
    const std::int16_t *data = m_tone.data();
    snd_pcm_uframes_t left = m_tone.size();
    while (left > 0) {
        // Counts frames, which in mono are samples. Fewer than asked may be written, so the loop
        // goes on from where the write ended.
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm, data, left);
        if (written == -EAGAIN)
            continue;
        if (written < 0) {
            // Recovers from an underrun or a suspend, after which the same samples are written
            // again.
            if (snd_pcm_recover(pcm, int(written), 1) < 0) {
                snd_pcm_close(pcm);
                handle = nullptr;
                return Outcome::PlayFailed;
            }
            continue;
        }
        data += written;
        left -= snd_pcm_uframes_t(written);
    }
    // Draining waits until the buffered samples have been heard and leaves the stream stopped;
    // preparing it lets the next queued tone use the same handle.
    snd_pcm_drain(pcm);
    snd_pcm_prepare(pcm);
    return Outcome::Played;
}

namespace {
Beeper *g_installed = nullptr;
} // namespace

Beeper &beeper()
{
    if (g_installed)
        return *g_installed;
    static AlsaBeeper system;
    return system;
}

void setBeeper(Beeper *beeper)
{
    g_installed = beeper;
}

} // namespace zelto
