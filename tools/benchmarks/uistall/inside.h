#pragma once

// bench_ui_stall without --outside: the main window in this process, its
// user-interface thread watched by a 1 ms probe timer.

#include "load.h"

class QApplication;

namespace zelto::uistall {

struct InsideOptions {
    int seconds = 20;
    bool messageBoxes = false; // the failure message in a real message box
    bool locked = false;       // --lock: another connection's lock, the operator's steps under it
    bool exclusive = false;    // --lock exclusive
    bool viewer = false;       // device 07's viewer open through the run
    int registryOpenings = 0;  // --registry N: the registration window opened and closed N times
};

// Runs the measurement and prints its report; the exit status of the tool.
int runInside(QApplication &app, const Load &load, InsideOptions options);

} // namespace zelto::uistall
