#pragma once

#include <QString>

namespace zelto {

// The maker's contact data, shown in the main window's caption and in the help
// window. Kept in one place so an installation can change them together.
struct MakerInfo {
    QString webAddress = QStringLiteral("www.example.com");
    QString webUrl = QStringLiteral("https://www.example.com");
    QString supportEmail = QStringLiteral("suporte@example.com");
    QString salesEmail = QStringLiteral("vendas@example.com");
    QString phone = QStringLiteral("(11) 0000-0000");
    QString whatsapp = QStringLiteral("(11) 90000-0000");
};

inline const MakerInfo &makerInfo()
{
    static const MakerInfo info;
    return info;
}

} // namespace zelto
