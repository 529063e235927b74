#pragma once

// The state of one dashboard: its slots and the poll gate they share. The
// engine bound to the dashboard reads and writes it; when a slot was written
// the writer touches it, and the model tells the view which widgets and
// cells of the slot changed, so only those are redrawn.

#include "core/slotstate.h"

#include <QObject>

#include <climits>
#include <vector>

namespace zelto {

// What of a slot's display changed since the model last reported the slot.
struct SlotChanges {
    bool header = false;    // header text, or whether the header takes clicks
    bool status = false;    // status text
    bool list = false;      // whether the cells take clicks
    bool print = false;     // print button shown
    std::vector<int> cells; // changed cells, numbered from 1, ascending
    // Of `cells`, those where only the lamp changed, ascending: a view
    // redraws just the lamp (all of a busy tick's cells change that way).
    std::vector<int> lampCells;

    bool any() const { return header || status || list || print || !cells.empty(); }
    // Everything of a slot with `cellCount` cells.
    static SlotChanges all(int cellCount);
};

class DashboardModel : public QObject
{
    Q_OBJECT

public:
    DashboardModel(int slotTotal, int cellsPerSlot, QObject *parent = nullptr);

    int slotCount() const { return static_cast<int>(m_slots.size()); }
    int cellsPerSlot() const { return m_slots.empty() ? 0 : static_cast<int>(m_slots.front().cells.size()); }

    // Slots are numbered 1..slotCount().
    SlotState &slot(int n) { return m_slots.at(static_cast<size_t>(n - 1)); }
    const SlotState &slot(int n) const { return m_slots.at(static_cast<size_t>(n - 1)); }

    // Poll gate `Atualiza_grid`: a poll frame answers a status frame only
    // while it is above 0. Output commands close it; every accepted status
    // frame of any slot opens it one step further, saturating at its maximum.
    int Atualiza_grid() const { return m_gate; }
    void closeGate() { m_gate = 0; }
    void advanceGate()
    {
        if (m_gate < INT_MAX)
            ++m_gate;
    }

    // Slot n was written: compares its display (header, status text, cells
    // taking clicks, print button, every cell) with what was last reported
    // and emits slotChanged() with the differences, or nothing when there
    // are none.
    void touch(int n);

    // Takes the display of every slot as it is now as reported: a view that
    // has just drawn everything calls it, so later touches report only what
    // changes from there.
    void markAllReported();

signals:
    void slotChanged(int slot, const zelto::SlotChanges &changes);

private:
    // The display part of a slot as last reported.
    struct Reported {
        QString nickname;
        bool headerEnabled = false;
        bool usable = false;
        QString status;
        bool listEnabled = false;
        bool printVisible = false;
        std::vector<CellState> cells;
    };

    static Reported displayOf(const SlotState &s);

    std::vector<SlotState> m_slots;
    std::vector<Reported> m_reported;
    int m_gate = 0;
};

} // namespace zelto
