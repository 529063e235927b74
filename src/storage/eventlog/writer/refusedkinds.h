#pragma once

#include "storage/eventlog/writer/writerentry.h"

#include <QDateTime>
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
// of its device forgets it. It is known to refuse them now while its last
// refusal is more recent than kRefusingHeld, or while its last batch refused
// one and entries of it are still to be written (queued, or in the batch
// under way: what they meet is not known yet); otherwise, its refusal over,
// only from the rows it refused earlier (until it stores rows of every
// Evento it refused, as above). Not locked: the writer's lock guards it.
class RefusedKinds
{
public:
    static constexpr int kQuietRows = 16;
    // The most Eventos kept of one table: past it, it refuses "parte dos
    // eventos".
    static constexpr int kMostEventos = 8;
    static constexpr std::chrono::seconds kRefusingHeld{5};

    // A batch with entries of table t, committed at `now` (`wallNow` on the
    // clock the operator reads): the Eventos of the rows it refused and of
    // those it stored, and how many it stored.
    void batch(int t, const QStringList &refused, const QStringList &stored, int storedRows,
               Clock::time_point now = Clock::now(), const QDateTime &wallNow = QDateTime::currentDateTime());
    void forget(int t) { m_tables[at(t)] = {}; }

    // Table t refuses some of its rows and stores others: now, or as far as
    // is known from the rows it refused earlier.
    bool refusesSome(int t) const { return m_tables[at(t)].active && !m_tables[at(t)].storing.isEmpty(); }
    // The same now, at `now`, where `pending` says whether entries of table
    // t are still to be written.
    bool refusesNow(int t, bool pending, Clock::time_point now) const;
    // When the hold of table t's last refusal passes: from then on, with
    // nothing of it pending, it no longer refuses now.
    Clock::time_point heldUntil(int t) const { return m_tables[at(t)].refusedSince + kRefusingHeld; }
    // When table t last refused a row, on the operator's clock.
    QDateTime refusedAt(int t) const { return m_tables[at(t)].refusedAt; }
    // The one Evento table t refuses, every row of it ("Saida"); empty when
    // it refuses rows of several, or only some rows of one.
    QString evento(int t) const;

    // `list` with `evento` added once (past kMostEventos: `overflow` set).
    static void addOnce(QStringList &list, const QString &evento, bool *overflow = nullptr);

private:
    struct Table {
        bool active = false;
        QStringList storing;      // stored since the first refusal (or beside it), not refused since
        bool mixed = false;       // an Evento both refused and stored
        bool many = false;        // more Eventos refused than kept
        QStringList eventos;      // refused
        QStringList covered;      // of those, stored in batches with no refusal since the last one
        int quiet = 0;            // rows stored in such batches
        bool lastRefused = false; // the last batch with its entries refused one
        Clock::time_point refusedSince{};
        QDateTime refusedAt;
    };
    std::array<Table, groupCount> m_tables{};
};

} // namespace zelto::writer
