#pragma once

// What the main window's banner showed, as a test follows it.

#include "shell/storebanner.h"
#include "shell/tfmenu.h"

#include <QObject>
#include <QStringList>

namespace zelto::test {

// Records every text the banner's event store line shows, in order (its
// hiding is not recorded), from the moment it is made.
class BannerWords
{
public:
    explicit BannerWords(TFmenu &menu) : m_line(*menu.storeBanner()->storeLine())
    {
        QObject::connect(&m_line, &BannerLine::shownTextChanged, &m_context, [this](const QString &text) {
            if (!text.isEmpty())
                m_texts << text;
        });
    }

    const QStringList &texts() const { return m_texts; }
    int count() const { return int(m_texts.size()); }
    // The text on screen now; empty when the line is hidden.
    QString shown() const { return m_line.shownText(); }
    const BannerLine &line() const { return m_line; }

private:
    BannerLine &m_line;
    QObject m_context;
    QStringList m_texts;
};

} // namespace zelto::test
