#pragma once

// How the writer answers a device deletion: the one place where its queued
// deletions are answered. Not for use outside the writer.

#include "storage/eventlog/writer/writerentry.h"

#include <QString>

#include <optional>

namespace zelto::writer {

// Hands the end of a deletion (`error` empty: done) to its window's thread;
// nothing happens when the window has gone by then.
void answerRemoval(const Entry &entry, const QString &error);

// Every deletion of `entries` for which `answer` gives a text (empty: done)
// is answered with it and leaves; true when one did. Every deletion is
// answered exactly once: here, or at once as it is queued.
template <typename Answer>
bool answerRemovals(Queue &entries, Answer answer)
{
    bool any = false;
    for (auto it = entries.begin(); it != entries.end();) {
        std::optional<QString> error;
        if (it->kind == Entry::Kind::Remove)
            error = answer(*it);
        if (!error) {
            ++it;
            continue;
        }
        answerRemoval(*it, *error);
        it = entries.erase(it);
        any = true;
    }
    return any;
}

} // namespace zelto::writer
