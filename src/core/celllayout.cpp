#include "core/celllayout.h"

#include <algorithm>

namespace zelto {

namespace {

constexpr int PlainCells = 8;
constexpr int ExpansionCells = 24;

} // namespace

int CellLayout::outputGroups(int outputs)
{
    return std::clamp((outputs + 3) / 4, 1, 5) * 4;
}

CellLayout CellLayout::plain(int vnument)
{
    if (vnument == 1 || vnument == 2 || vnument == 4)
        return {PlainCells, vnument, vnument};
    return {PlainCells, 0, 0};
}

CellLayout CellLayout::expansion(int vnument, int vnumsai)
{
    switch (vnument) {
    case 1:
    case 2:
        return {ExpansionCells, vnument, vnument};
    case 4:
        return {ExpansionCells, 4, outputGroups(vnumsai)};
    case 12:
        return {ExpansionCells, 12, 4};
    default:
        return {ExpansionCells, 20, 4};
    }
}

CellLayout CellLayout::of(int cellCount, int vnument, int vnumsai)
{
    return cellCount == ExpansionCells ? expansion(vnument, vnumsai) : plain(vnument);
}

CellLayout::Role CellLayout::role(int cell) const
{
    if (cell >= 1 && cell <= m_inputs)
        return {Kind::Input, cell};
    if (cell > m_inputs && cell <= m_inputs + m_outputs)
        return {Kind::Output, cell - m_inputs};
    return {};
}

} // namespace zelto
