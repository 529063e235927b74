#pragma once

#include "rowsmade.h"

// bench_ui_stall's loads: the devices the simulator plays and the changes made
// on them; and what the tool reads of the machine's processes.

#include "procfs.h"
#include "simprocess.h"
#include "workfolder.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QTimer>

namespace zelto::uistall {

// The devices of a load and the changes made on them.
struct Load {
    bool expansion = false;
    bool maximum = false; // every channel changing at every poll
    bool allConnected = false;

    // Devices played by the simulator; the rest is the listener that never accepts.
    int played() const { return allConnected || maximum ? 20 : 19; }
    int flooding() const { return maximum ? 0 : expansion ? 2 : 5; }
    int changeInterval() const { return maximum ? 500 : expansion ? 1000 : 300; }

    QList<test::SimProcess::Device> devices() const;

    // The registry of `databasePath` and, with expansion boards, the mode file
    // of `folder`: slot n is device n, played or the listener that never
    // accepts.
    bool prepare(const test::WorkFolder &folder, const test::SimProcess &sim, quint16 never) const;

    // Change number `step`. Plain: inputs of the normal devices change, so
    // every tick has rows to write and lamps to repaint. Expansion: all twenty
    // inputs of every played device close, or open again. Maximum: all
    // twenty inputs and twenty outputs of every device.
    void change(test::SimProcess &sim, int step) const;

    // Starts making the changes. With the maximum load the devices, connected
    // together, send their frames together every 500 ms: the changes are
    // made halfway between two frames, so that each frame carries exactly
    // one (the frames are seen on the simulator's TX lines, --verbose).
    void startChanges(QTimer &changes, test::SimProcess &sim, int &step) const;

    QString describe() const;
};

// The rows made, stored or not (-1 when the database could not be read:
// the program holds it locked).
using zelto::test::rowsMade;

// The system's load average of 1, 5 and 15 minutes, as /proc says it.
QString loadAverage();

// Runs `process` until it ends, keeping this event loop (the changes) going.
void waitFinished(QProcess &process, int timeoutMs);

using test::findProcess;
using test::threadCpuMs;

} // namespace zelto::uistall
