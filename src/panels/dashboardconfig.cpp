#include "panels/dashboardconfig.h"

namespace zelto {

std::optional<DashboardConfig> dashboardConfig(std::string_view name)
{
    for (const DashboardConfig &config : DashboardConfigs)
        if (name == config.name)
            return config;
    return std::nullopt;
}

} // namespace zelto
