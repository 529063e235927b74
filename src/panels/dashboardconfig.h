#pragma once

#include <QSize>

#include <array>
#include <optional>
#include <string_view>

class QString;

namespace zelto {

// How the main window's dashboard area is laid out for a dashboard.
enum class PanelAlignment {
    Centred,             // fixed width and height, centred both ways
    CentredHorizontally, // fixed width, centred horizontally, height of the area
};

// Where the slot frames of a dashboard and their widgets sit: frames in rows
// of five, 233 wide; the header, status text and cell list at the top of the
// frame, the print button below the list.
struct FrameGeometry {
    int width;
    std::array<int, 4> rowY;      // top of each row of frames
    std::array<int, 4> rowHeight; // frame height in each row
    int listHeight;               // the cell list, from y 48
    int printY;                   // the print button
};

inline constexpr FrameGeometry PlainFrames{233, {0, 275, 550, 825}, {273, 270, 275, 272}, 201, 250};
inline constexpr FrameGeometry ExpansionFrames{233, {0, 675, 1350, 2025}, {673, 673, 673, 673}, 600, 650};

// One of the eight dashboard configurations: without expansion boards
// (`TFcont_05` ... `TFcont_20`, eight cells per slot) and with them
// (`TFcontrolar` ... `TFcontrolar_20`, twenty-four cells per slot).
struct DashboardConfig {
    const char *name;
    const char *engine; // the engine configuration it is bound to
    int slotTotal;
    bool expansion;
    int cellsPerSlot;
    QSize clientSize; // the dashboard's own size; it scrolls inside the main window
    int autoConnectInterval;
    int fastAutoConnectSlot; // a slot whose automatic connection timer runs at 1000 ms; 0 for none
    int wordWrapSlot;        // a slot whose cells wrap long texts; 0 for none
    // The main window's dashboard area for this dashboard.
    PanelAlignment alignment;
    int panelWidth;
    int panelHeight;

    int autoConnectIntervalOf(int slot) const { return slot == fastAutoConnectSlot ? 1000 : autoConnectInterval; }
    const FrameGeometry &frames() const { return expansion ? ExpansionFrames : PlainFrames; }
    // The print button's x in slot n's frame.
    int printButtonX(int slot) const;
};

// In the order the main window looks for the first that holds the devices.
inline constexpr std::array<DashboardConfig, 8> DashboardConfigs{{
    {"TFcont_05", "TFDad_05", 5, false, 8, QSize(1194, 275), 2000, 0, 1, PanelAlignment::Centred, 1195, 275},
    {"TFcont_10", "TFDad_10", 10, false, 8, QSize(1195, 548), 2000, 0, 1, PanelAlignment::Centred, 1195, 545},
    {"TFcont_15", "TFDad_15", 15, false, 8, QSize(1210, 825), 2000, 3, 0, PanelAlignment::CentredHorizontally, 1210,
     705},
    {"TFcont_20", "TFDad_20", 20, false, 8, QSize(1210, 1100), 2000, 0, 0, PanelAlignment::CentredHorizontally, 1210,
     705},
    {"TFcontrolar", "TFDados", 5, true, 24, QSize(1195, 675), 2000, 0, 1, PanelAlignment::Centred, 1195, 675},
    {"TFcontrolar2", "TFDados_10", 10, true, 24, QSize(1210, 1350), 2000, 0, 1, PanelAlignment::CentredHorizontally,
     1210, 705},
    {"TFcontrolar_15", "TFDados_15", 15, true, 24, QSize(1210, 2025), 2000, 3, 0, PanelAlignment::CentredHorizontally,
     1210, 705},
    {"TFcontrolar_20", "TFDados_20", 20, true, 24, QSize(1210, 2700), 2000, 0, 0, PanelAlignment::CentredHorizontally,
     1210, 705},
}};

std::optional<DashboardConfig> dashboardConfig(std::string_view name);

// Only the exact text "S" selects the dashboards with expansion boards.
bool isExpansionMode(const QString &mode);

// The dashboard for `deviceCount` registered devices in `mode`: the smallest
// that holds them; none for 0 devices or more than 20.
std::optional<DashboardConfig> chooseDashboard(const QString &mode, int deviceCount);

} // namespace zelto
