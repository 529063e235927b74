/*
 * Picks the dashboard entry for a mode and a number of devices by scanning a fixed table.
 */
#include "shell/dashboardchoice.h"

#include <array>

namespace zelto {

namespace {

// Within each expansion value the rows must stay sorted by slotTotal, because the first one large
// enough is taken. The last row of each holds 20, the highest count chooseDashboard accepts.
constexpr std::array<DashboardChoice, 8> kChoices{{
    {"TFcont_05", "TFDad_05", false, 5, PanelAlignment::Centred, 1195, 275},
    {"TFcont_10", "TFDad_10", false, 10, PanelAlignment::Centred, 1195, 545},
    {"TFcont_15", "TFDad_15", false, 15, PanelAlignment::CentredHorizontally, 1210, 705},
    {"TFcont_20", "TFDad_20", false, 20, PanelAlignment::CentredHorizontally, 1210, 705},
    {"TFcontrolar", "TFDados", true, 5, PanelAlignment::Centred, 1195, 675},
    {"TFcontrolar2", "TFDados_10", true, 10, PanelAlignment::CentredHorizontally, 1210, 705},
    {"TFcontrolar_15", "TFDados_15", true, 15, PanelAlignment::CentredHorizontally, 1210, 705},
    {"TFcontrolar_20", "TFDados_20", true, 20, PanelAlignment::CentredHorizontally, 1210, 705},
}};

} // namespace

bool isExpansionMode(const QString &mode)
{
    // The match is exact and case-sensitive: a lower-case "s" does not count.
    return mode == QLatin1String("S");
}

std::optional<DashboardChoice> chooseDashboard(const QString &mode, int deviceCount)
{
    if (deviceCount < 1 || deviceCount > 20)
        return std::nullopt;
    const bool expansion = isExpansionMode(mode);
    // For 7 devices without expansion the 5-slot row is too small, so the 10-slot row, TFcont_10,
    // is returned.
    for (const DashboardChoice &choice : kChoices)
        if (choice.expansion == expansion && deviceCount <= choice.slotTotal)
            return choice;
    return std::nullopt;
}

} // namespace zelto
