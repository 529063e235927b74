#pragma once

// What a piece of work threw, in words for the log.

#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace zelto {

// The words of `error` (its what(), read as UTF-8); "erro desconhecido"
// where nothing says what was thrown (no std::exception).
QString failureText(const std::exception *error);

// Runs `work`: std::nullopt when it returned, otherwise the words of what it
// threw (failureText), whatever it threw.
std::optional<QString> failureOf(const std::function<void()> &work);

} // namespace zelto
