#pragma once

#include <QString>
#include <optional>

namespace zelto {

// How the dashboard area of the main window is laid out for a dashboard.
enum class PanelAlignment {
    Centred,             // fixed width and height, centred both ways
    CentredHorizontally, // fixed width, centred horizontally, height of the area
};

// One row of the table that picks the dashboard for a device count and mode.
struct DashboardChoice {
    const char *dashboard; // the dashboard configuration's name, e.g. "TFcont_05"
    const char *engine;    // the engine configuration it is bound to, e.g. "TFDad_05"
    bool expansion;        // dashboards with expansion boards (mode "S")
    int slotTotal;             // 5, 10, 15 or 20
    PanelAlignment alignment;
    int width;
    int height;
};

// Only the exact text "S" selects the dashboards with expansion boards.
bool isExpansionMode(const QString &mode);

// The row for `deviceCount` registered devices in `mode`; none for 0 devices
// or more than 20.
std::optional<DashboardChoice> chooseDashboard(const QString &mode, int deviceCount);

} // namespace zelto
