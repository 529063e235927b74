#include "core/models.h"

namespace zelto {

std::optional<ModelInfo> modelInfo(const QString &modelo)
{
    for (const ModelInfo &m : Modelos) {
        if (modelo == QLatin1String(m.modelo))
            return m;
    }
    return std::nullopt;
}

QByteArray modelCode(const QString &modelo)
{
    const auto m = modelInfo(modelo);
    return m ? QByteArray(m->codigo) : QByteArray();
}

bool isKnownModelCode(QByteArrayView codigo)
{
    for (const ModelInfo &m : Modelos) {
        if (codigo == QByteArrayView(m.codigo))
            return true;
    }
    return false;
}

} // namespace zelto
