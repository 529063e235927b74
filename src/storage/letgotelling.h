#pragma once

#include "storage/eventstoretypes.h"

#include <optional>

namespace zelto::writer {

// What the operator is told of the rows the queue's bound lets go while
// storing works but more slowly than the rows come (the disk does not keep
// up): the first such rows at once, and those let go after it with the
// next commit, so that one notice per commit at most tells which devices
// and how many. Not locked: the writer's lock guards it.
class LetGoTelling
{
public:
    static QString cause() { return QStringLiteral("o disco não acompanha o ritmo dos eventos"); }

    // `rows` rows of table k were let go; gives what to tell now, when
    // nothing of the kind was told since the last commit.
    std::optional<EventStoreState> letGo(int k, int rows)
    {
        m_tables |= EventCommit::bit(k);
        m_rows += rows;
        if (m_toldSinceCommit)
            return std::nullopt;
        m_toldSinceCommit = true;
        return take();
    }

    // After a commit: what was let go since it was last told.
    std::optional<EventStoreState> afterCommit()
    {
        m_toldSinceCommit = false;
        if (m_rows == 0)
            return std::nullopt;
        m_toldSinceCommit = true;
        return take();
    }

private:
    EventStoreState take()
    {
        EventStoreState state;
        state.kind = EventStoreState::Kind::LetGo;
        state.cause = cause();
        state.tables = m_tables;
        state.pending = m_rows;
        m_tables = 0;
        m_rows = 0;
        return state;
    }

    std::uint32_t m_tables = 0;
    int m_rows = 0;
    bool m_toldSinceCommit = false;
};

} // namespace zelto::writer
