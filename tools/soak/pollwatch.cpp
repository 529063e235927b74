/*
 * Collects the times at which each port was polled from a growing list of log lines, then prints
 * how regular the polling was within a span of time. take() is to be called repeatedly with the
 * same list, which may only grow, and with times that don't go back, since report() relies on
 * their order.
 */
#include "pollwatch.h"

#include <algorithm>
#include <cstdio>

namespace zelto::soak {

void PollWatch::take(const QList<QByteArray> &lines, double ms)
{
    // m_seen outlasts the call, so each line is read once; lines new in one call share its ms.
    for (; m_seen < lines.size(); ++m_seen) {
        const QList<QByteArray> words = lines.at(m_seen).split(' ');
        if (words.size() >= 4 && words.at(0) == "RX" && words.at(3) == "poll")
            m_times[quint16(words.at(1).toUInt())].append(ms);
    }
}

void PollWatch::report(const char *group, const std::set<quint16> &ports, double fromMs, double toMs) const
{
    if (ports.empty())
        return;
    long polls = 0;
    double longestGap = 0;
    double slowest = 0;
    double fastest = 0;
    int silent = 0; // devices with fewer than two polls: no period
    for (quint16 port : ports) {
        QList<double> times;
        for (double t : m_times.value(port))
            if (t >= fromMs && t <= toMs)
                times.append(t);
        polls += times.size();
        double previous = fromMs;
        for (double t : times) {
            longestGap = std::max(longestGap, t - previous);
            previous = t;
        }
        // The span's edges count as well: polls at 2000, 5000 and 9000 in 0 to 10000 give gaps of
        // 2000, 3000, 4000 and 1000, and a mean period of 7000 / 2 = 3500. A port without polls
        // gives the whole span as its gap.
        longestGap = std::max(longestGap, toMs - previous);
        if (times.size() < 2) {
            ++silent;
            continue;
        }
        const double period = (times.last() - times.first()) / double(times.size() - 1);
        slowest = std::max(slowest, period);
        fastest = fastest == 0 ? period : std::min(fastest, period);
    }
    std::printf("polls, %s (%zu devices, %.0f s to %.0f s): %ld; mean period per device %.0f to %.0f ms (%d with "
                "fewer than two polls); longest gap %.0f ms\n",
                group, ports.size(), fromMs / 1000, toMs / 1000, polls, fastest, slowest, silent, longestGap);
}

} // namespace zelto::soak
