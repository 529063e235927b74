#pragma once

#include <QUrl>

namespace zelto {

// Opens a web page in the user's browser.
class UrlOpener
{
public:
    virtual ~UrlOpener();
    virtual bool open(const QUrl &url) = 0;
};

// Opens `url` through the installed opener; by default through the desktop's
// handler (QDesktopServices). setUrlOpener(nullptr) goes back to it. Not owned.
bool openUrl(const QUrl &url);
void setUrlOpener(UrlOpener *opener);

} // namespace zelto
