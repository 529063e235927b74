#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <vector>

class QApplication;

namespace zelto {
class TFmenu;
} // namespace zelto

namespace zelto::uistall {

class Probe;

// --registry N: "Configurar" > "Dispositivos" chosen N times from 2 s into
// the run, each 2.5 s after the one before has returned; each time the registration window, once shown, is
// closed with Escape 1.5 s later, as an operator does. For each opening it
// prints the longest gap of the probe and the processor time in it from
// the click to half a second after the window was shown, and from the
// Escape to half a second after it: what the showing and the close hold the
// window's thread for, the dashboard's stop and rebuild included.
class RegistryOpenings
{
public:
    RegistryOpenings(TFmenu &menu, const QElapsedTimer &clock, int openings);

    void schedule();
    // One line per opening, then the longest of them and the target line.
    void print(const Probe &probe) const;
    // A run's length in which N openings fit however slow the disk, from
    // the run's start, in seconds.
    static int secondsFor(int openings) { return 2 + 7 * openings; }

private:
    struct Opening {
        qint64 clicked = 0, shown = -1, escape = -1, returned = -1;
    };

    void open();
    void watchWindow();
    qint64 nowNs() const { return m_clock.nsecsElapsed(); }

    static constexpr int firstAt = 2000, pause = 2500, closeAfter = 1500;
    TFmenu &m_menu;
    const QElapsedTimer &m_clock;
    const int m_openings;
    std::vector<Opening> m_done;
    QTimer m_watch;
};

} // namespace zelto::uistall
