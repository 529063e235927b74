/*
 * Collects log lines by installing a Qt message handler, with nested captures linked through
 * m_outer. The static handle() reaches the innermost one through s_current, stores the program's
 * lines there and passes the others on. s_installed guards the chain and m_mutex one capture's
 * lines; where both are needed, s_installed is taken first.
 */
#include "logcapture.h"

#include "qtwarnings.h"

namespace zelto::test {

namespace {

// The innermost capture; guarded so that a line logged by another thread
// never meets a capture being destroyed.
std::mutex s_installed;
LogCapture *s_current = nullptr;

} // namespace

LogCapture::LogCapture()
{
    std::lock_guard lock(s_installed);
    m_outer = s_current;
    s_current = this;
    m_previous = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    std::lock_guard lock(s_installed);
    qInstallMessageHandler(m_previous);
    // Captures must end in the reverse order of their making, since this makes the outer one
    // current without checking that the one ending was the innermost.
    s_current = m_outer;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QtMessageHandler before = nullptr;
    {
        std::lock_guard lock(s_installed);
        // A line already on its way here when the last capture ended finds none and is dropped.
        if (!s_current)
            return;
        if (isProgramLine(context)) {
            // Program lines of other levels, such as debug, are neither kept nor passed on.
            if (type == QtWarningMsg || type == QtInfoMsg) {
                std::lock_guard own(s_current->m_mutex);
                s_current->m_lines.append({type, text});
            }
            return;
        }
        // Qt's own lines go on to the handler before every capture.
        const LogCapture *first = s_current;
        // A nested capture's m_previous is handle() itself, installed by the one outside it, and
        // calling that would come back here without end. Only the outermost holds the handler from
        // before.
        while (first->m_outer)
            first = first->m_outer;
        before = first->m_previous;
    }
    // Called with no lock held, so a slow handler does not hold up other threads' lines.
    if (before)
        before(type, context, text);
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    QStringList texts;
    for (const Line &line : m_lines)
        texts << line.text;
    return texts;
}

QStringList LogCapture::containing(const QString &part) const
{
    // Filters the copy made by lines(), so m_mutex is already free; the match is case-sensitive,
    // and a line holding the part twice counts once.
    return lines().filter(part);
}

QStringList LogCapture::warnings() const
{
    std::lock_guard lock(m_mutex);
    QStringList texts;
    for (const Line &line : m_lines)
        if (line.type == QtWarningMsg)
            texts << line.text;
    return texts;
}

int LogCapture::countWarnings(const QString &part) const
{
    return int(warnings().filter(part).size());
}

::testing::AssertionResult LogCapture::logged(const QString &part, int times) const
{
    const qsizetype found = containing(part).size();
    if (found == times)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << found << " line(s) instead of " << times << " contain \""
                                         << part.toStdString() << "\"; logged:" << listed().toStdString();
}

::testing::AssertionResult LogCapture::notLogged(const QString &part) const
{
    return logged(part, 0);
}

QString LogCapture::listed() const
{
    const QStringList all = lines();
    return all.isEmpty() ? QStringLiteral(" nothing") : QLatin1Char('\n') + all.join(QLatin1Char('\n'));
}

} // namespace zelto::test
