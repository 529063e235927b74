// Building a plain dashboard from registry rows: which device goes to which
// slot, what a slot holds afterwards, bad rows and cell layouts.
#include "rig.h"

#include "engines/engineconfig.h"
#include "panels/dashboardconfig.h"
#include "panels/slotbuild.h"

#include <gtest/gtest.h>

using namespace zelto;
using namespace zelto::test;

namespace {

// Zero-padded to two digits, 3 as "03" and 12 as "12", so that device numbers compare as the text
// the registry holds them in.
QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// Rows as the registry gives them, in display order.
QList<DeviceRow> registryRows(Database &db, const QList<DeviceRow> &rows)
{
    // The rows take a round trip through the database, so the order that comes back is the table's
    // sort by Ordem and not the order in which the caller listed them.
    DeviceTable table(db);
    for (const DeviceRow &row : rows)
        table.save(row);
    return table.rows(DeviceTable::Ordering::Ordem);
}

// EQ1, EQ2 and EQ3 are saved with Ordem 09, 02 and 05. Sorted, that is EQ2, EQ3, EQ1, so slots 1
// to 3 must hold the devices numbered 02, 03 and 01. Neither the order of saving nor the device
// number gives this sequence, so a build that followed either one would fail.
TEST(Build, SlotsFollowDisplayOrderAndUnfilledSlotsStayInert)
{
    QList<DeviceRow> saved;
    const char *ordem[] = {"09", "02", "05"};
    for (int i = 0; i < 3; ++i) {
        // The ids 11, 12 and 13 are given without padding; the slots below must hold them as five
        // digits, "00011" to "00013".
        DeviceRow row = device(two(i + 1), QStringLiteral("EQ%1").arg(i + 1), QStringLiteral("%1").arg(i + 11));
        row.Ordem = QString::fromLatin1(ordem[i]);
        row.Conectar_aut = true;
        saved << row;
    }
    // This row is EQ1, the last by Ordem, which is why the port check below expects 65535 in slot
    // 3 and 5001 in the other two.
    saved[0].Porta = QStringLiteral("65535"); // the highest port there is
    // An earlier build of this size addressed every client of the engine.
    QList<DeviceRow> five;
    // Five devices fill every slot first, with numbers 11 to 15 that the three saved rows do not
    // use. The rebuild with three rows then has to clear slots 4 and 5, not merely leave them
    // unset.
    for (int n = 1; n <= 5; ++n)
        five << device(two(n + 10), QStringLiteral("OLD%1").arg(n));
    Rig rig("TFcont_05", five);
    rig.rebuild(registryRows(rig.database(), saved));

    const QStringList nicknames{QStringLiteral("EQ2"), QStringLiteral("EQ3"), QStringLiteral("EQ1")};
    const QStringList numbers{QStringLiteral("02"), QStringLiteral("03"), QStringLiteral("01")};
    const QList<QByteArray> ids{"00012", "00013", "00011"};
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const SlotState &s = rig.slot(n);
        EXPECT_TRUE(s.usable);
        EXPECT_EQ(s.nickname, nicknames[n - 1]);
        EXPECT_EQ(s.EqNum, numbers[n - 1]);
        EXPECT_EQ(s.command.numSerie, ids[n - 1]);
        EXPECT_EQ(s.status, QStringLiteral("DESCONECTADO"));
        EXPECT_TRUE(s.headerEnabled);
        EXPECT_TRUE(s.printVisible);
        EXPECT_FALSE(s.listEnabled);
        EXPECT_EQ(s.command.modeloTx, QByteArray("044"));
        EXPECT_EQ(s.command.funcao, QByteArray("10"));
        EXPECT_EQ(s.command.tempoOn, QByteArray("001"));
        // Both bytes are compared: a filled slot starts with the character '0' followed by a NUL.
        // A slot whose model is unknown holds two NULs instead, as CellsByInputCount expects.
        EXPECT_EQ(s.command.numSaida, (std::array<char, 2>{'0', '\0'}));
        EXPECT_EQ(s.command.valorExp1, 0);
        EXPECT_EQ(s.command.valorExp2, 0);
        // Channel arrays in a slot are indexed by channel number, from 1 to MaxChannels, while the
        // ent and sai arrays of a row start at 0.
        for (int k = 1; k <= MaxChannels; ++k)
            EXPECT_EQ(s.Saida[k], '0');
        EXPECT_EQ(rig.engine().IdTCPClient(n).host(), DeviceHost);
        EXPECT_EQ(rig.engine().IdTCPClient(n).port(), n == 3 ? 65535 : 5001);
        EXPECT_EQ(rig.engine().IdTCPClient(n).connectTimeout(), 3000);
        // The timer runs because Conectar_aut was set on these rows; the bad-row test shows that
        // the setting alone is not enough.
        EXPECT_TRUE(rig.dashboard().TimerConectar(n).enabled());
    }
    for (int n = 4; n <= 5; ++n) {
        SCOPED_TRACE(n);
        const SlotState &s = rig.slot(n);
        EXPECT_FALSE(s.filled);
        EXPECT_FALSE(s.usable);
        EXPECT_FALSE(s.headerEnabled);
        EXPECT_FALSE(s.printVisible);
        EXPECT_TRUE(s.nickname.isEmpty());
        EXPECT_TRUE(s.status.isEmpty());
        EXPECT_TRUE(s.command.modeloTx.isEmpty());
        EXPECT_FALSE(rig.dashboard().TimerConectar(n).enabled());
        // No trace of the device an earlier build put here.
        EXPECT_TRUE(rig.engine().IdTCPClient(n).host().isEmpty());
        EXPECT_EQ(rig.engine().IdTCPClient(n).port(), 0);
        // A click on a slot without a device must be harmless: no attempt is counted on its
        // client, and the check after the loop wants no message shown either.
        rig.dashboard().BitEqNClick(n);
        Rig::settle();
        EXPECT_EQ(rig.client(n).connectAttempts(), 0);
    }
    EXPECT_EQ(rig.model().Atualiza_grid(), 0);
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());
}

