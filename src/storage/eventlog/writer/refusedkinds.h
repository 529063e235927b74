#pragma once

#include "storage/eventlog/writer/writerentry.h"

#include <QStringList>
#include <array>

namespace zelto::writer {

// What each table is known to refuse, from its batches: the Eventos of the
// rows it refused since its first refusal, and those it stores meanwhile
// (stored since, and not refused in a later batch): while it stores some, it
// refuses some rows, not all. A table is taken to go on
// refusing them until it has stored a row of every such Evento in batches
// that refused none of its rows; when it refused rows of an Evento it also
// stored (every third row, say), until it has also stored kQuietRows rows in
// such batches since its last refusal (and past kMostEventos Eventos, only
// the latter counts). A clear of the table or the deletion
// of its device forgets it. Not locked: the writer's lock guards it.
class RefusedKinds
{
public:
    static constexpr int kQuietRows = 16;
    // The most Eventos kept of one table: past it, it refuses "parte dos
    // eventos".
    static constexpr int kMostEventos = 8;

    // A batch with entries of table t: the Eventos of the rows it refused
    // and of those it stored, and how many it stored.
    void batch(int t, const QStringList &refused, const QStringList &stored, int storedRows);
    void forget(int t) { m_tables[at(t)] = {}; }

    // Table t refuses some of its rows and stores others.
    bool refusesSome(int t) const { return m_tables[at(t)].active && !m_tables[at(t)].storing.isEmpty(); }
    // The one Evento table t refuses, every row of it ("Saida"); empty when
    // it refuses rows of several, or only some rows of one.
    QString evento(int t) const;

    // `list` with `evento` added once (past kMostEventos: `overflow` set).
    static void addOnce(QStringList &list, const QString &evento, bool *overflow = nullptr);

private:
    struct Table {
        bool active = false;
        QStringList storing; // stored since the first refusal (or beside it), not refused since
        bool mixed = false;  // an Evento both refused and stored
        bool many = false;   // more Eventos refused than kept
        QStringList eventos; // refused
        QStringList covered; // of those, stored in batches with no refusal since the last one
        int quiet = 0;       // rows stored in such batches
    };
    std::array<Table, groupCount> m_tables{};
};

} // namespace zelto::writer
