#include "shell/wholereasons.h"

#include "core/showntext.h"

#include <QStringList>

namespace zelto {

namespace {

// A stand-in for the i-th reason, too short to be cut, between two
// characters of private use, which no database's words hold: no mark is a
// part of another.
QString markOf(qsizetype i)
{
    return QChar(0xE000) + QString::number(i) + QChar(0xE001);
}

// Every reason of `state`, each once, stood in by its mark.
class Reasons
{
public:
    void standIn(StoreWhy &why)
    {
        if (why.reason.isEmpty())
            return;
        qsizetype i = m_whole.indexOf(why.reason);
        if (i < 0) {
            i = m_whole.size();
            m_whole << why.reason;
        }
        why.reason = markOf(i);
    }
    void standIn(StoreState::Losses &losses)
    {
        for (StoreState::Loss &loss : losses)
            standIn(loss.why);
    }
    // `text` with each mark back to its reason, bounded as a message is.
    QString putBack(QString text) const
    {
        for (qsizetype i = 0; i < m_whole.size(); ++i)
            text.replace(markOf(i), shownText(QString(m_whole.at(i)).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                                              kShownTextSize, 1));
        return text;
    }

private:
    QStringList m_whole;
};

} // namespace

StoreWords wordsWithWholeReasons(const StoreState &state, int lostPutAway)
{
    StoreState marked = state;
    Reasons reasons;
    reasons.standIn(marked.fault);
    for (StoreState::Table &table : marked.tables) {
        reasons.standIn(table.refusal);
        reasons.standIn(table.givenUp);
        reasons.standIn(table.letGo);
    }
    StoreWords words = storeWords(marked, lostPutAway);
    words.summary = reasons.putBack(words.summary);
    words.detail = reasons.putBack(words.detail);
    return words;
}

} // namespace zelto
