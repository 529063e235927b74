#include "core/showntext.h"

namespace zelto {

QString shownText(const QString &text, int size, int lines)
{
    qsizetype end = qMin<qsizetype>(text.size(), qMax(size, 0));
    int breaks = 0;
    for (qsizetype i = 0; i < end; ++i) {
        if (text.at(i) == QLatin1Char('\n') && ++breaks >= qMax(lines, 1)) {
            end = i;
            break;
        }
    }
    if (end == text.size())
        return text;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QChar(0x2026);
}

} // namespace zelto