// Every dashboard names an engine of its own size and mode, and the choice
// by device count finds a dashboard for every count from 1 to 20 in both
// modes: a name that does not match would leave the dashboard area empty.
TEST(Build, EveryDashboardHasItsEngineAndEveryCountADashboard)
{
    for (const DashboardConfig &d : DashboardConfigs) {
        SCOPED_TRACE(d.name);
        // The lookup gives an optional, so the ASSERT has to come before the fields are read: with
        // an engine name that is not found there is nothing to dereference.
        const auto e = engineConfig(d.engine);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->slotTotal, d.slotTotal);
        EXPECT_EQ(e->expansion, d.expansion);
        // 24 cells hold the largest mix of channels an expansion slot shows, 4 inputs with 20
        // outputs or 20 with 4. A plain slot needs 8, for 4 and 4.
        EXPECT_EQ(d.cellsPerSlot, d.expansion ? 24 : 8);
        EXPECT_EQ(dashboardConfig(d.name)->slotTotal, d.slotTotal);
    }
    for (const char *mode : {"N", "S"})
        for (int devices = 1; devices <= 20; ++devices) {
            const auto d = chooseDashboard(QString::fromLatin1(mode), devices);
            ASSERT_TRUE(d.has_value()) << mode << devices;
            // The count rounded up to the next multiple of five, by integer division: 1 gives 5 /
            // 5 * 5 = 5, 5 gives 9 / 5 * 5 = 5, 6 gives 10 / 5 * 5 = 10 and 20 gives 24 / 5 * 5 =
            // 20.
            EXPECT_EQ(d->slotTotal, (devices + 4) / 5 * 5);
            EXPECT_EQ(d->expansion, *mode == 'S');
        }
    // Just outside the range on both sides: no device at all, and one more than the largest
    // dashboard takes. Neither gives a dashboard.
    EXPECT_FALSE(chooseDashboard(QStringLiteral("S"), 0));
    EXPECT_FALSE(chooseDashboard(QStringLiteral("N"), 21));
}

