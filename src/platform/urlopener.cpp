#include "platform/urlopener.h"

#include <QDesktopServices>

namespace zelto {

UrlOpener::~UrlOpener() = default;

namespace {

class DesktopUrlOpener : public UrlOpener
{
public:
    bool open(const QUrl &url) override { return QDesktopServices::openUrl(url); }
};

UrlOpener *g_installed = nullptr;

} // namespace

bool openUrl(const QUrl &url)
{
    if (g_installed)
        return g_installed->open(url);
    static DesktopUrlOpener desktop;
    return desktop.open(url);
}

void setUrlOpener(UrlOpener *opener)
{
    g_installed = opener;
}

} // namespace zelto
