#pragma once

// bench_ui_stall --outside: the real program on an X server of its own,
// measured from outside by uiping (the pings) or viewercycle (the viewer
// opened and closed).

#include "load.h"

#include <QString>

namespace zelto::uistall {

// --viewer-cycles: the event-log viewer opened and closed instead of the pings.
struct ViewerCycles {
    int cycles = 0; // 0: the pings instead
    double minutes = 0;
    double period = 30;
    double hold = 15;
    int device = 2;
    QString shots;
    // Another program's exclusive lock on the database, taken every
    // lockEvery seconds of the cycles for lockFor (0: none).
    int lockFor = 0;
    int lockEvery = 0;

    bool wanted() const { return cycles > 0 || minutes > 0; }
};

struct OutsideOptions {
    int seconds = 30; // of each round of pings
    int rounds = 3;
    QString wrap;    // a command the program runs under
    QString samples; // the prefix of the files of every ping's answer time
    QString wm;      // the window manager, or none
    ViewerCycles viewerCycles;
    bool viewer = false; // device 01's viewer open through the rounds
};

// Runs the measurement; the exit status of the tool.
int runOutside(const Load &load, const OutsideOptions &options);

} // namespace zelto::uistall
