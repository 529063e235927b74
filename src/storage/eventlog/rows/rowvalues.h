#pragma once

// The values the event writer takes and hands back: the rows it is given,
// what a commit changed and what the exit gives up.

#include <QDateTime>
#include <QSharedData>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace zelto {

// One event row on its way to table k, as the writer receives it.
struct PendingEventRow {
    int k = 0;
    QString tipo, local, host;
    quint16 porta = 0;
    QString serie, apelido;
    QDateTime at;
    // Rows of the table left out of the queue just ahead of this one:
    // its Sequencial goes up by as many.
    int skipped = 0;
};

// The texts of an event row (all but its table, its time and its skipped
// rows): what the writer's queue shares between the rows of a table that
// carry the same (a device's texts, each of its channels' edges).
struct EventRowTexts : QSharedData {
    QString tipo, local, host;
    quint16 porta = 0;
    QString serie, apelido;
    // The texts as their columns take them, made at the first row written
    // (eventtables; the writer's thread only).
    mutable std::optional<std::array<QString, 6>> fitted;
    bool operator==(const EventRowTexts &other) const
    {
        return porta == other.porta && local == other.local && tipo == other.tipo && host == other.host
               && serie == other.serie && apelido == other.apelido;
    }
};

// The event tables one commit changed: bit k - 1 stands for table k.
struct EventCommit {
    std::uint32_t tables = 0;  // rows appended (with their trim), cleared, or their device deleted
    std::uint32_t cleared = 0; // cleared, or their device deleted
    static std::uint32_t bit(int k) { return k >= 1 && k <= 32 ? 1u << (k - 1) : 0u; }
    bool changed(int k) const { return (tables & bit(k)) != 0; }
    bool wasCleared(int k) const { return (cleared & bit(k)) != 0; }
    EventCommit &operator|=(const EventCommit &other)
    {
        tables |= other.tables;
        cleared |= other.cleared;
        return *this;
    }
};
using EventCommitHook = std::function<void(const EventCommit &)>;

// What the background writer had to give up when it was stopped.
struct UnstoredEvents {
    int rows = 0;   // event rows
    int clears = 0; // clears of a table and device deletions
    int queued = 0; // of the rows, those still queued (the others left the queue unstored)
    bool any() const { return rows > 0 || clears > 0; }
    // What the operator and the log are told: "N eventos não puderam
    // ser gravados no banco de dados.", then the clears not done.
    QString text() const;
};

// The end of a device deletion: `error` is empty when it was done (or no
// device had that number), otherwise it says in Portuguese why nothing was
// deleted.
using DeviceRemoveDone = std::function<void(const QString &error)>;

} // namespace zelto
