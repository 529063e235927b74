#pragma once

// The state of one dashboard: its slots and the poll gate they share. The
// engine bound to the dashboard reads and writes it; the dashboard's view
// repaints a slot when it is told the slot changed.

#include "core/slotstate.h"

#include <QObject>

#include <climits>
#include <vector>

namespace zelto {

class DashboardModel : public QObject
{
    Q_OBJECT

public:
    DashboardModel(int slotTotal, int cellsPerSlot, QObject *parent = nullptr)
        : QObject(parent), m_slots(static_cast<size_t>(slotTotal))
    {
        for (SlotState &s : m_slots)
            s.cells.resize(static_cast<size_t>(cellsPerSlot));
    }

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

    // Tells the view that slot n changed.
    void touch(int n) { emit slotChanged(n); }

signals:
    void slotChanged(int slot);

private:
    std::vector<SlotState> m_slots;
    int m_gate = 0;
};

} // namespace zelto
