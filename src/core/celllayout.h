#pragma once

// Which cell of a slot shows which channel. The dashboard build fills the
// cells by it, the engine lights them by it, a click asks it whether the cell
// is an input (mute) or an output (command), and the view shows what it says.
//
// A slot without expansion boards has eight cells and shows as many outputs
// as inputs: inputs in cells 1..c and outputs in cells c+1..2c, c being 1, 2
// or 4; any other count shows nothing. A slot with expansion boards has
// twenty-four cells: inputs 1..v in cells 1..v, then the outputs. With one or
// two inputs it shows as many outputs; with four inputs it shows the outputs
// in whole groups of four (outputs 5-8 when more than four are described, and
// so on up to 20); with twelve inputs, and with twenty (the layout of every
// other count as well), outputs 1 to 4 only.

namespace zelto {

class CellLayout
{
public:
    enum class Kind { None, Input, Output };
    struct Role {
        Kind kind = Kind::None;
        int channel = 0; // 1..20 for an input or an output
        bool operator==(const Role &) const = default;
    };

    // No cells at all.
    CellLayout() = default;

    // A slot of eight cells (no expansion boards).
    static CellLayout plain(int vnument);
    // A slot of twenty-four cells (expansion boards).
    static CellLayout expansion(int vnument, int vnumsai);
    // Outputs shown beside four inputs: `outputs` rounded up to whole
    // groups of four (the output boards), 4 to 20.
    static int outputGroups(int outputs);
    // The layout of a slot of `cellCount` cells: 24 for a slot with expansion
    // boards, anything else for one without.
    static CellLayout of(int cellCount, int vnument, int vnumsai);

    int cellCount() const { return m_cells; }
    // The inputs shown are 1..inputs(), the outputs shown 1..outputs().
    int inputs() const { return m_inputs; }
    int outputs() const { return m_outputs; }

    // The cell (1-based) that shows input k / output k, 0 when none does.
    int inputCell(int k) const { return k >= 1 && k <= m_inputs ? k : 0; }
    int outputCell(int k) const { return k >= 1 && k <= m_outputs ? m_inputs + k : 0; }
    // What cell m shows; Kind::None for a cell that shows nothing.
    Role role(int cell) const;
    bool visible(int cell) const { return role(cell).kind != Kind::None; }

private:
    CellLayout(int cells, int inputs, int outputs) : m_cells(cells), m_inputs(inputs), m_outputs(outputs) {}

    int m_cells = 0;
    int m_inputs = 0;
    int m_outputs = 0;
};

} // namespace zelto
