#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace zelto {

class Database;
class OwnWriterLock;

// One step of a connection beside the program's own event writer (the
// event-log viewer's reader's), made while the writer is out of the file, so
// that the step meets
// no lock of the writer's: the constructor asks the writer to begin no
// transaction and waits for the one in progress to end. The wait comes first
// as one block of at most `firstBlock` (a commit on a quiet disk takes a few
// milliseconds), then in slices of `slice`, with `betweenSlices` run between
// them (the waiting thread answers what it must there) while the writer is
// let go, until the writer is out of the file. What `betweenSlices` throws
// ends the wait and leaves the constructor, the writer let go. A wait that
// outlasts `limit` (the connection's ownWriterWait() unless given) refuses
// the step as the program's own busy writer (sqlite::BusyOwnWriter).
// Without a writer to wait for it does nothing. The writer begins again
// when the object goes.
class OwnWriterHold
{
public:
    struct Waiting {
        std::chrono::milliseconds firstBlock{10};
        std::chrono::milliseconds slice{10};
        std::function<void()> betweenSlices;
        std::optional<std::chrono::milliseconds> limit{};
    };
    // A limit no commit of a slow disk comes near: only a writer that never
    // ends its transaction (a disk that never finishes a write) is refused.
    // For the steps whose thread keeps answering while they wait.
    static constexpr std::chrono::milliseconds beyondAnyCommit{std::chrono::minutes(2)};
    OwnWriterHold(const Database &database, const Waiting &waiting);
    ~OwnWriterHold();
    OwnWriterHold(const OwnWriterHold &) = delete;
    OwnWriterHold &operator=(const OwnWriterHold &) = delete;

private:
    std::shared_ptr<const OwnWriterLock> m_writer;
};

} // namespace zelto
