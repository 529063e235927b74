#include "platform/timer.h"

namespace zelto {

Timer::Timer(QObject *parent) : Timer(DefaultInterval, parent) {}

Timer::Timer(int interval, QObject *parent) : QObject(parent), m_interval(interval < 0 ? 0 : interval)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(false);
    connect(&m_timer, &QTimer::timeout, this, &Timer::timeout);
}

void Timer::setInterval(int ms)
{
    if (ms < 0)
        ms = 0;
    if (ms == m_interval)
        return;
    m_interval = ms;
    if (m_enabled)
        restart();
}

void Timer::setEnabled(bool on)
{
    if (on == m_enabled)
        return;
    m_enabled = on;
    if (on) {
        restart();
    } else {
        ++m_writes;
        m_timer.stop();
    }
}

void Timer::restart()
{
    ++m_writes;
    if (m_interval > 0)
        m_timer.start(m_interval);
    else
        m_timer.stop();
}

} // namespace zelto
