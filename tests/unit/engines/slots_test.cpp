// Every slot of every dashboard, with and without expansion boards: its own
// cells, its device's event table, its own client, and its polling timer's
// first interval.
#include "rig.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace zelto;
using namespace zelto::test;

namespace {

// One slot under test within a dashboard of size slots; expansion says whether its devices are
// given an input beyond the fourth.
struct SlotCase {
    const char *dashboard;
    int size;
    int slot;
    bool expansion;
};

// The polling timers' first interval, per engine and slot.
int firstPollInterval(const char *dashboard, int slot)
{
    // Held as a std::string so that == compares the text and not the pointers.
    const std::string d = dashboard;
    if (d == "TFcont_05")
        return 500;
    // Slots 7, 8 and 9 differ from their neighbours here: slot 6 starts at 500, slot 7 at 300,
    // slot 10 at 500 again.
    if (d == "TFcont_10")
        return slot >= 7 && slot <= 9 ? 300 : 500;
    if (d == "TFcont_15")
        return 300;
    if (d == "TFcontrolar")
        return 500;
    if (d == "TFcontrolar2" || d == "TFcontrolar_15")
        return 300;
    return slot == 20 ? 500 : 300; // TFcont_20, TFcontrolar_20
}

// Device number of slot n: never the slot number.
int deviceOf(int slot)
{
    // Shifts by seven and wraps within 1 to 20, so no two slots share a device: slot 1 gets 8,
    // slot 13 gets 20, slot 14 gets 1.
    return (slot + 6) % 20 + 1;
}

QByteArray idOf(int slot)
{
    // Distinct and five digits long for every slot, as the frame's ID field needs: slot 1 gives
    // 10037, slot 20 gives 10740.
    return QByteArray::number(10000 + slot * 37);
}

QString nick(int slot)
{
    return QStringLiteral("EQ%1").arg(slot);
}

class EverySlot : public ::testing::TestWithParam<SlotCase>
{
protected:
    static QList<DeviceRow> rows(int count, bool expansion)
    {
        QList<DeviceRow> result;
        for (int n = 1; n <= count; ++n) {
            DeviceRow row = device(QStringLiteral("%1").arg(deviceOf(n), 2, 10, QLatin1Char('0')), nick(n),
                                   QString::fromLatin1(idOf(n)));
            // No beep and no popup: a popup would hold back the input's ON row until it is closed,
            // and the expected rows below would not match.
            row.ent[0] = {QStringLiteral("PORTA %1").arg(n), false, false, false};
            row.sai[0].desc = QStringLiteral("SIRENE %1").arg(n);
            if (expansion) // twenty inputs, by the highest described one
                row.ent[12] = {QStringLiteral("SENSOR %1").arg(n), false, false, false};
            row.Conectar_aut = true;
            // Padded to two digits so that text order equals slot order; unpadded, "10" would sort
            // before "2".
            row.Ordem = QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
            result << row;
        }
        return result;
    }
};

TEST_P(EverySlot, FrameReachesOnlyItsSlotAndItsDevice)
{
    const SlotCase &c = GetParam();
    const int n = c.slot;
    // The registry holds the devices in another order than their display
    // positions; the build takes them by position.
    Rig rig(c.dashboard, {});
    DeviceTable registry(rig.database());
    const QList<DeviceRow> devices = rows(c.size, c.expansion);
    // Saved last slot first, so a build that followed the order of saving would put the wrong
    // nickname in the slot and stop at the assertion below.
    for (auto it = devices.crbegin(); it != devices.crend(); ++it)
        registry.save(*it);
    rig.rebuild(registry.rows(DeviceTable::Ordering::Ordem));
    ASSERT_EQ(rig.slot(n).nickname, nick(n));

    // Timers as built.
    EXPECT_EQ(rig.engine().TimerLeitura(n).interval(), firstPollInterval(c.dashboard, n));
    // Slot 3 of the 15-slot dashboards waits 1000 ms before its automatic connection, the others
    // 2000 ms.
    EXPECT_EQ(rig.dashboard().TimerConectar(n).interval(),
              rig.dashboard().config().slotTotal == 15 && n == 3 ? 1000 : 2000);
    EXPECT_TRUE(rig.dashboard().TimerConectar(n).enabled());

    // The connection timers are run by hand for all slots; the one settle() after the loop
    // delivers all the queued outcomes.
    for (int m = 1; m <= c.size; ++m)
        rig.dashboard().TimerConectarTimer(m);
    Rig::settle();
    for (int m = 1; m <= c.size; ++m)
        ASSERT_EQ(rig.slot(m).status, QStringLiteral("CONECTADO")) << m;
    EXPECT_TRUE(rig.engine().TimerLeitura(n).enabled());
    // Connecting starts the polling timer but must leave its first interval alone.
    EXPECT_EQ(rig.engine().TimerLeitura(n).interval(), firstPollInterval(c.dashboard, n));

    // Inputs and outputs of every byte: on board, first and second
    // expansion byte (a plain slot decodes channels 1 to 4 only).
    const quint32 inputs = 1u | 1u << 4 | 1u << 12 | 1u << 19;
    // Bit k - 1 stands for channel k, so these are outputs 1, 2, 7 and 20, and the inputs above
    // are 1, 5, 13 and 20.
    const quint32 outputs = 0b0011u | 1u << 6 | 1u << 19;
    rig.receive(n, frame(0, 0, idOf(n))); // opens the gate
    // Fed without a tick, so that the loop below ticks every slot once with only this client
    // holding a frame; any effect in another slot is then a mix-up.
    rig.client(n).feed(frame(inputs, outputs, idOf(n)));
    for (int m = 1; m <= c.size; ++m)
        rig.tick(m);

    // Cells of input 1 and of outputs 1 and 2; with expansion boards inputs
    // 5, 13 and 20 too (twenty inputs, outputs after them).
    const QList<int> lit = c.expansion ? QList<int>{1, 5, 13, 20} : QList<int>{1};
    // Output cells follow the input cells: four inputs put output 1 in cell 5, twenty put it in
    // cell 21.
    const int firstOutputCell = c.expansion ? 21 : 5;
    for (int m = 1; m <= c.size; ++m) {
        SCOPED_TRACE(m);
        const SlotState &s = rig.slot(m);
        const bool mine = m == n;
        for (int cell = 1; cell <= static_cast<int>(s.cells.size()); ++cell) {
            // Only the first two output cells may be lit. Outputs 7 and 20 are expected as event
            // rows, and any further cell must stay grey.
            const bool on = mine && (lit.contains(cell) || cell == firstOutputCell || cell == firstOutputCell + 1);
            const Lamp lamp = !on ? Lamp::Grey : cell >= firstOutputCell ? Lamp::Blue : Lamp::Yellow;
            EXPECT_EQ(s.cells[size_t(cell - 1)].lamp, lamp) << "cell " << cell;
        }
        // Just one poll is expected, because the first frame found the gate closed and only opened
        // it; the second was answered.
        EXPECT_EQ(rig.client(m).written(), mine ? QList<QByteArray>{pollFrame(idOf(n))} : QList<QByteArray>{});
        QStringList expected{QStringLiteral("Conexao|Conectado a ") + nick(m)};
        if (mine) {
            // Both %1 marks are filled by the single arg() call. Rows are compared in order:
            // inputs before outputs, each by rising channel.
            expected << QStringLiteral("Entrada|EQ%1: E01: PORTA %1 - ON").arg(n);
            if (c.expansion)
                expected << QStringLiteral("Entrada|EQ%1: E05 - ON").arg(n)
                         << QStringLiteral("Entrada|EQ%1: E13: SENSOR %1 - ON").arg(n)
                         << QStringLiteral("Entrada|EQ%1: E20 - ON").arg(n);
            expected << QStringLiteral("Saida|EQ%1: S01: SIRENE %1 - ON").arg(n)
                     << QStringLiteral("Saida|EQ%1: S02 - ON").arg(n);
            if (c.expansion)
                expected << QStringLiteral("Saida|EQ%1: S07 - ON").arg(n)
                         << QStringLiteral("Saida|EQ%1: S20 - ON").arg(n);
        }
        EXPECT_EQ(rig.events(deviceOf(m)), expected);
    }
    EXPECT_EQ(rig.rows(deviceOf(n)).last().NumSerie, QString::fromLatin1(idOf(n)));

    // Only output 2 changes against the previous frame, so its OFF row must be the last one
    // written.
    rig.receive(n, frame(inputs, outputs & ~0b0010u, idOf(n)));
    EXPECT_EQ(rig.events(deviceOf(n)).last(), QStringLiteral("Saida|EQ%1: S02 - OFF").arg(n));
    // Slots that began at 300 ms have moved to 500 ms by now.
    EXPECT_EQ(rig.engine().TimerLeitura(n).interval(), 500);
}

std::vector<SlotCase> everySlot()
{
    // Two families of 5 + 10 + 15 + 20 slots make 100 cases. The names are string literals, so the
    // pointers kept in the cases stay valid.
    std::vector<SlotCase> cases;
    for (const auto &[name, size, expansion] :
         {std::tuple{"TFcont_05", 5, false}, std::tuple{"TFcont_10", 10, false}, std::tuple{"TFcont_15", 15, false},
          std::tuple{"TFcont_20", 20, false}, std::tuple{"TFcontrolar", 5, true}, std::tuple{"TFcontrolar2", 10, true},
          std::tuple{"TFcontrolar_15", 15, true}, std::tuple{"TFcontrolar_20", 20, true}})
        for (int n = 1; n <= size; ++n)
            cases.push_back({name, size, n, expansion});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Dashboards, EverySlot, ::testing::ValuesIn(everySlot()), [](const auto &testCase) {
    // Test names must be unique and hold only letters, digits and underscores, as in
    // TFcont_10_slot7.
    return std::string(testCase.param.dashboard) + "_slot" + std::to_string(testCase.param.slot);
});

} // namespace