// The opener is handed the device's own number, not the slot's: slot 1 holds device "07", so the
// list must contain 7. The click on slot 2, which is empty, must add nothing to it.
TEST(Build, PrintButtonOpensTheDeviceLog)
{
    Rig rig("TFcont_05", {device(QStringLiteral("07"), QStringLiteral("CASA"))});
    QList<int> opened;
    rig.dashboard().setLogOpener([&opened](int k) { opened << k; });
    rig.dashboard().BitEqN_impClick(1); // never connected: still opens
    rig.dashboard().BitEqN_impClick(2); // no device
    EXPECT_EQ(opened, QList<int>{7});
}

// Seven rows meet five slots. The first five keep their places, and the last two neither add slots
// nor displace a device.
TEST(Build, RowsBeyondTheLastSlotAreIgnored)
{
    QList<DeviceRow> rows;
    for (int n = 1; n <= 7; ++n)
        rows << device(two(n), QStringLiteral("EQ%1").arg(n));
    Rig rig("TFcont_05", rows);
    ASSERT_EQ(rig.model().slotCount(), 5);
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(rig.slot(n).nickname, QStringLiteral("EQ%1").arg(n));
}

// One faulty row and the status its slot must show. The name becomes part of the test's name, so
// it has to be unique and made only of letters, digits and underscores, as GoogleTest demands.
struct BadRow {
    const char *name;
    QString id, port, model;
    QString status;
};

class BuildBadRow : public ::testing::TestWithParam<BadRow>
{
};

// The bad row stands between two good ones, so a build that stopped at it, or that shifted the
// rows after it, would show in slot 3.
TEST_P(BuildBadRow, OnlyItsSlotIsUnusable)
{
    const BadRow &bad = GetParam();
    QList<DeviceRow> rows{device(QStringLiteral("01"), QStringLiteral("EQ1"), QStringLiteral("00001")),
                          device(QStringLiteral("02"), QStringLiteral("RUIM"), bad.id, bad.model),
                          device(QStringLiteral("03"), QStringLiteral("EQ3"), QStringLiteral("00003"))};
    rows[1].Porta = bad.port;
    // Automatic connection is asked for on purpose: the timer found disabled below is then due to
    // the bad value and not to the setting.
    rows[1].Conectar_aut = true;
    Rig rig("TFcont_05", rows);

    const SlotState &s = rig.slot(2);
    EXPECT_FALSE(s.usable);
    EXPECT_EQ(s.nickname, QStringLiteral("RUIM"));
    EXPECT_EQ(s.status, bad.status);
    EXPECT_FALSE(rig.dashboard().TimerConectar(2).enabled());
    // The nickname is shown, yet the client gets neither host nor port, even where only the id or
    // the model is wrong and the address itself would do.
    EXPECT_TRUE(rig.engine().IdTCPClient(2).host().isEmpty());
    EXPECT_EQ(rig.engine().IdTCPClient(2).port(), 0);
    // Both ways into a connection are tried, the user's click and the timer's tick. The tick is
    // called directly because the disabled timer would not deliver it. Neither may reach the
    // client or replace the status that tells what is wrong with the row.
    rig.dashboard().BitEqNClick(2);
    rig.dashboard().TimerConectarTimer(2);
    Rig::settle();
    EXPECT_EQ(rig.client(2).connectAttempts(), 0);
    EXPECT_EQ(rig.slot(2).status, bad.status);
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());

    // The neighbours must do more than look usable: each one is really connected, which shows that
    // its client was set up despite the bad row.
    for (int n : {1, 3}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(rig.slot(n).usable);
        rig.connectSlot(n);
        EXPECT_EQ(rig.slot(n).status, QStringLiteral("CONECTADO"));
    }
}

