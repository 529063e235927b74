#pragma once

#include "platform/urlopener.h"

#include <QList>
#include <QUrl>

namespace zelto {

// Records the pages instead of opening them.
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

} // namespace zelto
