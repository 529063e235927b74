#pragma once

// Filling a dashboard slot from a registry row.

#include "core/slotstate.h"

#include <QString>
#include <optional>

namespace zelto {

struct DeviceRow;

// A device ID of one to five decimal digits (blanks around it ignored) in the
// "00000" form; nothing for anything else.
std::optional<QByteArray> parseDeviceId(const QString &text);
// A TCP port 1..65535 written in decimal digits (blanks around it ignored).
std::optional<quint16> parsePort(const QString &text);

// The cleared state of a slot, as a dashboard starts: no device, empty
// texts, hidden grey cells, header disabled.
void clearSlot(SlotState &slot);

// The input and output counts (`vnument`, `vnumsai`) of a device: those of
// its model, a "ZELTO44" with expansion boards rounded up to whole boards by
// its highest described input and output; for another model the numbers of
// described inputs and outputs.
struct ChannelCounts {
    int inputs = 0;
    int outputs = 0;
    bool operator==(const ChannelCounts &) const = default;
};
ChannelCounts channelCounts(const DeviceRow &row, bool expansion);

// Fills a slot from a registry row: a slot of eight cells for a dashboard
// without expansion boards, of twenty-four with them. A row that cannot be
// used to reach a device (ID, port or model not valid) still shows the
// device's nickname, with the reason as its status text; such a slot is
// marked unusable and never connects.
void buildSlot(SlotState &slot, const DeviceRow &row, bool expansion);

} // namespace zelto
