#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zelto {

// One of the eight engine configurations: four for dashboards without
// expansion boards and four with them, of 5, 10, 15 and 20 slots.
struct EngineConfig {
    const char *name; // "TFDad_05" ... "TFDados_20"
    int slotTotal;
    bool expansion;
    // Interval of a slot's polling timer until its first tick sets its own:
    // `pollInterval`, except `pollIntervalException` for slots
    // `exceptionFirst`..`exceptionLast` (0 when there is no exception).
    int pollInterval;
    int pollIntervalException;
    int exceptionFirst;
    int exceptionLast;

    int firstPollInterval(int slot) const
    {
        return (slot >= exceptionFirst && slot <= exceptionLast) ? pollIntervalException : pollInterval;
    }
};

// The engines in the order the program creates them.
inline constexpr std::array<EngineConfig, 8> EngineConfigs{{
    {"TFDad_20", 20, false, 300, 500, 20, 20},
    {"TFDad_10", 10, false, 500, 300, 7, 9},
    {"TFDad_15", 15, false, 300, 0, 0, -1},
    {"TFDad_05", 5, false, 500, 0, 0, -1},
    {"TFDados", 5, true, 500, 0, 0, -1},
    {"TFDados_10", 10, true, 300, 0, 0, -1},
    {"TFDados_15", 15, true, 300, 0, 0, -1},
    {"TFDados_20", 20, true, 300, 500, 20, 20},
}};

std::optional<EngineConfig> engineConfig(std::string_view name);

} // namespace zelto
