#include "core/failure.h"

namespace zelto {

QString failureText(const std::exception *error)
{
    return error ? QString::fromUtf8(error->what()) : QStringLiteral("erro desconhecido");
}

std::optional<QString> failureOf(const std::function<void()> &work)
{
    try {
        work();
        return std::nullopt;
    } catch (const std::exception &e) {
        return failureText(&e);
    } catch (...) {
        return failureText(nullptr);
    }
}

} // namespace zelto
