#pragma once

// What a dashboard keeps about the device shown in one of its slots: identity
// and configuration copied from the registry, the fields of the slot's next
// command frame, the last reported input and output states, the alert flags
// of every input and what each channel cell shows. The engine's polling cycle
// and connection events, the dashboard's buttons and cells all work on it.

#include "core/celllayout.h"
#include "core/devicenumber.h"
#include "core/frames.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <vector>

namespace zelto {

// Indicator lamp of a channel cell.
enum class Lamp { Grey, Yellow, Blue };

struct CellState {
    QString text; // the channel's description
    bool visible = false;
    bool checkmark = false; // normally-closed input or pulse output
    Lamp lamp = Lamp::Grey;
    bool muted = false; // an input whose beep and popup are muted (green text)

    bool operator==(const CellState &) const = default;
};

// Per-channel arrays are indexed 1..20 through the accessors; element 0 of
// the underlying storage is channel 1.
template <typename T>
struct Channels {
    std::array<T, MaxChannels> values{};
    T &operator[](int channel) { return values.at(static_cast<size_t>(channel - 1)); }
    const T &operator[](int channel) const { return values.at(static_cast<size_t>(channel - 1)); }
    void fill(const T &value) { values.fill(value); }
};

struct SlotState {
    // Whether a registry row was given to the slot, and whether that row can
    // be used to reach a device (a numeric ID and port, a known model).
    bool filled = false;
    bool usable = false;

    // Display.
    QString nickname;         // header button text (`BitEqN`), the registry's `Local`
    QString status;           // status label (`EdEqN_Msg`)
    bool listEnabled = false; // the cells take clicks (`ListBoxN`)
    bool headerEnabled = false;
    bool printVisible = false;    // print button (`BitEqN_imp`)
    std::vector<CellState> cells; // 8 cells in a plain slot, 24 with expansion
    CellLayout layout;            // which cell shows which channel

    // Device.
    QString EqNum; // registry `Numero`, "01".."20": selects the event table
    QString host;
    quint16 port = 0;
    bool autoConnect = false;

    // The fields of the slot's next command frame.
    CommandFields command;
    QByteArray Comando; // the last frame built for the slot

    // Channel counts.
    int vnument = 0;
    int vnumsai = 0;

    // Inputs.
    Channels<bool> som;      // beep alert
    Channels<bool> NaNF;     // normally closed: the reported bit is inverted
    Channels<bool> pu;       // popup alert
    Channels<bool> EntON;    // active at the last decoded frame
    Channels<bool> pu_ativo; // a popup of the input is open
    bool alarme = false;

    // Outputs.
    Channels<char> Saida;                // last reported state, '1' on, '0' off
    Channels<bool> Pulso;                // pulse output
    Channels<bool> SaiON;                // on at the last decoded frame
    Channels<QByteArray> Tempo_ON_saida; // `EqN_Tempo_ON`: time of each output in tenths
    quint8 Saida_BIN = 0;
    quint16 SaidaExp_BIN = 0;

    // Device number as 1..20, or 0 when `EqNum` is none of "01".."20"
    // exactly (deviceNumberOf()).
    int deviceNumber() const { return deviceNumberOf(EqNum); }
};

} // namespace zelto
