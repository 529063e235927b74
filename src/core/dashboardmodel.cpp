#include "core/dashboardmodel.h"

namespace zelto {

SlotChanges SlotChanges::all(int cellCount)
{
    SlotChanges c;
    c.header = c.status = c.list = c.print = true;
    for (int m = 1; m <= cellCount; ++m)
        c.cells.push_back(m);
    return c;
}

DashboardModel::DashboardModel(int slotTotal, int cellsPerSlot, QObject *parent)
    : QObject(parent), m_slots(static_cast<size_t>(slotTotal)), m_reported(static_cast<size_t>(slotTotal))
{
    for (SlotState &s : m_slots)
        s.cells.resize(static_cast<size_t>(cellsPerSlot));
    markAllReported();
}

DashboardModel::Reported DashboardModel::displayOf(const SlotState &s)
{
    return {s.nickname, s.headerEnabled, s.usable, s.status, s.listEnabled, s.printVisible, s.cells};
}

void DashboardModel::markAllReported()
{
    for (size_t i = 0; i < m_slots.size(); ++i)
        m_reported[i] = displayOf(m_slots[i]);
}

void DashboardModel::touch(int n)
{
    const SlotState &s = slot(n);
    Reported &r = m_reported.at(static_cast<size_t>(n - 1));
    SlotChanges changes;
    if (s.nickname != r.nickname || s.headerEnabled != r.headerEnabled || s.usable != r.usable) {
        changes.header = true;
        r.nickname = s.nickname;
        r.headerEnabled = s.headerEnabled;
        r.usable = s.usable;
    }
    if (s.status != r.status) {
        changes.status = true;
        r.status = s.status;
    }
    if (s.listEnabled != r.listEnabled) {
        changes.list = true;
        r.listEnabled = s.listEnabled;
    }
    if (s.printVisible != r.printVisible) {
        changes.print = true;
        r.printVisible = s.printVisible;
    }
    // A slot's cell count is fixed when the model is made; should it differ,
    // every cell counts as changed.
    if (r.cells.size() != s.cells.size()) {
        r.cells.assign(s.cells.size(), CellState{});
        for (size_t m = 0; m < s.cells.size(); ++m)
            changes.cells.push_back(static_cast<int>(m + 1));
    } else {
        for (size_t m = 0; m < s.cells.size(); ++m) {
            if (s.cells[m] == r.cells[m])
                continue;
            changes.cells.push_back(static_cast<int>(m + 1));
            CellState withNewLamp = r.cells[m];
            withNewLamp.lamp = s.cells[m].lamp;
            if (withNewLamp == s.cells[m])
                changes.lampCells.push_back(static_cast<int>(m + 1));
        }
    }
    for (const int m : changes.cells)
        r.cells[static_cast<size_t>(m - 1)] = s.cells[static_cast<size_t>(m - 1)];
    if (changes.any())
        emit slotChanged(n, changes);
}

} // namespace zelto
