#pragma once

#include <QList>
#include <QUrl>

namespace zelto {

// Opens a web page in the user's browser.
class UrlOpener
{
public:
    virtual ~UrlOpener();
    virtual bool open(const QUrl &url) = 0;
};

// Records the pages instead of opening them (tests).
class RecordingUrlOpener : public UrlOpener
{
public:
    bool open(const QUrl &url) override
    {
        m_urls.append(url);
        return true;
    }
    const QList<QUrl> &urls() const { return m_urls; }

private:
    QList<QUrl> m_urls;
};

// Opens `url` through the installed opener; by default through the desktop's
// handler (QDesktopServices). setUrlOpener(nullptr) goes back to it. Not owned.
bool openUrl(const QUrl &url);
void setUrlOpener(UrlOpener *opener);

} // namespace zelto