// The limits are approached closely where there is one: port 65536 is refused here while 65535 is
// accepted in the first test, and an id of six digits is one too long. The lower-case model is
// refused because the model's name is matched with its case.
INSTANTIATE_TEST_SUITE_P(
    Rows, BuildBadRow,
    ::testing::Values(BadRow{"IdWithLetter", "12a", "5001", "ZELTO44", QStringLiteral("ID inválido")},
                      BadRow{"IdTooLong", "123456", "5001", "ZELTO44", QStringLiteral("ID inválido")},
                      BadRow{"IdNegative", "-7", "5001", "ZELTO44", QStringLiteral("ID inválido")},
                      BadRow{"PortTooBig", "00002", "70000", "ZELTO44", QStringLiteral("Porta inválida")},
                      BadRow{"PortOneAboveTheHighest", "00002", "65536", "ZELTO44", QStringLiteral("Porta inválida")},
                      BadRow{"PortZero", "00002", "0", "ZELTO44", QStringLiteral("Porta inválida")},
                      BadRow{"PortEmpty", "00002", "", "ZELTO44", QStringLiteral("Porta inválida")},
                      BadRow{"UnknownModel", "00002", "5001", "ZELTO99", QStringLiteral("Modelo inválido")},
                      BadRow{"ModelInLowerCase", "00002", "5001", "zelto44", QStringLiteral("Modelo inválido")}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// Short ids are padded with zeros on the left, and one that has its five digits already stays as
// it is. Zero is a valid id, and a space before the digits is tolerated, unlike the letter or the
// sign among the bad rows.
TEST(Build, IdsAreWrittenWithFiveDigits)
{
    const QList<std::pair<QString, QByteArray>> cases{{QStringLiteral("42"), "00042"},
                                                      {QStringLiteral("00042"), "00042"},
                                                      {QStringLiteral("0"), "00000"},
                                                      {QStringLiteral("99999"), "99999"},
                                                      {QStringLiteral(" 7"), "00007"}};
    for (const auto &[text, id] : cases) {
        Rig rig("TFcont_05", {device(QStringLiteral("01"), QStringLiteral("EQ"), text)});
        EXPECT_EQ(rig.slot(1).command.numSerie, id) << text.toStdString();
        EXPECT_TRUE(rig.slot(1).usable) << text.toStdString();
    }
}

// Times in seconds become three digits of tenths: 1.5 gives "015". The last two cases fix the
// rounding. 0.25 is exact in binary and goes up to "003", while the double nearest to 0.15 lies
// slightly below it and goes down to "001". Multiplying by ten first would turn 0.15 into 1.5 and
// round it to "002", so a change in the order of these steps fails here.
TEST(Build, OutputTimesInTenths)
{
    const QList<std::pair<double, QByteArray>> cases{{0.1, "001"}, {1.5, "015"},  {2.5, "025"}, {9.9, "099"},
                                                     {0.0, "000"}, {0.15, "001"}, {0.25, "003"}};
    QList<DeviceRow> rows;
    for (qsizetype i = 0; i < cases.size(); ++i) {
        DeviceRow row = device(two(int(i) + 1), QStringLiteral("EQ%1").arg(i));
        // sai counts from 0 and Tempo_ON_saida from 1, so sai[3] is output 4, the one read back
        // below.
        row.sai[3].tempo = cases[i].first;
        rows << row;
    }
    // One slot per case: seven cases do not fit a dashboard of five slots.
    Rig rig("TFcont_10", rows);
    for (qsizetype i = 0; i < cases.size(); ++i)
        EXPECT_EQ(rig.slot(int(i) + 1).Tempo_ON_saida[4], cases[i].second) << cases[i].first;
}

// A row with its first `described` channels described, and what a plain slot must make of it. The
// texts list the inputs first and then as many outputs, so half their number is the count of
// channels shown on each side.
struct Layout {
    const char *name;
    QString model;
    int described; // inputs and outputs with a description
    int vnument;
    QStringList cellTexts; // texts of the visible cells, in order
};

class BuildLayout : public ::testing::TestWithParam<Layout>
{
};

TEST_P(BuildLayout, CellsByInputCount)
{
    const Layout &l = GetParam();
    DeviceRow row = device(QStringLiteral("01"), QStringLiteral("EQ"), QStringLiteral("00001"), l.model);
    // Whatever device() describes is wiped first, so that only the channels set in the loop carry
    // a text or a flag.
    row.ent = {};
    row.sai = {};
    for (int n = 1; n <= l.described; ++n) {
        // Flags differ between channels 1 and 2, so that a flag read from the wrong channel is
        // noticed. Input 1 gets the two marks checked below, while som is set on input 2 alone.
        row.ent[size_t(n - 1)] = {QStringLiteral("E%1").arg(n), n == 1, n == 2, n == 1};
        row.sai[size_t(n - 1)] = {QStringLiteral("S%1").arg(n), n == 1, 0.1 * n};
    }
    Rig rig("TFcont_05", {row});
    const SlotState &s = rig.slot(1);
    EXPECT_EQ(s.vnument, l.vnument);
    ASSERT_EQ(s.cells.size(), 8u);
    QStringList shown;
    // Visibility and text are separate: a visible cell without a description adds an empty text to
    // the list, and a hidden one adds nothing.
    for (const CellState &cell : s.cells)
        if (cell.visible)
            shown << cell.text;
    EXPECT_EQ(shown, l.cellTexts);
    for (const CellState &cell : s.cells)
        EXPECT_EQ(cell.lamp, Lamp::Grey);

    // The number of shown inputs, which is also the index of the first output's cell. With ZELTO22
    // there are four texts, so c is 2 and cells[2] belongs to S1.
    const int c = l.cellTexts.size() / 2;
    if (c > 0) {
        EXPECT_TRUE(s.cells[0].checkmark);         // input 1 is normally closed
        EXPECT_TRUE(s.cells[size_t(c)].checkmark); // output 1 is a pulse output
        EXPECT_TRUE(s.NaNF[1]);
        EXPECT_TRUE(s.pu[1]);
        EXPECT_TRUE(s.Pulso[1]);
        EXPECT_EQ(s.Tempo_ON_saida[1], QByteArray("001"));
        EXPECT_EQ(s.command.numSaida, (std::array<char, 2>{'0', '\0'}));
    } else {
        // An unknown model shows no cell, so no channel may keep a flag or a time from the row,
        // although vnument still counts the three described inputs.
        for (int k = 1; k <= MaxChannels; ++k) {
            EXPECT_FALSE(s.som[k] || s.NaNF[k] || s.pu[k] || s.Pulso[k]);
            EXPECT_TRUE(s.Tempo_ON_saida[k].isEmpty());
        }
        EXPECT_EQ(s.command.numSaida, (std::array<char, 2>{'\0', '\0'}));
    }
    // Channels described in the row but not shown must leave no flag behind. In Zelto11 input 2
    // has som set in the row, but c is 1, so som[2] has to stay false.
    for (int k = c + 1; k <= MaxChannels; ++k)
        EXPECT_FALSE(s.NaNF[k] || s.pu[k] || s.som[k] || s.Pulso[k]) << k;
}

// The model decides how many cells show, not the descriptions: ZELTO22 with five described
// channels shows two of each, and ZELTO44 with one described shows all four, three of them blank.
INSTANTIATE_TEST_SUITE_P(
    Models, BuildLayout,
    ::testing::Values(Layout{"Zelto11", "ZELTO11", 4, 1, {"E1", "S1"}},
                      Layout{"Zelto22", "ZELTO22", 5, 2, {"E1", "E2", "S1", "S2"}},
                      Layout{"Zelto44", "ZELTO44", 1, 4, {"E1", "", "", "", "S1", "", "", ""}},
                      Layout{"Zelto44Full", "ZELTO44", 4, 4, {"E1", "E2", "E3", "E4", "S1", "S2", "S3", "S4"}},
                      Layout{"UnknownModelThreeInputs", "ZELTO99", 3, 3, {}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

} // namespace

// ---- slots with expansion boards -------------------------------------------------

namespace {

// A device whose inputs and outputs in `inputs` / `outputs` are described
// ("E7", "S12"), with flags that differ from channel to channel.
DeviceRow describedDevice(const QString &modelo, const QList<int> &inputs, const QList<int> &outputs)
{
    DeviceRow row = device(QStringLiteral("04"), QStringLiteral("EQ"), QStringLiteral("00001"), modelo);
    row.ent = {};
    row.sai = {};
    for (int n = 1; n <= MaxChannels; ++n) {
        const auto i = static_cast<size_t>(n - 1);
        // Flags follow the channel number with periods of 2, 3 and 4, and undescribed channels get
        // them as well. A flag taken from a neighbouring channel, or copied for a channel that is
        // not shown, therefore tends to give a wrong value.
        row.ent[i] = {inputs.contains(n) ? QStringLiteral("E%1").arg(n) : QString(), n % 2 == 1, n % 3 == 0,
                      n % 4 == 0};
        row.sai[i] = {outputs.contains(n) ? QStringLiteral("S%1").arg(n) : QString(), n % 2 == 0, 0.1 * n};
    }
    return row;
}

// Channels 1 to `last` without a gap: upTo(4) is 1, 2, 3, 4.
QList<int> upTo(int last)
{
    QList<int> channels;
    for (int n = 1; n <= last; ++n)
        channels << n;
    return channels;
}

// The described channels of a device and the counts they must lead to, inputs before outputs. The
// same device may count differently with `expansion` on and off.
struct CountCase {
    const char *name;
    QString model;
    QList<int> inputs, outputs; // described channels
    bool expansion;
    ChannelCounts counts;
};

class Counts : public ::testing::TestWithParam<CountCase>
{
};

TEST_P(Counts, FromTheModelAndTheDescribedChannels)
{
    const CountCase &c = GetParam();
    // The counting is checked directly, without a dashboard, so a failure here points at the rule
    // itself and not at the building of a slot.
    EXPECT_EQ(channelCounts(describedDevice(c.model, c.inputs, c.outputs), c.expansion), c.counts);
}

// With expansion, the outputs of a ZELTO44 grow in steps of four: 5 described give 8, 16 give 16
// and 17 give 20. Its inputs grow from 4 in steps of eight: 5 give 12 and 13 give 20. Inputs win
// over outputs: once a fifth input is described the outputs fall back to 4, even with 20
// described. ZELTO11 and ZELTO22 keep their fixed counts whatever is described.
INSTANTIATE_TEST_SUITE_P(
    Build, Counts,
    ::testing::Values(CountCase{"Zelto11", "ZELTO11", upTo(20), upTo(20), true, {1, 1}},
                      CountCase{"Zelto22", "ZELTO22", upTo(20), upTo(20), true, {2, 2}},
                      CountCase{"Zelto44Bare", "ZELTO44", {}, {}, true, {4, 4}},
                      CountCase{"Zelto44FiveOutputs", "ZELTO44", upTo(4), upTo(5), true, {4, 8}},
                      CountCase{"Zelto44SixteenOutputs", "ZELTO44", upTo(4), upTo(16), true, {4, 16}},
                      CountCase{"Zelto44SeventeenOutputs", "ZELTO44", upTo(4), upTo(17), true, {4, 20}},
                      CountCase{"Zelto44FiveInputs", "ZELTO44", upTo(5), upTo(20), true, {12, 4}},
                      CountCase{"Zelto44TwelveInputs", "ZELTO44", upTo(12), {}, true, {12, 4}},
                      CountCase{"Zelto44ThirteenInputs", "ZELTO44", upTo(13), {}, true, {20, 4}},
                      // Gaps in the descriptions: the highest described channel counts.
                      CountCase{"Zelto44Inputs1And2And10", "ZELTO44", {1, 2, 10}, {}, true, {12, 4}},
                      CountCase{"Zelto44Inputs1And17", "ZELTO44", {1, 17}, {}, true, {20, 4}},
                      CountCase{"Zelto44Outputs1To4And20", "ZELTO44", upTo(4), {1, 2, 3, 4, 20}, true, {4, 20}},
                      // Without expansion boards a "ZELTO44" has four of each.
                      CountCase{"Zelto44Plain", "ZELTO44", {1, 2, 10}, upTo(20), false, {4, 4}},
                      // Another model keeps the numbers of described channels.
                      CountCase{"UnknownModel", "zelto44", {1, 2, 10}, {3}, true, {3, 1}},
                      CountCase{"NoModel", "", {}, upTo(7), false, {0, 7}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

struct ExpansionCase {
    const char *name;
    QString model;
    QList<int> inputs, outputs;
    // How many cells each side must take; their sum is at most 24, and the remaining cells stay
    // hidden.
    int shownInputs, shownOutputs;
};

class ExpansionLayout : public ::testing::TestWithParam<ExpansionCase>
{
};

// Inputs in the first cells, outputs after them, each cell with its channel's
// description and mark; flags written for the shown channels only.
TEST_P(ExpansionLayout, CellsAndFlagsOfTheShownChannels)
{
    const ExpansionCase &c = GetParam();
    // The row is kept, since the expected texts, marks and times below are read from it.
    const DeviceRow row = describedDevice(c.model, c.inputs, c.outputs);
    Rig rig("TFcontrolar", {row});
    const SlotState &s = rig.slot(1);
    ASSERT_EQ(s.cells.size(), 24u);
    EXPECT_TRUE(s.usable);

    for (int m = 1; m <= 24; ++m) {
        SCOPED_TRACE(m);
        const CellState &cell = s.cells[size_t(m - 1)];
        EXPECT_EQ(cell.lamp, Lamp::Grey);
        if (m <= c.shownInputs) {
            const InputConfig &in = row.ent[size_t(m - 1)];
            EXPECT_TRUE(cell.visible);
            EXPECT_EQ(cell.text, in.desc);
            EXPECT_EQ(cell.checkmark, in.nanf);
        } else if (m <= c.shownInputs + c.shownOutputs) {
            // The outputs start right after the shown inputs. With 4 inputs and 8 outputs, cell 5
            // is output 1 at sai[0], cell 12 is output 8 at sai[7], and cells 13 to 24 are hidden.
            const OutputConfig &out = row.sai[size_t(m - c.shownInputs - 1)];
            EXPECT_TRUE(cell.visible);
            EXPECT_EQ(cell.text, out.desc);
            EXPECT_EQ(cell.checkmark, out.pulso);
        } else {
            EXPECT_FALSE(cell.visible);
            EXPECT_TRUE(cell.text.isEmpty());
            EXPECT_FALSE(cell.checkmark);
        }
    }
    // The second pass goes by channel, not by cell: the same k is input k and output k, each with
    // its own limit. With 12 inputs and 4 outputs, channel 7 keeps its input flags but has no
    // pulse flag and no time.
    for (int k = 1; k <= MaxChannels; ++k) {
        SCOPED_TRACE(k);
        const InputConfig &in = row.ent[size_t(k - 1)];
        const bool inputShown = k <= c.shownInputs;
        EXPECT_EQ(s.som[k], inputShown && in.som);
        EXPECT_EQ(s.NaNF[k], inputShown && in.nanf);
        EXPECT_EQ(s.pu[k], inputShown && in.pu);
        const OutputConfig &out = row.sai[size_t(k - 1)];
        const bool outputShown = k <= c.shownOutputs;
        EXPECT_EQ(s.Pulso[k], outputShown && out.pulso);
        // The expected time comes from tenths() itself, so only the right channel is checked here;
        // the rounding is pinned down by OutputTimesInTenths.
        EXPECT_EQ(s.Tempo_ON_saida[k], outputShown ? tenths(out.tempo) : QByteArray());
        EXPECT_EQ(s.Saida[k], '0');
    }
    EXPECT_EQ(s.command.numSaida, (std::array<char, 2>{'0', '\0'}));
    EXPECT_EQ(s.command.funcao, QByteArray("10"));
    EXPECT_EQ(s.command.tempoOn, QByteArray("001"));
}

// The cases reach both ends: 1 and 1 leave 22 cells hidden, while 4 with 20 and 20 with 4 fill all
// 24. Several describe fewer channels than are shown, such as outputs 1 and 20 alone, so blank
// cells in between must still be visible.
INSTANTIATE_TEST_SUITE_P(Build, ExpansionLayout,
                         ::testing::Values(ExpansionCase{"OneInput", "ZELTO11", upTo(20), upTo(20), 1, 1},
                                           ExpansionCase{"TwoInputs", "ZELTO22", upTo(2), upTo(2), 2, 2},
                                           ExpansionCase{"FourInputsFourOutputs", "ZELTO44", upTo(4), upTo(3), 4, 4},
                                           ExpansionCase{"FourInputsEightOutputs", "ZELTO44", upTo(4), upTo(5), 4, 8},
                                           ExpansionCase{"FourInputsTwelveOutputs", "ZELTO44", {}, upTo(12), 4, 12},
                                           ExpansionCase{"FourInputsSixteenOutputs", "ZELTO44", upTo(4), upTo(13), 4,
                                                         16},
                                           ExpansionCase{"FourInputsTwentyOutputs", "ZELTO44", upTo(4), {1, 20}, 4, 20},
                                           ExpansionCase{"TwelveInputs", "ZELTO44", upTo(7), upTo(10), 12, 4},
                                           ExpansionCase{"TwelveInputsWithAGap", "ZELTO44", {1, 2, 10}, {}, 12, 4},
                                           ExpansionCase{"TwentyInputs", "ZELTO44", upTo(13), upTo(20), 20, 4}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// The expansion dashboards of every size: slot n takes the n-th device by
// display position, rows past the last slot are ignored, a bad row leaves
// only its own slot unusable and unfilled slots stay inert.
TEST(Build, ExpansionDashboardsOfEverySize)
{
    QList<DeviceRow> rows;
    for (int n = 1; n <= 21; ++n) {
        // Device numbers run against the position: row 1 is "20" and row 20 is "01", so a slot
        // filled by number would get the wrong device. For row 21 the difference is 0, and the
        // maximum keeps it at "01".
        DeviceRow row = device(two(std::max(1, 21 - n)), QStringLiteral("EQ%1").arg(n), QStringLiteral("%1").arg(n));
        row.Conectar_aut = true;
        rows << row;
    }
    // The second row, and so slot 2 on every dashboard, gets a port that is no number. Even the
    // smallest run keeps that row, since 5 - 2 = 3 devices include it.
    rows[1].Porta = QStringLiteral("abc");
    for (const char *name : {"TFcontrolar", "TFcontrolar2", "TFcontrolar_15", "TFcontrolar_20"}) {
        const int total = dashboardConfig(name)->slotTotal;
        // Each size is built twice: two devices short, which leaves the last two slots unfilled,
        // and with all 21 rows, more than there are slots.
        for (const int devices : {total - 2, 21}) {
            SCOPED_TRACE(std::string(name) + " with " + std::to_string(devices));
            Rig rig(name, rows.mid(0, devices));
            ASSERT_EQ(rig.model().slotCount(), total);
            for (int n = 1; n <= total; ++n) {
                SCOPED_TRACE(n);
                const SlotState &s = rig.slot(n);
                ASSERT_EQ(s.cells.size(), 24u);
                if (n > devices) {
                    EXPECT_FALSE(s.filled);
                    EXPECT_FALSE(s.headerEnabled);
                    EXPECT_FALSE(s.printVisible);
                    EXPECT_FALSE(rig.dashboard().TimerConectar(n).enabled());
                    EXPECT_TRUE(rig.engine().IdTCPClient(n).host().isEmpty());
                    continue;
                }
                EXPECT_EQ(s.nickname, QStringLiteral("EQ%1").arg(n));
                EXPECT_EQ(s.EqNum, two(std::max(1, 21 - n)));
                EXPECT_EQ(s.usable, n != 2);
                EXPECT_EQ(s.status, n == 2 ? QStringLiteral("Porta inválida") : QStringLiteral("DESCONECTADO"));
                EXPECT_EQ(rig.dashboard().TimerConectar(n).enabled(), n != 2);
                // Slot 3 of TFcontrolar_15 is the one exception, with half the interval of the
                // others. Wrapping the literal in std::string makes this a comparison of text and
                // not of pointers.
                EXPECT_EQ(rig.dashboard().TimerConectar(n).interval(),
                          name == std::string("TFcontrolar_15") && n == 3 ? 1000 : 2000);
                // This holds for slot 2 as well: a bad port makes the slot unusable, but its
                // channels are still laid out.
                EXPECT_EQ(s.layout.inputs(), 4);
                EXPECT_EQ(s.layout.outputs(), 4);
            }
        }
    }
}

} // namespace
