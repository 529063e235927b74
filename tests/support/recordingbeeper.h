#pragma once

#include "platform/beeper.h"

namespace zelto {

// Counts beeps instead of sounding them.
class RecordingBeeper : public Beeper
{
public:
    void beep() override { ++m_count; }
    int count() const { return m_count; }
    void reset() { m_count = 0; }

private:
    int m_count = 0;
};

} // namespace zelto
