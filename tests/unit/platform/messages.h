/*
 * Swaps in a Qt message handler for the life of one object and keeps the warning texts for tests
 * to query. Since Qt takes a plain function, the handler reaches the object through a static
 * pointer, and a mutex guards the list.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace zelto::test {

// Collects the warnings written while it lives (from any thread).
class WarningCollector
{
public:
    WarningCollector()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&WarningCollector::handle);
    }
    ~WarningCollector()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    QStringList warnings() const
    {
        std::lock_guard lock(m_mutex);
        return m_warnings;
    }
    int count(const QString &part) const
    {
        std::lock_guard lock(m_mutex);
        // Counts messages that contain the text, case-sensitively; a message holding it twice
        // counts once.
        return int(m_warnings.filter(part).size());
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type != QtWarningMsg || !s_current)
            return;
        std::lock_guard lock(s_current->m_mutex);
        s_current->m_warnings.append(text);
    }

    static inline WarningCollector *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    QStringList m_warnings;
};

} // namespace zelto::test
