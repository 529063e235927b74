#pragma once

#include <QObject>
#include <QTimer>

namespace zelto {

// A repeating timer with the rules the engines and dashboards rely on:
//  - created disabled, with an interval of 1000 ms;
//  - writing the interval it already has changes nothing; writing a different
//    interval while the timer runs starts a full new period of that interval;
//  - enabling an enabled timer (or disabling a disabled one) changes nothing;
//    disabling and then enabling starts a full period of the current interval;
//  - an interval of 0 keeps the timer silent while it stays enabled.
// timeout() is emitted on the thread that owns the timer, once per period.
class Timer : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultInterval = 1000;

    explicit Timer(QObject *parent = nullptr);
    explicit Timer(int interval, QObject *parent = nullptr);

    int interval() const { return m_interval; }
    void setInterval(int ms);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool on);

    // True while a period is counting down (enabled with an interval above 0).
    bool isRunning() const { return m_timer.isActive(); }
    // Milliseconds left of the current period; -1 when not running.
    int remainingTime() const { return m_timer.remainingTime(); }
    // Counts the times the countdown was started afresh or stopped by a write
    // (not the periods that follow each other while it runs): a timeout
    // handled later than it came can tell whether the timer was written
    // since.
    unsigned writes() const { return m_writes; }

signals:
    void timeout();

private:
    void restart();

    QTimer m_timer;
    int m_interval = DefaultInterval;
    bool m_enabled = false;
    unsigned m_writes = 0;
};

} // namespace zelto
