#include "core/showntext.h"

#include <limits>

namespace zelto {

namespace {

// The first `size` characters and `lines` lines of `text`, ended by "…"
// where anything was cut (a pair of surrogates is never split).
QString head(const QString &text, int size, int lines)
{
    qsizetype end = qMin<qsizetype>(text.size(), qMax(size, 0));
    int breaks = 0;
    for (qsizetype i = 0; i < end; ++i) {
        // A break ends a line only where more text follows it.
        if (text.at(i) == QLatin1Char('\n') && i + 1 < text.size() && ++breaks >= qMax(lines, 1)) {
            end = i;
            break;
        }
    }
    if (end == text.size())
        return text;
    return leftWhole(text, end) + QChar(0x2026);
}

} // namespace

QString leftWhole(const QString &text, qsizetype size)
{
    qsizetype end = qBound<qsizetype>(0, size, text.size());
    if (end > 0 && end < text.size() && text.at(end - 1).isHighSurrogate())
        --end;
    return end == text.size() ? text : text.left(end);
}

QString shownText(const QString &text, int size, int lines)
{
    const QString cut = head(text, size, lines);
    if (cut.size() == text.size() && cut == text)
        return text;
    // A short last line (the question a message asks, what it asks the
    // operator to do) stays whole: the text before it is cut instead.
    const qsizetype lastBreak = text.lastIndexOf(QLatin1Char('\n'));
    const qsizetype lastSize = text.size() - lastBreak - 1;
    if (lastBreak < 0 || lastSize == 0 || lastSize > size / 4 || lines < 2)
        return cut;
    return head(text.left(lastBreak), size - int(lastSize) - 2, lines - 1) + QLatin1Char('\n')
           + text.mid(lastBreak + 1);
}

QString shownEnds(const QString &text, int size)
{
    const int most = qMax(size, 0);
    if (text.size() <= most)
        return text;
    const int headSize = most / 2;
    qsizetype tailStart = text.size() - (most - headSize);
    if (tailStart < text.size() && text.at(tailStart).isLowSurrogate())
        ++tailStart;
    // The beginning, ended by "…" (its breaks kept: it is cut by size alone).
    return head(text, headSize, std::numeric_limits<int>::max()) + text.mid(tailStart);
}

} // namespace zelto
