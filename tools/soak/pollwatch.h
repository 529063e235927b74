#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include <set>

namespace zelto::soak {

// The poll frames each simulated device receives, told by the simulator's
// "RX <port> <hex> poll" lines, each timed when it is seen: how many, the
// mean time between two, and the longest gap.
class PollWatch
{
public:
    // Lines from index `seen()` on of the simulator's output, seen at `ms`.
    void take(const QList<QByteArray> &lines, double ms);
    qsizetype seen() const { return m_seen; }
    // Whether any device has been polled yet.
    bool polled() const { return !m_times.isEmpty(); }
    // How many devices have been polled yet.
    int devicesPolled() const { return int(m_times.size()); }

    // One line for the devices on `ports` (a group: the flooding ones, the
    // others), from `fromMs` (a warm-up left out) to `toMs`.
    void report(const char *group, const std::set<quint16> &ports, double fromMs, double toMs) const;

private:
    qsizetype m_seen = 0;
    QHash<quint16, QList<double>> m_times;
};

} // namespace zelto::soak
