/*
 * Drives the menu through repeated openings of a modal window and reports the probe's longest gaps
 * around each showing and close. open() blocks inside the menu action while a 5 ms watch, run by
 * the window's own event loop, notes when the window appears and later sends Escape. Both work on
 * the last entry of m_done. print() matches those times with the probe's, so the two must use the
 * same clock.
 */
#include "registryopenings.h"

#include "probe.h"
#include "registry/tfcadastro3.h"
#include "shell/tfmenu.h"

#include <QAction>
#include <QApplication>
#include <QTest>

#include <algorithm>
#include <cstdio>

namespace zelto::uistall {

namespace {

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

constexpr qint64 kAfter = 500'000'000; // half a second, ns

} // namespace

RegistryOpenings::RegistryOpenings(TFmenu &menu, const QElapsedTimer &clock, int openings)
    : m_menu(menu), m_clock(clock), m_openings(openings)
{
    m_watch.setInterval(5);
    QObject::connect(&m_watch, &QTimer::timeout, [this] { watchWindow(); });
}

void RegistryOpenings::schedule()
{
    // With the menu as context, a pending opening is dropped if the menu is destroyed; this object
    // must last as long, since the lambda uses it.
    QTimer::singleShot(firstAt, &m_menu, [this] { open(); });
}

// The menu's choice returns once the window has closed and the dashboard is
// built again; meanwhile the window's modal loop runs the watch. The next
// opening comes `pause` later.
void RegistryOpenings::open()
{
    // The entry has to exist before the watch starts, because watchWindow() takes m_done.back().
    m_done.push_back({nowNs()});
    m_watch.start();
    m_menu.Dispositivos->trigger();
    m_watch.stop();
    m_done.back().returned = nowNs();
    if (int(m_done.size()) < m_openings)
        QTimer::singleShot(pause, &m_menu, [this] { open(); });
}

// The window shown: Escape closeAfter later, once.
void RegistryOpenings::watchWindow()
{
    Opening &opening = m_done.back();
    auto *window = qobject_cast<TFCadastro3 *>(QApplication::activeModalWidget());
    // The cast gives null when no modal window is active or it is of another class; an escape time
    // already set keeps later ticks from sending a second key.
    if (!window || !window->isVisible() || opening.escape >= 0)
        return;
    const qint64 now = nowNs();
    if (opening.shown < 0)
        opening.shown = now;
    if (now - opening.shown < qint64(closeAfter) * 1'000'000)
        return;
    // Stamped before the key is sent, so the work done while handling it counts as part of the
    // close.
    opening.escape = now;
    QTest::keyClick(window, Qt::Key_Escape);
}

void RegistryOpenings::print(const Probe &probe) const
{
    std::printf("the registration window opened and closed %zu of %d times:\n", m_done.size(), m_openings);
    double worstShowing = 0, worstClose = 0;
    for (std::size_t i = 0; i < m_done.size(); ++i) {
        const Opening &o = m_done[i];
        if (o.shown < 0 || o.returned < 0) {
            std::printf("  opening %zu at %.2f s: NOT shown and closed\n", i + 1, double(o.clicked) / 1e9);
            continue;
        }
        // For a click at 2.0 s and a window shown at 2.3 s, this takes gaps ending from 2.0 to 2.8
        // s.
        const Probe::Gap showing = probe.longestEndingWithin(o.clicked, o.shown + kAfter);
        const Probe::Gap close = probe.longestEndingWithin(o.escape, o.escape + kAfter);
        worstShowing = std::max(worstShowing, ms(showing.length));
        worstClose = std::max(worstClose, ms(close.length));
        std::printf("  opening %zu at %.2f s: shown after %.0f ms, longest gap %.1f ms (%.1f ms of processor time) "
                    "%.0f ms after the click; closed after %.0f ms, longest gap %.1f ms (%.1f ms) %.0f ms after "
                    "Escape\n",
                    i + 1, double(o.clicked) / 1e9, ms(o.shown - o.clicked), ms(showing.length), ms(showing.cpu),
                    ms(showing.end - o.clicked), ms(o.returned - o.escape), ms(close.length), ms(close.cpu),
                    ms(close.end - o.escape));
    }
    std::printf("longest gap: at the showing %.1f ms, at the close %.1f ms\n", worstShowing, worstClose);
    std::printf("target: every opening shown and closed, no gap above 16 ms -> %s\n",
                int(m_done.size()) == m_openings && std::max(worstShowing, worstClose) <= 16.0 ? "met" : "NOT met");
}

} // namespace zelto::uistall
