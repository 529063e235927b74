/*
 * Writes the line's raw bytes, then flushes, so a piped reader gets it immediately.
 */
#include "output.h"

#include <cstdio>

namespace zelto::sim {

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace zelto::sim
