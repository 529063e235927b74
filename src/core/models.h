#pragma once

// The three device models and what the dashboards take from them.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <optional>

namespace zelto {

struct ModelInfo {
    const char *modelo; // registry name, "ZELTO44"
    const char *codigo; // model code in the frames, "044"
    int entradas;       // `vnument` of a plain dashboard slot
    int saidas;         // `vnumsai`
};

inline constexpr std::array<ModelInfo, 3> Modelos{{
    {"ZELTO44", "044", 4, 4},
    {"ZELTO22", "022", 2, 2},
    {"ZELTO11", "011", 1, 1},
}};

// The model of a registry name, compared exactly (letter case included).
std::optional<ModelInfo> modelInfo(const QString &modelo);

// `ModeloTx` for a registry name: "044", "022", "011", or empty for any other
// name (the empty text included).
QByteArray modelCode(const QString &modelo);

// One of the three model codes, exactly.
bool isKnownModelCode(QByteArrayView codigo);

} // namespace zelto
