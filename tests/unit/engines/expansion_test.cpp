// The polling cycle and the cells of slots with expansion boards: which of
// the twenty inputs and outputs are decoded, where each one shows, the rows
// their edges write, the output commands and the input mute.
#include "faketcpclient.h"
#include "rig.h"

#include <gtest/gtest.h>

using namespace zelto;
using namespace zelto::test;

namespace {

constexpr quint32 AllChannels = (1u << 20) - 1;

// Device "06" GALPAO, ZELTO44 (ID 00042), with `inputs` described inputs
// and `outputs` described outputs. Odd channels are named ("IN3", "OUT5"),
// even ones are not; no input beeps or pops up.
DeviceRow expansionDevice(int inputs, int outputs, const QString &modelo = QStringLiteral("ZELTO44"))
{
    DeviceRow row = device(QStringLiteral("06"), QStringLiteral("GALPAO"), QStringLiteral("00042"), modelo);
    row.ent = {};
    row.sai = {};
    for (int n = 1; n <= MaxChannels; ++n) {
        // Every channel up to the count is described: the even ones with a
        // blank, which the registry keeps as a description of its own.
        if (n <= inputs)
            row.ent[size_t(n - 1)].desc = n % 2 ? QStringLiteral("IN%1").arg(n) : QString();
        if (n <= outputs)
            row.sai[size_t(n - 1)] = {n % 2 ? QStringLiteral("OUT%1").arg(n) : QString(), false, 0.1 * n};
    }
    // The highest channel counts for the boards: name it.
    if (inputs > 0)
        row.ent[size_t(inputs - 1)].desc = QStringLiteral("IN%1").arg(inputs);
    if (outputs > 0)
        row.sai[size_t(outputs - 1)].desc = QStringLiteral("OUT%1").arg(outputs);
    return row;
}

QString on(int k, char kind, const QString &name)
{
    const QString channel = QStringLiteral(": %1%2").arg(QLatin1Char(kind)).arg(k, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1|GALPAO%2%3 - ON")
        .arg(kind == 'E' ? QStringLiteral("Entrada") : QStringLiteral("Saida"), channel,
             name.isEmpty() ? QString() : QStringLiteral(": ") + name);
}

struct Slot {
    explicit Slot(const DeviceRow &row) : rig("TFcontrolar", {row})
    {
        rig.connectSlot(1);
        EXPECT_EQ(s().status, QStringLiteral("CONECTADO"));
        seen = rig.events(6).size();
    }
    SlotState &s() { return rig.slot(1); }
    QStringList newRows()
    {
        const QStringList all = rig.events(6);
        const QStringList fresh = all.mid(seen);
        seen = all.size();
        return fresh;
    }
    Rig rig;
    qsizetype seen = 0;
};

struct DecodeCase {
    const char *name;
    QString model;
    int described;
    int decoded; // inputs 1..decoded are watched
};

class ExpansionInputs : public ::testing::TestWithParam<DecodeCase>
{
};

// Every input bit set: only the inputs of the slot's count become active,
// light their cells and write their rows.
TEST_P(ExpansionInputs, OnlyTheInputsOfTheCountAreDecoded)
{
    const DecodeCase &c = GetParam();
    Slot slot(expansionDevice(c.described, 4, c.model));
    slot.rig.receive(1, frame(AllChannels, 0));
    QStringList expected;
    for (int k = 1; k <= MaxChannels; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(slot.s().EntON[k], k <= c.decoded);
        if (k <= c.decoded) {
            EXPECT_EQ(slot.s().cells[size_t(k - 1)].lamp, Lamp::Yellow);
            expected << on(k, 'E', slot.s().cells[size_t(k - 1)].text);
        }
    }
    EXPECT_EQ(slot.newRows(), expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, ExpansionInputs,
                         ::testing::Values(DecodeCase{"One", "ZELTO11", 1, 1}, DecodeCase{"Two", "ZELTO22", 2, 2},
                                           DecodeCase{"Four", "ZELTO44", 3, 4}, DecodeCase{"Twelve", "ZELTO44", 9, 12},
                                           DecodeCase{"Twenty", "ZELTO44", 14, 20}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// One bit at a time, over all three input bytes: the bit reaches its own
// input (and cell, and row) and no other; normally-closed inputs invert.
TEST(ExpansionChannels, EachInputBitReachesItsInputOnly)
{
    DeviceRow row = expansionDevice(20, 4);
    row.ent[14].nanf = true; // input 15 is normally closed: active while its bit is clear
    Slot slot(row);
    slot.rig.receive(1, frame(1u << 14, 0));
    EXPECT_TRUE(slot.newRows().isEmpty());
    for (int k = 1; k <= MaxChannels; ++k) {
        SCOPED_TRACE(k);
        slot.rig.receive(1, frame(k == 15 ? 0u : (1u << (k - 1)) | (1u << 14), 0));
        for (int j = 1; j <= MaxChannels; ++j) {
            EXPECT_EQ(slot.s().EntON[j], j == k) << j;
            EXPECT_EQ(slot.s().cells[size_t(j - 1)].lamp, j == k ? Lamp::Yellow : Lamp::Grey) << j;
        }
        const QStringList rows = slot.newRows();
        const QString name = slot.s().cells[size_t(k - 1)].text;
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(rows.last(), on(k, 'E', name));
        slot.rig.receive(1, frame(1u << 14, 0));
        slot.newRows();
    }
}

// Outputs of a four-input slot with twenty outputs: each bit of the three
// output bytes reaches its output, its cell (4 + k) and the output masks.
TEST(ExpansionChannels, EachOutputBitReachesItsOutputOnly)
{
    Slot slot(expansionDevice(4, 20));
    ASSERT_EQ(slot.s().layout.outputs(), 20);
    for (int k = 1; k <= MaxChannels; ++k) {
        SCOPED_TRACE(k);
        slot.rig.receive(1, frame(0, 1u << (k - 1)));
        for (int j = 1; j <= MaxChannels; ++j) {
            EXPECT_EQ(slot.s().SaiON[j], j == k) << j;
            EXPECT_EQ(slot.s().Saida[j], j == k ? '1' : '0') << j;
            EXPECT_EQ(slot.s().cells[size_t(4 + j - 1)].lamp, j == k ? Lamp::Blue : Lamp::Grey) << j;
        }
        EXPECT_EQ(slot.s().Saida_BIN, k <= 4 ? 1u << (k - 1) : 0u);
        EXPECT_EQ(slot.s().SaidaExp_BIN, k > 4 ? 1u << (k - 5) : 0u);
        const QString name = slot.s().cells[size_t(4 + k - 1)].text;
        const QStringList rows = slot.newRows();
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(rows.last(), on(k, 'S', name));
    }
}

// Twelve inputs: outputs 1 to 4 in cells 13 to 16; outputs 5 to 20 have no
// cell but are decoded and logged with the plain text, both edges.
TEST(ExpansionChannels, OutputsWithoutACellAreLoggedPlain)
{
    Slot slot(expansionDevice(12, 20));
    ASSERT_EQ(slot.s().layout.outputs(), 4);
    slot.rig.receive(1, frame(0, (1u << 0) | (1u << 6) | (1u << 19)));
    EXPECT_EQ(slot.s().cells[12].lamp, Lamp::Blue);
    EXPECT_TRUE(slot.s().SaiON[7] && slot.s().SaiON[20]);
    EXPECT_EQ(slot.newRows(), (QStringList{on(1, 'S', QStringLiteral("OUT1")), QStringLiteral("Saida|GALPAO: S07 - ON"),
                                           QStringLiteral("Saida|GALPAO: S20 - ON")}));
    slot.rig.receive(1, frame(0, 0));
    EXPECT_EQ(slot.newRows(),
              (QStringList{QStringLiteral("Saida|GALPAO: S01: OUT1 - OFF"), QStringLiteral("Saida|GALPAO: S07 - OFF"),
                           QStringLiteral("Saida|GALPAO: S20 - OFF")}));
    for (const CellState &cell : slot.s().cells)
        EXPECT_EQ(cell.lamp, Lamp::Grey);
}

// A click on each output cell of a four-input, twenty-output slot sends one
// command with the output's number and time; a pulse output sends "14", an
// output that is on "12".
TEST(ExpansionCells, EveryOutputCellSendsItsCommand)
{
    DeviceRow row = expansionDevice(4, 20);
    row.sai[6].pulso = true; // output 7
    row.sai[19].tempo = 9.9; // output 20
    Slot slot(row);
    slot.rig.receive(1, frame(0, 1u << 11)); // output 12 is on
    FakeTcpClient &client = slot.rig.client(1);
    for (int k = 1; k <= MaxChannels; ++k) {
        SCOPED_TRACE(k);
        client.clearWritten();
        slot.rig.dashboard().ListEqClick(1, 4 + k);
        const QByteArray funcao = k == 7 ? "14" : k == 12 ? "12" : "11";
        const QByteArray number = QByteArray::number(k).rightJustified(2, '0');
        const QByteArray tenths = QByteArray::number(k == 20 ? 99 : k).rightJustified(3, '0');
        EXPECT_EQ(client.written(), QList<QByteArray>{QByteArray("<MTZELTO044") + funcao + number + tenths
                                                      + QByteArray(2, '\0') + "00042>"});
        EXPECT_EQ(slot.rig.model().Atualiza_grid(), 0);
    }
    // The next poll answer carries the last command's fields.
    slot.rig.receive(1, frame(0, 0));
    client.clearWritten();
    slot.rig.receive(1, frame(0, 0));
    EXPECT_EQ(client.written(), QList<QByteArray>{pollFrame("00042", "944", "11", "20", "099")});
}

// An expansion input is muted and restored from its cell like the others;
// the click sends nothing.
TEST(ExpansionCells, ExpansionInputMuteAndUnmute)
{
    DeviceRow row = expansionDevice(20, 4);
    row.ent[16].som = true; // input 17 beeps
    row.ent[16].pu = true;  // and pops up
    Slot slot(row);
    slot.rig.client(1).clearWritten();
    slot.rig.dashboard().ListEqClick(1, 17);
    EXPECT_TRUE(slot.rig.client(1).written().isEmpty());
    EXPECT_TRUE(slot.s().cells[16].muted);
    EXPECT_FALSE(slot.s().som[17] || slot.s().pu[17]);
    slot.rig.receive(1, frame(1u << 16, 0));
    EXPECT_EQ(slot.rig.dialogs.alarms.count(), 0);
    EXPECT_FALSE(slot.rig.engine().Timer_som(1, 17).enabled());
    slot.rig.dashboard().ListEqClick(1, 17);
    EXPECT_FALSE(slot.s().cells[16].muted);
    EXPECT_TRUE(slot.s().som[17] && slot.s().pu[17]);
}

} // namespace
