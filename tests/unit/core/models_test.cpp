#include "core/models.h"

#include <gtest/gtest.h>

using namespace zelto;

namespace {

TEST(Models, RegistryNameToCodeAndCounts)
{
    const struct {
        const char *modelo;
        const char *code;
        int channels;
    } cases[] = {
        {"ZELTO44", "044", 4},
        {"ZELTO22", "022", 2},
        {"ZELTO11", "011", 1},
        // Exact comparison: anything else has no code.
        {"zelto44", "", 0},
        {"ZELTO44 ", "", 0},
        {"ZELTO45", "", 0},
        {"", "", 0},
        {"044", "", 0},
    };
    for (const auto &c : cases) {
        const QString modelo = QString::fromLatin1(c.modelo);
        EXPECT_EQ(modelCode(modelo), QByteArray(c.code)) << c.modelo;
        const auto info = modelInfo(modelo);
        EXPECT_EQ(info.has_value(), c.channels > 0) << c.modelo;
        if (info) {
            EXPECT_EQ(info->entradas, c.channels) << c.modelo;
            EXPECT_EQ(info->saidas, c.channels) << c.modelo;
        }
    }
}

TEST(Models, KnownCodesOnlyExactly)
{
    for (const char *code : {"044", "022", "011"})
        EXPECT_TRUE(isKnownModelCode(code)) << code;
    for (const char *code : {"", "44", "0440", "944", " 44", "045", "ZELTO44"})
        EXPECT_FALSE(isKnownModelCode(code)) << code;
}

} // namespace
