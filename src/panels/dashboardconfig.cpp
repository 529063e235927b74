#include "panels/dashboardconfig.h"

#include "core/named.h"

namespace zelto {

std::optional<DashboardConfig> dashboardConfig(std::string_view name)
{
    return findByName(DashboardConfigs, name);
}

} // namespace zelto
