#include "core/failure.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace zelto;

// What work threw, in words, whatever it threw; nothing for work that
// returned.
TEST(FailureOf, TellsWhatTheWorkThrewInWords)
{
    const struct {
        const char *name;
        std::function<void()> work;
        std::optional<QString> told;
    } cases[] = {
        {"returned", [] {}, std::nullopt},
        {"a std::exception", [] { throw std::runtime_error("disco cheio"); }, QStringLiteral("disco cheio")},
        {"its words in UTF-8", [] { throw std::logic_error("conexão"); }, QStringLiteral("conexão")},
        {"anything else", [] { throw 42; }, QStringLiteral("erro desconhecido")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.work), c.told);
    }
    EXPECT_EQ(failureText(nullptr), QStringLiteral("erro desconhecido"));
}
