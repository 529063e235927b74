#pragma once

#include <QByteArray>

namespace zelto::sim {

// One line on standard output, flushed at once: the simulator's protocol with
// whoever watches it.
void printLine(const QByteArray &line);

} // namespace zelto::sim
