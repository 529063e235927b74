#pragma once

#include <QSize>

#include <array>
#include <optional>
#include <string_view>

namespace zelto {

// One of the eight dashboard configurations: without expansion boards
// (`TFcont_05` ... `TFcont_20`, eight cells per slot) and with them
// (`TFcontrolar` ... `TFcontrolar_20`, twenty-four cells per slot).
struct DashboardConfig
{
    const char *name;
    const char *engine;     // the engine configuration it is bound to
    int slotTotal;
    bool expansion;
    int cellsPerSlot;
    QSize clientSize;       // the dashboard's own size; it scrolls inside the main window
    int autoConnectInterval;
    int fastAutoConnectSlot; // a slot whose automatic connection timer runs at 1000 ms; 0 for none

    int autoConnectIntervalOf(int slot) const
    {
        return slot == fastAutoConnectSlot ? 1000 : autoConnectInterval;
    }
};

inline constexpr std::array<DashboardConfig, 8> DashboardConfigs{{
    {"TFcont_05", "TFDad_05", 5, false, 8, QSize(1194, 275), 2000, 0},
    {"TFcont_10", "TFDad_10", 10, false, 8, QSize(1195, 548), 2000, 0},
    {"TFcont_15", "TFDad_15", 15, false, 8, QSize(1210, 825), 2000, 3},
    {"TFcont_20", "TFDad_20", 20, false, 8, QSize(1210, 1100), 2000, 0},
    {"TFcontrolar", "TFDados", 5, true, 24, QSize(1195, 675), 2000, 0},
    {"TFcontrolar2", "TFDados_10", 10, true, 24, QSize(1210, 1350), 2000, 0},
    {"TFcontrolar_15", "TFDados_15", 15, true, 24, QSize(1210, 2025), 2000, 3},
    {"TFcontrolar_20", "TFDados_20", 20, true, 24, QSize(1210, 2700), 2000, 0},
}};

std::optional<DashboardConfig> dashboardConfig(std::string_view name);

} // namespace zelto
