#pragma once

// The devices the program keeps, their channels and event rows, and the text
// of a device's number.

#include <QString>

namespace zelto {

// The devices the program keeps: numbers 1 … MaxDevices, each with an event
// table of its own and at most one dashboard slot.
inline constexpr int MaxDevices = 20;

// The inputs a device has at the most, and as many outputs: E01 … E20 and
// S01 … S20.
inline constexpr int MaxChannels = 20;

// The rows of a device's event table the program keeps: its newest (an
// append to a full table lets the oldest go).
inline constexpr int MaxEventRows = 1000;

// The number of device n as the registry stores it and every window shows
// it: two digits, "01" … "20".
QString deviceNumberText(int n);

} // namespace zelto
