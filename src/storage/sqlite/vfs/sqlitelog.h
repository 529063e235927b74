#pragma once

#include <chrono>
#include <cstddef>

namespace zelto::sqlite {

// SQLite's own words of what befell the file (sqlite3_log: a journal played
// back, a file renamed or given a second name while open, a page found
// damaged, a read or a write the system refused, with its errno) into the
// program's log (zelto.sqlite), bounded by rate whatever the number of
// distinct lines: the same line at most once every ten seconds, and at most
// 20 lines in a window of ten seconds in all. The lines the bound held back
// are counted, and the count told in one line before the first of SQLite's
// lines after the window ends. What the program reports in words of its own (a lock met, a
// row refused, an interrupted statement) is left out. Takes effect only
// before SQLite starts: called by the first of the program's connections,
// before any other call into SQLite; any thread. Whether SQLite took it
// (false where something had started SQLite before the first call): the
// first call asks, and a refusal is told once, in the log (zelto.sqlite).
bool logIntoProgramLog();

// The code and the words of one of SQLite's lines as the program logs them,
// or nothing for what is left out (as logIntoProgramLog does; tests).
void logSqliteLine(int code, const char *words);
// The same as if said at `at` (tests: a window ends without waiting for it).
void logSqliteLine(int code, const char *words, std::chrono::steady_clock::time_point at);

// While one lives, SQLite's lines on this thread are held back, and left
// out of the log unless release()d: around a step whose failure the program
// or SQLite expects and answers (a journal looked for that another program
// has just removed), so that the log tells no failure where there was none,
// and tells the lines of any other failure. Nests: an inner one's lines
// released go to the outer one.
class LinesHeldBack
{
public:
    LinesHeldBack();
    ~LinesHeldBack();
    LinesHeldBack(const LinesHeldBack &) = delete;
    LinesHeldBack &operator=(const LinesHeldBack &) = delete;

    // Logs the lines held back so far, as logSqliteLine would have.
    void release();

private:
    std::size_t m_first;
};

} // namespace zelto::sqlite
