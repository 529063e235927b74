#include "engines/engineconfig.h"

namespace zelto {

std::optional<EngineConfig> engineConfig(std::string_view name)
{
    for (const EngineConfig &config : EngineConfigs)
        if (name == config.name)
            return config;
    return std::nullopt;
}

} // namespace zelto
