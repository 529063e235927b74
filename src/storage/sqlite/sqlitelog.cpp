#include "storage/sqlite/sqlitelog.h"

#include "core/logging.h"

#include <QString>

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zelto::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

// A line said again after so long; the same line meanwhile is left out.
constexpr auto kRepeatAfter = std::chrono::seconds(10);
// The lines remembered for that: past it the oldest is forgotten.
constexpr std::size_t kRemembered = 64;

// The lines held back on this thread (LinesHeldBack), and how many holds
// live.
struct HeldLines {
    int holds = 0;
    std::vector<std::pair<int, std::string>> lines;
};
thread_local HeldLines t_held;

// Whether SQLite's line of `code` says what the program does not say itself.
bool told(int code)
{
    switch (code & 0xff) {
    case SQLITE_BUSY:       // another connection's lock: the program's waits
    case SQLITE_LOCKED:     // a table locked by its own connection
    case SQLITE_CONSTRAINT: // a row refused: told with the table's words
    case SQLITE_INTERRUPT:  // a statement the program interrupted
    case SQLITE_ABORT:      // its rollback
    case SQLITE_SCHEMA:     // a statement prepared again
    case SQLITE_ERROR:      // a statement's own error: returned with it
        return false;
    default:
        return true;
    }
}

// Whether the same line was said within kRepeatAfter; remembers it as said
// now where it was not.
bool saidLately(const std::string &line)
{
    static std::mutex mutex;
    static std::map<std::string, Clock::time_point> said;
    const std::lock_guard lock(mutex);
    const Clock::time_point now = Clock::now();
    if (const auto it = said.find(line); it != said.end() && now - it->second < kRepeatAfter)
        return true;
    if (said.size() >= kRemembered && !said.contains(line)) {
        auto oldest = said.begin();
        for (auto it = said.begin(); it != said.end(); ++it)
            if (it->second < oldest->second)
                oldest = it;
        said.erase(oldest);
    }
    said[line] = now;
    return false;
}

void fromSqlite(void * /*context*/, int code, const char *words)
{
    logSqliteLine(code, words);
}

} // namespace

void logSqliteLine(int code, const char *words)
{
    if (!told(code))
        return;
    const std::string text = words ? words : "";
    if (t_held.holds > 0) {
        t_held.lines.emplace_back(code, text);
        return;
    }
    if (saidLately(std::to_string(code) + ' ' + text))
        return;
    const QString line = QStringLiteral("O SQLite informou (código %1): %2").arg(code).arg(QString::fromUtf8(text));
    const int primary = code & 0xff;
    if (primary == SQLITE_NOTICE)
        qCInfo(logSqlite).noquote() << line;
    else
        qCWarning(logSqlite).noquote() << line;
}

LinesHeldBack::LinesHeldBack() : m_first(t_held.lines.size())
{
    ++t_held.holds;
}

LinesHeldBack::~LinesHeldBack()
{
    t_held.lines.resize(m_first);
    --t_held.holds;
}

void LinesHeldBack::release()
{
    std::vector<std::pair<int, std::string>> lines(t_held.lines.begin() + static_cast<std::ptrdiff_t>(m_first),
                                                   t_held.lines.end());
    t_held.lines.resize(m_first);
    // (An outer hold takes them; none, the log.)
    --t_held.holds;
    for (const auto &[code, text] : lines)
        logSqliteLine(code, text.c_str());
    ++t_held.holds;
    m_first = t_held.lines.size();
}

bool logIntoProgramLog()
{
    static const bool taken = sqlite3_config(SQLITE_CONFIG_LOG, &fromSqlite, nullptr) == SQLITE_OK;
    return taken;
}

} // namespace zelto::sqlite
