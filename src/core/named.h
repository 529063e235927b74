#pragma once

#include <optional>
#include <string_view>

namespace zelto {

// The entry of a table of configurations whose `name` is `name`.
template <typename Table>
auto findByName(const Table &table, std::string_view name) -> std::optional<typename Table::value_type>
{
    for (const auto &entry : table)
        if (name == entry.name)
            return entry;
    return std::nullopt;
}

} // namespace zelto
