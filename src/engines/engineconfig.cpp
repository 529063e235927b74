/*
 * Looks an engine configuration up by name in the EngineConfigs table.
 */
#include "engines/engineconfig.h"

#include "core/named.h"

namespace zelto {

std::optional<EngineConfig> engineConfig(std::string_view name)
{
    return findByName(EngineConfigs, name);
}

} // namespace zelto
