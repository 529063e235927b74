#include "storage/sqlite/vfs/sqlitelog.h"

#include "core/logging.h"

#include <QString>

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

// The lines let into the log: the same line once a window, and at most
// kLinesPerWindow of them a window in all.
constexpr auto kWindow = std::chrono::seconds(10);
constexpr std::size_t kLinesPerWindow = 20;

// Which lines go to the log, by rate: the same line at most once every
// window (said again after it), and at most `lines` lines in a window in
// all, whatever the number of distinct lines. A window begins with the first
// line after the last window ended. The lines held back by the bound are
// counted (a repeat of a line let through is not: that line is in the log);
// the count of a window is handed back with the first line after its end.
// What it remembers is bounded with the rate: the lines let through within
// the last window, at most 2 × `lines`. Not thread-safe.
class LineGate
{
public:
    LineGate(Clock::duration window, std::size_t lines) : m_window(window), m_lines(lines) {}

    struct Verdict {
        bool let = false;         // the line goes to the log
        std::size_t heldBack = 0; // held back in the window that ended: told before the line
    };
    // The line said at `now`. A time before the window's start (a test's;
    // the log reads the clock under its lock) begins afresh.
    Verdict pass(const std::string &line, Clock::time_point now)
    {
        Verdict verdict;
        if (!m_begun || now < m_start || now - m_start >= m_window)
            verdict.heldBack = beginWindow(now);
        if (const auto it = m_said.find(line); it != m_said.end() && now - it->second < m_window)
            return verdict;
        if (m_letIn >= m_lines) {
            ++m_heldBack;
            return verdict;
        }
        ++m_letIn;
        m_said[line] = now;
        verdict.let = true;
        return verdict;
    }

private:
    // A window from `now` on; the count held back in the one before.
    std::size_t beginWindow(Clock::time_point now)
    {
        const bool backwards = m_begun && now < m_start;
        std::erase_if(m_said, [&](const auto &said) { return backwards || now - said.second >= m_window; });
        m_begun = true;
        m_start = now;
        m_letIn = 0;
        return std::exchange(m_heldBack, 0);
    }

    Clock::duration m_window;
    std::size_t m_lines;
    bool m_begun = false;
    Clock::time_point m_start{};
    std::size_t m_letIn = 0;
    std::size_t m_heldBack = 0;
    std::map<std::string, Clock::time_point> m_said;
};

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

// The gate's verdict on a line said at `at`, or now when `at` is not given
// (read under the gate's lock, so that its times never go back).
LineGate::Verdict passed(const std::string &line, std::optional<Clock::time_point> at)
{
    static std::mutex mutex;
    static LineGate gate(kWindow, kLinesPerWindow);
    const std::lock_guard lock(mutex);
    return gate.pass(line, at.value_or(Clock::now()));
}

// One line for the lines of a window held back by the bound.
void tellHeldBack(std::size_t count)
{
    const qlonglong lines = static_cast<qlonglong>(count);
    const qlonglong seconds = std::chrono::duration_cast<std::chrono::seconds>(kWindow).count();
    const qlonglong most = static_cast<qlonglong>(kLinesPerWindow);
    const QString text = lines == 1 ? QStringLiteral("O SQLite informou mais 1 linha em %1 s, não registrada "
                                                     "(no máximo %2 linhas a cada %1 s).")
                                          .arg(seconds)
                                          .arg(most)
                                    : QStringLiteral("O SQLite informou mais %1 linhas em %2 s, não registradas "
                                                     "(no máximo %3 linhas a cada %2 s).")
                                          .arg(lines)
                                          .arg(seconds)
                                          .arg(most);
    qCWarning(logSqlite).noquote() << text;
}

void logLine(int code, const char *words, std::optional<Clock::time_point> at)
{
    if (!told(code))
        return;
    const std::string text = words ? words : "";
    if (t_held.holds > 0) {
        t_held.lines.emplace_back(code, text);
        return;
    }
    const LineGate::Verdict verdict = passed(std::to_string(code) + ' ' + text, at);
    if (verdict.heldBack > 0)
        tellHeldBack(verdict.heldBack);
    if (!verdict.let)
        return;
    const QString line = QStringLiteral("O SQLite informou (código %1): %2").arg(code).arg(QString::fromUtf8(text));
    const int primary = code & 0xff;
    if (primary == SQLITE_NOTICE)
        qCInfo(logSqlite).noquote() << line;
    else
        qCWarning(logSqlite).noquote() << line;
}

void fromSqlite(void * /*context*/, int code, const char *words)
{
    logSqliteLine(code, words);
}

} // namespace

void logSqliteLine(int code, const char *words)
{
    logLine(code, words, std::nullopt);
}

void logSqliteLine(int code, const char *words, std::chrono::steady_clock::time_point at)
{
    logLine(code, words, at);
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
    static const bool taken = [] {
        const int answer = sqlite3_config(SQLITE_CONFIG_LOG, &fromSqlite, nullptr);
        if (answer != SQLITE_OK)
            qCWarning(logSqlite).noquote()
                << QStringLiteral("O SQLite recusou enviar suas mensagens ao registro do programa (código %1): o que "
                                  "ele informar sobre o arquivo não será registrado.")
                       .arg(answer);
        return answer == SQLITE_OK;
    }();
    return taken;
}

} // namespace zelto::sqlite
