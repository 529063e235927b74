#pragma once

#include "storage/devices/devicerow.h"

namespace zelto::test {

// Registry row n ("01" … "20", "DISP n", ID n, position n) of a ZELTO44 played
// by a simulated device on 127.0.0.1:`port`, connecting by itself, with its
// first `inputs` inputs and four outputs described.
DeviceRow simulatedDevice(int n, quint16 port, int inputs = 4);

} // namespace zelto::test
