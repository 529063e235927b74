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

// The device a registry Numero names: k (1 … MaxDevices) where `numero` is
// deviceNumberText(k) exactly, 0 for any other text (" 1", "+1", "1", "1 ",
// "100", "ab"), which names no device and no event table. The one rule by
// which a number selects an event table: a slot's writes, the viewer, the
// trim and a deletion all go through it.
int deviceNumberOf(const QString &numero);

} // namespace zelto
