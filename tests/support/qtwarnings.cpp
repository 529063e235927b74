/*
 * Checks messages as Qt's message handler: the handler installed before prints each one, then a
 * warning or critical one that nothing excuses fails the test. Living ExpectedWarnings objects
 * stand in a shared list that the check searches. One mutex guards the list and the counts, as
 * messages may come from other threads.
 */
#include "qtwarnings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace zelto::test {

namespace {

// What the offscreen platform says of the window operations it lacks, and
// what Qt says where no session gives it a runtime folder: true of every
// test on such a machine, so of none in particular.
constexpr const char *PlatformLines[] = {
    "This plugin does not support ",
    "QStandardPaths: XDG_RUNTIME_DIR not set",
};

std::mutex s_scopes;
std::vector<ExpectedWarnings *> s_expected;
QtMessageHandler s_print = nullptr;

bool platformLine(const QString &text)
{
    return std::any_of(std::begin(PlatformLines), std::end(PlatformLines),
                       [&](const char *line) { return text.startsWith(QLatin1String(line)); });
}

} // namespace

bool expected(const QString &text)
{
    std::lock_guard lock(s_scopes);
    for (ExpectedWarnings *scope : s_expected)
        for (const QString &part : scope->m_parts)
            if (text.contains(part)) {
                // The search ends at the first match, oldest scope first, so a message that two
                // scopes name is counted by the earlier one only.
                ++scope->m_seen;
                return true;
            }
    return false;
}

bool isProgramLine(const QMessageLogContext &context)
{
    return context.category && std::strncmp(context.category, "zelto.", 6) == 0;
}

void checkQtWarnings()
{
    // Installing this twice in a row would store checkMessage in s_print, and it would then call
    // itself without end.
    s_print = qInstallMessageHandler(&checkMessage);
}

void checkMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (s_print)
        s_print(type, context, text);
    // expected() stands last because it counts what it matches: program and platform lines must
    // not raise seen().
    if ((type != QtWarningMsg && type != QtCriticalMsg) || isProgramLine(context) || platformLine(text)
        || expected(text))
        return;
    ADD_FAILURE() << "Qt warned where the test expects nothing (ExpectedWarnings says what it expects): \""
                  << text.toStdString() << "\" (category " << (context.category ? context.category : "none") << ")";
}

ExpectedWarnings::ExpectedWarnings(QStringList parts) : m_parts(std::move(parts))
{
    std::lock_guard lock(s_scopes);
    s_expected.push_back(this);
}

ExpectedWarnings::~ExpectedWarnings()
{
    std::lock_guard lock(s_scopes);
    s_expected.erase(std::find(s_expected.begin(), s_expected.end(), this));
}

int ExpectedWarnings::seen() const
{
    std::lock_guard lock(s_scopes);
    return m_seen;
}

} // namespace zelto::test
