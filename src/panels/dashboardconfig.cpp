#include "core/devicenumber.h"
#include "panels/dashboardconfig.h"

#include "core/named.h"

#include <QString>

namespace zelto {

std::optional<DashboardConfig> dashboardConfig(std::string_view name)
{
    return findByName(DashboardConfigs, name);
}

int DashboardConfig::printButtonX(int slot) const
{
    if (expansion) {
        // Slot 3's button sits furthest in, slots 2, 4 and 5 a little.
        if (slot == 3)
            return 16;
        return slot == 2 || slot == 4 || slot == 5 ? 8 : 0;
    }
    // The larger dashboards place it further left, but for the last slot of
    // the first two rows of the fifteen-slot one.
    return slotTotal == 20 || (slotTotal == 15 && slot != 5 && slot != 10) ? 3 : 8;
}

bool isExpansionMode(const QString &mode)
{
    return mode == QLatin1String("S");
}

std::optional<DashboardConfig> chooseDashboard(const QString &mode, int deviceCount)
{
    if (deviceCount < 1 || deviceCount > MaxDevices)
        return std::nullopt;
    const bool expansion = isExpansionMode(mode);
    for (const DashboardConfig &config : DashboardConfigs)
        if (config.expansion == expansion && deviceCount <= config.slotTotal)
            return config;
    return std::nullopt;
}

} // namespace zelto
