// The program's own objects (main window, dashboard, engine, storage) against
// simulated devices on real local sockets.
#include "engines/engine.h"
#include "panels/dashboard.h"
#include "panels/dashboardview.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "platform/tcpclient.h"
#include "platform/timer.h"
#include "recordingbeeper.h"
#include "scripteddialogs.h"
#include "shell/tfmenu.h"
#include "simprocess.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/settings/modefile.h"
#include "storage/sqlite/database.h"
#include "wait.h"
#include "workfolder.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <utility>

using namespace zelto;
using zelto::test::SimProcess;
using zelto::test::WorkFolder;

namespace {

// The test's waits in milliseconds, for the calls that take them so.
constexpr int Wait = int(zelto::test::timeout::Process.count());

struct Registered {
    QString numero;
    QString nickname;
    QString id;
    bool autoConnect = true;
};

class DashboardE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setDialogs(&script);
        setBeeper(&beeps);
    }
    void TearDown() override
    {
        menu.reset();
        setDialogs(nullptr);
        setBeeper(nullptr);
    }

    // Registers one device per simulated device, in display order, with the
    // given numbers (so slot and device number differ).
    void registerDevices(const QList<Registered> &devices,
                         const std::function<void(int position, DeviceRow &)> &adjust = {})
    {
        Database db;
        db.open(folder.databasePath());
        DeviceTable table(db);
        int position = 1;
        for (const Registered &r : devices) {
            DeviceRow row;
            row.Numero = r.numero;
            row.Local = r.nickname;
            row.NumSerie = r.id;
            row.Modelo = QStringLiteral("ZELTO44");
            row.NumEnt = 4;
            row.NumSai = 4;
            row.IP = QStringLiteral("127.0.0.1");
            row.Porta = QString::number(sim.port(position - 1));
            row.Conectar_aut = r.autoConnect;
            row.Ordem = QStringLiteral("%1").arg(position, 2, 10, QLatin1Char('0'));
            row.ent[0].desc = QStringLiteral("PORTA");
            row.sai[0].desc = QStringLiteral("SIRENE");
            row.sai[1].pulso = true;
            row.sai[1].tempo = 0.5;
            if (adjust)
                adjust(position, row);
            table.save(row);
            ++position;
        }
    }

    void startProgram()
    {
        menu = std::make_unique<TFmenu>();
        menu->FormShow();
        ASSERT_NE(menu->dashboard(), nullptr);
    }

    QList<EventRow> rows(int table)
    {
        Database db;
        db.open(folder.databasePath());
        return EventLog(db).rows(table);
    }

    bool waitForRow(int table, const QString &status)
    {
        return zelto::test::waitUntil(
            [&] {
                for (const EventRow &r : rows(table))
                    if (r.Status == status)
                        return true;
                return false;
            },
            zelto::test::timeout::Process);
    }

    SlotState &slot(int n) { return menu->dashboard()->model().slot(n); }

    ScriptedDialogs script;
    RecordingBeeper beeps;
    WorkFolder folder;
    SimProcess sim;
    std::unique_ptr<TFmenu> menu;
};

TEST_F(DashboardE2E, HeaderButtonConnectsAndLogsInTheDeviceTable)
{
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00042"), 100}}));
    registerDevices({{QStringLiteral("07"), QStringLiteral("PORTARIA"), QStringLiteral("42"), false}});
    startProgram();

    menu->dashboardView()->header(1)->click();
    ASSERT_TRUE(sim.waitFor("CONNECTED "));
    ASSERT_TRUE(waitForRow(7, QStringLiteral("Conectado a PORTARIA")));
    EXPECT_TRUE(zelto::test::waitUntil([&] { return slot(1).status.contains(QStringLiteral("CONECTADO")); },
                                       zelto::test::timeout::Process));

    // A second click disconnects and logs it.
    menu->dashboardView()->header(1)->click();
    ASSERT_TRUE(waitForRow(7, QStringLiteral("Desconectado de PORTARIA")));
    EXPECT_EQ(slot(1).status, QStringLiteral("DESCONECTADO"));
    EXPECT_TRUE(rows(1).isEmpty()); // slot 1 is device 07: nothing in table 1
}

TEST_F(DashboardE2E, UnreachableDeviceReportsTheFailureAndTheWindowStaysResponsive)
{
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00001"), 100}}));
    sim.send(QStringLiteral("mode %1 refuse").arg(sim.port(0)));
    ASSERT_TRUE(sim.waitFor("OK mode"));
    registerDevices({{QStringLiteral("01"), QStringLiteral("CAIXA"), QStringLiteral("1"), false}});
    startProgram();

    menu->dashboardView()->header(1)->click();
    const QString expected = QStringLiteral("Falha na conexão no dispositivo IP:127.0.0.1 Porta:%1").arg(sim.port(0));
    ASSERT_TRUE(zelto::test::waitUntil([&] { return script.texts(Dialogs::Kind::Notice).contains(expected); },
                                       zelto::test::timeout::Process))
        << "slot 1: " << slot(1).status.toStdString()
        << "; notices: " << script.texts(Dialogs::Kind::Notice).join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(slot(1).status, QStringLiteral("DESCONECTADO"));
    EXPECT_TRUE(rows(1).isEmpty());
}

TEST_F(DashboardE2E, StatusFramesAreAnsweredLoggedAndCommandsReachTheDevice)
{
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00005"), 100},
                           {QStringLiteral("044"), QStringLiteral("00006"), 100}}));
    registerDevices({{QStringLiteral("03"), QStringLiteral("LOJA A"), QStringLiteral("5")},
                     {QStringLiteral("01"), QStringLiteral("LOJA B"), QStringLiteral("6")}});
    startProgram();

    // Automatic connection of both devices, then poll answers.
    ASSERT_TRUE(waitForRow(3, QStringLiteral("Conectado a LOJA A")));
    ASSERT_TRUE(waitForRow(1, QStringLiteral("Conectado a LOJA B")));
    const quint16 portA = sim.port(0);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return sim.received(portA).size() >= 2; }, zelto::test::timeout::Process));
    const QByteArray poll("<MTZELTO944"
                          "10"
                          "0\0"
                          "001"
                          "\0\0"
                          "00005>",
                          26);
    EXPECT_EQ(sim.received(portA).first(), poll);

    // An input of device A closes: one "Entrada" row in table 3, a yellow lamp.
    sim.send(QStringLiteral("input %1 1 on").arg(portA));
    ASSERT_TRUE(waitForRow(3, QStringLiteral("LOJA A: E01: PORTA - ON")));
    EXPECT_EQ(slot(1).cells[0].lamp, Lamp::Yellow);
    sim.send(QStringLiteral("input %1 1 off").arg(portA));
    ASSERT_TRUE(waitForRow(3, QStringLiteral("LOJA A: E01: PORTA - OFF")));

    // Output 1 of device B switched on from its cell (cell 5 of a ZELTO44).
    QListWidget *cells = menu->dashboardView()->cellList(2);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return cells->isEnabled(); }, zelto::test::timeout::Process));
    menu->dashboard()->ListEqClick(2, 5);
    const quint16 portB = sim.port(1);
    const QByteArray on("<MTZELTO044"
                        "11"
                        "01"
                        "000"
                        "\0\0"
                        "00006>",
                        26);
    ASSERT_TRUE(
        zelto::test::waitUntil([&] { return sim.received(portB).contains(on); }, zelto::test::timeout::Process));
    ASSERT_TRUE(waitForRow(1, QStringLiteral("LOJA B: S01: SIRENE - ON")));
    EXPECT_TRUE(
        zelto::test::waitUntil([&] { return slot(2).cells[4].lamp == Lamp::Blue; }, zelto::test::timeout::Process));

    // Later polls of B repeat the command's fields with the poll model code.
    const QByteArray pollAfter("<MTZELTO944"
                               "11"
                               "01"
                               "000"
                               "\0\0"
                               "00006>",
                               26);
    EXPECT_TRUE(
        zelto::test::waitUntil([&] { return sim.received(portB).contains(pollAfter); }, zelto::test::timeout::Process));

    // Each table holds exactly its own device's rows, each edge once.
    int onRows = 0;
    for (const EventRow &r : rows(3)) {
        EXPECT_EQ(r.Numero, QStringLiteral("03"));
        EXPECT_EQ(r.NumSerie, QStringLiteral("00005"));
        EXPECT_EQ(r.Apelido, QStringLiteral("LOJA A"));
        if (r.Status == QStringLiteral("LOJA A: E01: PORTA - ON"))
            ++onRows;
    }
    EXPECT_EQ(onRows, 1);
}

TEST_F(DashboardE2E, LinkClosedByTheDeviceIsRecordedAndRestored)
{
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00009"), 100}}));
    registerDevices({{QStringLiteral("02"), QStringLiteral("GALPAO"), QStringLiteral("9")}});
    startProgram();
    ASSERT_TRUE(waitForRow(2, QStringLiteral("Conectado a GALPAO")));
    ASSERT_TRUE(sim.waitFor("RX "));

    sim.send(QStringLiteral("mode %1 close").arg(sim.port(0)));
    ASSERT_TRUE(waitForRow(2, QStringLiteral("Desconectado de GALPAO")));
    // The polling goes on and connects again.
    ASSERT_TRUE(zelto::test::waitUntil(
        [&] {
            int connections = 0;
            for (const EventRow &r : rows(2))
                connections += r.Status == QStringLiteral("Conectado a GALPAO");
            return connections >= 2;
        },
        zelto::test::timeout::Process));
}

TEST_F(DashboardE2E, GarbageIsRejectedAndAnotherDeviceIsNotAnswered)
{
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00011"), 100},
                           {QStringLiteral("044"), QStringLiteral("00077"), 100}}));
    registerDevices({{QStringLiteral("01"), QStringLiteral("RUIDO"), QStringLiteral("11")},
                     {QStringLiteral("02"), QStringLiteral("OUTRO"), QStringLiteral("12")}});
    startProgram();
    ASSERT_TRUE(waitForRow(1, QStringLiteral("Conectado a RUIDO")));
    ASSERT_TRUE(waitForRow(2, QStringLiteral("Conectado a OUTRO")));

    sim.send(QStringLiteral("mode %1 garbage").arg(sim.port(0)));
    EXPECT_TRUE(zelto::test::waitUntil([&] { return slot(1).status == Engine::FalhaSincronismo; },
                                       zelto::test::timeout::Process));
    // Device 2 answers with ID 00077 where 00012 is registered.
    EXPECT_TRUE(
        zelto::test::waitUntil([&] { return slot(2).status == Engine::ErroId; }, zelto::test::timeout::Process));
    QTest::qWait(500);
    EXPECT_TRUE(sim.received(sim.port(1)).isEmpty());
}

// Opening the registry stops the dashboard: a connected device gets exactly
// one "Desconexao", stored before the registry window opens; the rebuilt
// dashboard connects it again.
TEST_F(DashboardE2E, RegistryStopsLogsAndRebuilds)
{
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00031"), 100}}));
    registerDevices({{QStringLiteral("04"), QStringLiteral("DEPOSITO"), QStringLiteral("31")}});
    startProgram();
    ASSERT_TRUE(waitForRow(4, QStringLiteral("Conectado a DEPOSITO")));

    QStringList seenByRegistry;
    // Reading the log shows every row queued before, the disconnection
    // just logged included.
    menu->openRegistry = [&](TFmenu &m) {
        for (const EventRow &r : m.eventLog()->rows(4))
            seenByRegistry << r.Status;
    };
    menu->Dispositivos->trigger();
    EXPECT_EQ(seenByRegistry,
              (QStringList{QStringLiteral("Conectado a DEPOSITO"), QStringLiteral("Desconectado de DEPOSITO")}));
    ASSERT_NE(menu->dashboard(), nullptr);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return rows(4).size() == 3; }, zelto::test::timeout::Process));
    EXPECT_EQ(rows(4).last().Status, QStringLiteral("Conectado a DEPOSITO"));
}

TEST_F(DashboardE2E, TwentyDevicesAtOnceEachLoggedInItsOwnTable)
{
    QList<SimProcess::Device> devices;
    QList<Registered> registry;
    for (int position = 1; position <= 20; ++position) {
        const QString id = QStringLiteral("%1").arg(100 + position, 5, 10, QLatin1Char('0'));
        devices.append({QStringLiteral("044"), id, 100});
        // Device numbers run backwards, so slot and table always differ.
        registry.append({QStringLiteral("%1").arg(21 - position, 2, 10, QLatin1Char('0')),
                         QStringLiteral("DISP %1").arg(position), id});
    }
    ASSERT_TRUE(sim.start(devices));
    registerDevices(registry);
    startProgram();
    EXPECT_STREQ(menu->dashboard()->config().name, "TFcont_20");

    for (int position = 1; position <= 20; ++position)
        ASSERT_TRUE(waitForRow(21 - position, QStringLiteral("Conectado a DISP %1").arg(position))) << position;
    for (int position = 1; position <= 20; ++position)
        sim.send(QStringLiteral("input %1 1 on").arg(sim.port(position - 1)));
    for (int position = 1; position <= 20; ++position)
        ASSERT_TRUE(waitForRow(21 - position, QStringLiteral("DISP %1: E01: PORTA - ON").arg(position))) << position;

    // Row by row: each table holds its own device's connection and its one
    // input edge, in that order, and nothing of any other device.
    for (int position = 1; position <= 20; ++position) {
        SCOPED_TRACE(position);
        const int table = 21 - position;
        const QList<EventRow> logged = rows(table);
        ASSERT_EQ(logged.size(), 2);
        const QString nickname = QStringLiteral("DISP %1").arg(position);
        const QString id = QStringLiteral("%1").arg(100 + position, 5, 10, QLatin1Char('0'));
        const QStringList expected{QStringLiteral("Conectado a ") + nickname,
                                   nickname + QStringLiteral(": E01: PORTA - ON")};
        const QStringList kinds{QStringLiteral("Conexao"), QStringLiteral("Entrada")};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(logged[i].Sequencial, i + 1);
            EXPECT_EQ(logged[i].Numero, QStringLiteral("%1").arg(table, 2, 10, QLatin1Char('0')));
            EXPECT_EQ(logged[i].Evento, kinds[i]);
            EXPECT_EQ(logged[i].Status, expected[i]);
            EXPECT_EQ(logged[i].NumSerie, id);
            EXPECT_EQ(logged[i].Apelido, nickname);
            EXPECT_EQ(logged[i].IP, QStringLiteral("127.0.0.1"));
            EXPECT_EQ(logged[i].Porta, QString::number(sim.port(position - 1)));
        }
        EXPECT_EQ(slot(position).cells[0].lamp, Lamp::Yellow);
    }
}

} // namespace

namespace {

// With expansion boards: devices of every layout connect by themselves and
// are answered; switching the mode both ways stops every connected device
// (one "Desconexao" each) and builds the other dashboard.
TEST_F(DashboardE2E, ExpansionDashboardConnectsEveryLayoutAndSurvivesModeSwitches)
{
    ASSERT_TRUE(
        sim.start({{QStringLiteral("044"), QStringLiteral("00021"), 100, QStringLiteral("inputs=20,outputs=20")},
                   {QStringLiteral("044"), QStringLiteral("00022"), 100, QStringLiteral("inputs=12")},
                   {QStringLiteral("044"), QStringLiteral("00023"), 100, QStringLiteral("outputs=20")},
                   {QStringLiteral("022"), QStringLiteral("00024"), 100},
                   {QStringLiteral("044"), QStringLiteral("00025"), 100}}));
    sim.send(QStringLiteral("mode %1 refuse").arg(sim.port(4)));
    ASSERT_TRUE(sim.waitFor("OK mode"));
    registerDevices({{QStringLiteral("09"), QStringLiteral("VINTE"), QStringLiteral("21")},
                     {QStringLiteral("05"), QStringLiteral("DOZE"), QStringLiteral("22")},
                     {QStringLiteral("02"), QStringLiteral("SAIDAS"), QStringLiteral("23")},
                     {QStringLiteral("11"), QStringLiteral("DOIS"), QStringLiteral("24")},
                     {QStringLiteral("01"), QStringLiteral("RECUSA"), QStringLiteral("25")}},
                    [](int position, DeviceRow &row) {
                        const int inputs = position == 1 ? 20 : position == 2 ? 12 : 0;
                        for (int n = 1; n <= inputs; ++n)
                            row.ent[size_t(n - 1)].desc = QStringLiteral("IN%1").arg(n);
                        if (position == 3)
                            for (int n = 1; n <= 20; ++n)
                                row.sai[size_t(n - 1)].desc = QStringLiteral("OUT%1").arg(n);
                        if (position == 4)
                            row.Modelo = QStringLiteral("ZELTO22");
                    });
    ModeFile::write(QStringLiteral("Dados/config.xml"), QStringLiteral("S")); // with expansion boards
    startProgram();
    ASSERT_STREQ(menu->dashboard()->config().name, "TFcontrolar");

    // Layouts by the registry: 20 inputs, 12 inputs, 4 inputs with 20 outputs, 2/2.
    const int layouts[][2] = {{20, 4}, {12, 4}, {4, 20}, {2, 2}};
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(slot(n).layout.inputs(), layouts[n - 1][0]) << n;
        EXPECT_EQ(slot(n).layout.outputs(), layouts[n - 1][1]) << n;
    }
    EXPECT_EQ(slot(1).cells[19].text, QStringLiteral("IN20"));
    EXPECT_EQ(slot(3).cells[23].text, QStringLiteral("OUT20"));

    const int tables[] = {9, 5, 2, 11};
    const QStringList names{QStringLiteral("VINTE"), QStringLiteral("DOZE"), QStringLiteral("SAIDAS"),
                            QStringLiteral("DOIS")};
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(waitForRow(tables[n], QStringLiteral("Conectado a ") + names[n])) << n;
    const QString refused = QStringLiteral("Falha na conexão no dispositivo IP:127.0.0.1 Porta:%1").arg(sim.port(4));
    ASSERT_TRUE(zelto::test::waitUntil([&] { return script.texts(Dialogs::Kind::Notice).contains(refused); },
                                       zelto::test::timeout::Process));
    EXPECT_TRUE(rows(1).isEmpty());
    // Every connected device is answered with poll frames.
    for (int n = 0; n < 4; ++n)
        EXPECT_TRUE(zelto::test::waitUntil([&] { return sim.received(sim.port(n)).size() >= 2; },
                                           zelto::test::timeout::Process))
            << n;

    for (const char *expected : {"TFcont_05", "TFcontrolar"}) {
        menu->MenuItem2->trigger();
        ASSERT_NE(menu->dashboard(), nullptr);
        EXPECT_STREQ(menu->dashboard()->config().name, expected);
        // The rows are stored in the background: wait for them.
        for (int n = 0; n < 4; ++n)
            ASSERT_TRUE(zelto::test::waitUntil(
                [&] {
                    const QList<EventRow> logged = rows(tables[n]);
                    return !logged.isEmpty() && logged.last().Status == QStringLiteral("Desconectado de ") + names[n];
                },
                zelto::test::timeout::Process))
                << n;
        // The new dashboard connects the devices again.
        for (int n = 0; n < 4; ++n)
            ASSERT_TRUE(
                zelto::test::waitUntil([&] { return rows(tables[n]).last().Evento == QStringLiteral("Conexao"); },
                                       zelto::test::timeout::Process))
                << n;
    }
    int disconnections = 0;
    for (int n = 0; n < 4; ++n)
        for (const EventRow &r : rows(tables[n]))
            disconnections += r.Evento == QStringLiteral("Desconexao") ? 1 : 0;
    EXPECT_EQ(disconnections, 8);
}

} // namespace

namespace {

// An expansion device end to end: edges of inputs on all three input bytes
// become rows in the device's table, a click on an expansion output switches
// the simulated relay with the exact frame and the next status frames light
// the cell and log it; a pulse comes back off by itself.
TEST_F(DashboardE2E, ExpansionChannelsAndCommandsEndToEnd)
{
    ASSERT_TRUE(
        sim.start({{QStringLiteral("044"), QStringLiteral("00031"), 100, QStringLiteral("inputs=20,outputs=20")},
                   {QStringLiteral("044"), QStringLiteral("00032"), 100, QStringLiteral("inputs=20,outputs=20")}}));
    registerDevices({{QStringLiteral("14"), QStringLiteral("ENTRADAS"), QStringLiteral("31")},
                     {QStringLiteral("03"), QStringLiteral("SAIDAS"), QStringLiteral("32")}},
                    [](int position, DeviceRow &row) {
                        if (position == 1) {
                            // Input 12 has no description: its rows use the plain text.
                            for (int n = 1; n <= 20; ++n)
                                row.ent[size_t(n - 1)].desc = n == 12 ? QString() : QStringLiteral("E%1").arg(n);
                            row.ent[19].desc = QStringLiteral("ULTIMA");
                        } else {
                            for (int n = 1; n <= 20; ++n)
                                // The pulse of output 9 outlasts several polling ticks,
                                // which sample one status frame each.
                                row.sai[size_t(n - 1)] = {QStringLiteral("RELE%1").arg(n), n == 9, n == 9 ? 2.0 : 0.5};
                        }
                    });
    ModeFile::write(QStringLiteral("Dados/config.xml"), QStringLiteral("S")); // with expansion boards
    startProgram();
    ASSERT_TRUE(waitForRow(14, QStringLiteral("Conectado a ENTRADAS")));
    ASSERT_TRUE(waitForRow(3, QStringLiteral("Conectado a SAIDAS")));
    ASSERT_EQ(slot(1).layout.inputs(), 20);
    ASSERT_EQ(slot(2).layout.outputs(), 20);

    const quint16 in = sim.port(0);
    for (int k : {1, 5, 12, 13, 20}) {
        SCOPED_TRACE(k);
        const QString name = slot(1).cells[size_t(k - 1)].text;
        const QString head = QStringLiteral("ENTRADAS: E%1").arg(k, 2, 10, QLatin1Char('0'))
                             + (name.isEmpty() ? QString() : QStringLiteral(": ") + name);
        sim.send(QStringLiteral("input %1 %2 on").arg(in).arg(k));
        ASSERT_TRUE(waitForRow(14, head + QStringLiteral(" - ON")));
        EXPECT_EQ(slot(1).cells[size_t(k - 1)].lamp, Lamp::Yellow);
        sim.send(QStringLiteral("input %1 %2 off").arg(in).arg(k));
        ASSERT_TRUE(waitForRow(14, head + QStringLiteral(" - OFF")));
    }

    // Output 15 (cell 19 of the four-input layout) switched on from its cell.
    const quint16 out = sim.port(1);
    QListWidget *cells = menu->dashboardView()->cellList(2);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return cells->isEnabled(); }, zelto::test::timeout::Process));
    menu->dashboard()->ListEqClick(2, 19);
    const QByteArray command("<MTZELTO044"
                             "11"
                             "15"
                             "005"
                             "\0\0"
                             "00032>",
                             26);
    ASSERT_TRUE(
        zelto::test::waitUntil([&] { return sim.received(out).contains(command); }, zelto::test::timeout::Process));
    ASSERT_TRUE(waitForRow(3, QStringLiteral("SAIDAS: S15: RELE15 - ON")));
    EXPECT_EQ(slot(2).cells[18].lamp, Lamp::Blue);

    // Output 9 is a pulse output: "14", on, then off by itself, both logged.
    menu->dashboard()->ListEqClick(2, 13);
    ASSERT_TRUE(waitForRow(3, QStringLiteral("SAIDAS: S09: RELE9 - ON")));
    ASSERT_TRUE(waitForRow(3, QStringLiteral("SAIDAS: S09: RELE9 - OFF")));
    EXPECT_TRUE(sim.received(out).contains(QByteArray("<MTZELTO044"
                                                      "14"
                                                      "09"
                                                      "020"
                                                      "\0\0"
                                                      "00032>",
                                                      26)));
    EXPECT_EQ(slot(2).cells[12].lamp, Lamp::Grey);
    EXPECT_EQ(slot(2).cells[18].lamp, Lamp::Blue);
}

} // namespace

namespace {

// Twenty expansion devices at once, of every model and layout, with device
// numbers running backwards so that slot and table always differ: every
// device's edges land in its own table, row by row, and light its own cells.
TEST_F(DashboardE2E, TwentyExpansionDevicesAtOnce)
{
    struct Kind {
        const char *model, *settings, *registryModel;
        int inputs, outputs; // described in the registry
        int input, output;   // the channels this test switches
    };
    const Kind kinds[] = {{"044", "inputs=20,outputs=20", "ZELTO44", 20, 4, 17, 3},
                          {"044", "inputs=12", "ZELTO44", 12, 4, 9, 4},
                          {"044", "outputs=20", "ZELTO44", 4, 20, 4, 18},
                          {"022", "", "ZELTO22", 2, 2, 2, 2},
                          {"011", "", "ZELTO11", 1, 1, 1, 1}};
    QList<SimProcess::Device> devices;
    QList<Registered> registered;
    for (int n = 1; n <= 20; ++n) {
        const Kind &k = kinds[(n - 1) % 5];
        devices.append(
            {QString::fromLatin1(k.model), QStringLiteral("%1").arg(100 + n), 100, QString::fromLatin1(k.settings)});
        registered.append({QStringLiteral("%1").arg(21 - n, 2, 10, QLatin1Char('0')), QStringLiteral("D%1").arg(n),
                           QStringLiteral("%1").arg(100 + n)});
    }
    ASSERT_TRUE(sim.start(devices));
    registerDevices(registered, [&kinds](int position, DeviceRow &row) {
        const Kind &k = kinds[(position - 1) % 5];
        row.Modelo = QString::fromLatin1(k.registryModel);
        row.ent = {};
        row.sai = {};
        for (int i = 1; i <= k.inputs; ++i)
            row.ent[size_t(i - 1)].desc = QStringLiteral("E%1").arg(i);
        for (int o = 1; o <= k.outputs; ++o)
            row.sai[size_t(o - 1)].desc = QStringLiteral("S%1").arg(o);
    });
    ModeFile::write(QStringLiteral("Dados/config.xml"), QStringLiteral("S")); // with expansion boards
    startProgram();
    ASSERT_STREQ(menu->dashboard()->config().name, "TFcontrolar_20");
    for (int n = 1; n <= 20; ++n)
        ASSERT_TRUE(waitForRow(21 - n, QStringLiteral("Conectado a D%1").arg(n))) << n;

    for (int n = 1; n <= 20; ++n) {
        const Kind &k = kinds[(n - 1) % 5];
        sim.send(QStringLiteral("input @%1 %2 on").arg(n).arg(k.input));
        sim.send(QStringLiteral("output @%1 %2 on").arg(n).arg(k.output));
    }
    for (int n = 1; n <= 20; ++n) {
        SCOPED_TRACE(n);
        const Kind &k = kinds[(n - 1) % 5];
        const QString input =
            QStringLiteral("D%1: E%2: E%3 - ON").arg(n).arg(k.input, 2, 10, QLatin1Char('0')).arg(k.input);
        const QString output =
            QStringLiteral("D%1: S%2: S%3 - ON").arg(n).arg(k.output, 2, 10, QLatin1Char('0')).arg(k.output);
        ASSERT_TRUE(waitForRow(21 - n, output));
        const QList<EventRow> logged = rows(21 - n);
        QStringList statuses;
        for (const EventRow &r : logged) {
            statuses << r.Status;
            EXPECT_EQ(r.Numero, QStringLiteral("%1").arg(21 - n, 2, 10, QLatin1Char('0')));
            EXPECT_EQ(r.NumSerie, QStringLiteral("00%1").arg(100 + n));
        }
        EXPECT_EQ(statuses, (QStringList{QStringLiteral("Conectado a D%1").arg(n), input, output}));
        const SlotState &s = slot(n);
        for (int cell = 1; cell <= 24; ++cell) {
            const Lamp expected = cell == s.layout.inputCell(k.input)     ? Lamp::Yellow
                                  : cell == s.layout.outputCell(k.output) ? Lamp::Blue
                                                                          : Lamp::Grey;
            EXPECT_EQ(s.cells[size_t(cell - 1)].lamp, expected) << "cell " << cell;
        }
    }
}

} // namespace

namespace {

// An expansion device that closes the link, sends garbage and goes silent:
// each loss is logged once and the link comes back, and no edge is lost.
TEST_F(DashboardE2E, ExpansionDeviceThatMisbehaves)
{
    ASSERT_TRUE(
        sim.start({{QStringLiteral("044"), QStringLiteral("00041"), 100, QStringLiteral("inputs=20,outputs=20")}}));
    registerDevices({{QStringLiteral("08"), QStringLiteral("PATIO"), QStringLiteral("41")}},
                    [](int, DeviceRow &row) { row.ent[12].desc = QStringLiteral("CERCA"); });
    ModeFile::write(QStringLiteral("Dados/config.xml"), QStringLiteral("S"));
    startProgram();
    const quint16 port = sim.port(0);
    const QString on = QStringLiteral("PATIO: E13: CERCA - ON");
    const auto count = [&](const QString &status) {
        int n = 0;
        for (const EventRow &r : rows(8))
            n += r.Status == status ? 1 : 0;
        return n;
    };
    const auto waitCount = [&](const QString &status, int n) {
        return zelto::test::waitUntil([&] { return count(status) >= n; }, zelto::test::timeout::Process);
    };
    const QString up = QStringLiteral("Conectado a PATIO");
    const QString down = QStringLiteral("Desconectado de PATIO");

    sim.send(QStringLiteral("input %1 13 on").arg(port));
    ASSERT_TRUE(waitCount(on, 1));

    sim.send(QStringLiteral("mode %1 close").arg(port));
    ASSERT_TRUE(waitCount(down, 1));
    ASSERT_TRUE(waitCount(up, 2));
    ASSERT_TRUE(waitCount(on, 2)); // still active after the link came back

    sim.send(QStringLiteral("mode %1 garbage").arg(port));
    ASSERT_TRUE(zelto::test::waitUntil([&] { return slot(1).status == Engine::FalhaSincronismo; },
                                       zelto::test::timeout::Process));
    sim.send(QStringLiteral("mode %1 silent").arg(port));
    ASSERT_TRUE(zelto::test::waitUntil([&] { return slot(1).status == Engine::Reconectando; },
                                       3 * zelto::test::timeout::Process));
    sim.send(QStringLiteral("mode %1 normal").arg(port));
    ASSERT_TRUE(waitCount(up, 3));
    ASSERT_TRUE(waitCount(on, 3));

    QStringList statuses;
    for (const EventRow &r : rows(8))
        statuses << r.Status;
    EXPECT_EQ(statuses, (QStringList{up, on, down, up, on, down, up, on}));
    EXPECT_EQ(slot(1).cells[12].lamp, Lamp::Yellow);
}

// Devices whose frames come in five pieces over 100 ms, as through a slow
// serial link behind a converter. One sends at the tick's own 500 ms, so the
// tick keeps falling at the same point of its frames (just after the first
// piece, as the link came up); the others a little slower, so the tick falls
// inside the pieces' window and outside it in turn. Every frame is read whole
// and answered, none is read out of step, and no link is dropped.
TEST_F(DashboardE2E, FramesInTimedPiecesAreReadWhole)
{
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00051"), 530},
                           {QStringLiteral("044"), QStringLiteral("00052"), 560},
                           {QStringLiteral("044"), QStringLiteral("00053"), 500}},
                          {QStringLiteral("--verbose")}));
    for (const quint16 port : sim.ports())
        sim.send(QStringLiteral("split %1 5 100").arg(port));
    ASSERT_TRUE(sim.waitFor("OK split", 3));
    registerDevices({{QStringLiteral("05"), QStringLiteral("ESTEIRA"), QStringLiteral("51")},
                     {QStringLiteral("06"), QStringLiteral("FORNO"), QStringLiteral("52")},
                     {QStringLiteral("07"), QStringLiteral("PRENSA"), QStringLiteral("53")}});
    startProgram();
    ASSERT_TRUE(waitForRow(5, QStringLiteral("Conectado a ESTEIRA")));
    ASSERT_TRUE(waitForRow(6, QStringLiteral("Conectado a FORNO")));
    ASSERT_TRUE(waitForRow(7, QStringLiteral("Conectado a PRENSA")));

    int outOfStep = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (int n = 1; n <= 3; ++n)
            outOfStep += slot(n).status == Engine::FalhaSincronismo ? 1 : 0;
    });
    watch.start(20);

    // Frames sent (their first piece starts with '<') and poll answers.
    const auto sent = [&](quint16 port) {
        return int(sim.linesStarting("TX " + QByteArray::number(port) + " 3c").size());
    };
    const auto answered = [&](quint16 port) {
        int n = 0;
        for (const QByteArray &frame : sim.received(port))
            n += frame.startsWith("<MTZELTO9") ? 1 : 0;
        return n;
    };
    for (const quint16 port : sim.ports())
        ASSERT_TRUE(zelto::test::waitUntil([&] { return answered(port) > 0; }, zelto::test::timeout::Process));
    QList<int> sent0, answered0;
    for (const quint16 port : sim.ports()) {
        sent0 << sent(port);
        answered0 << answered(port);
    }

    // An input closing is decoded from frames in pieces too.
    sim.send(QStringLiteral("input %1 1 on").arg(sim.port(0)));
    ASSERT_TRUE(waitForRow(5, QStringLiteral("ESTEIRA: E01: PORTA - ON")));
    QTest::qWait(9000); // about 16 frames per device: the tick sweeps through their windows

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const int frames = sent(sim.port(i)) - sent0[i];
        EXPECT_GE(frames, 10);
        // Every frame sent is answered but the last, which may not be whole
        // yet. On a loaded machine the answer to the one before may be on
        // its way too: the counts are taken again until they show it.
        const auto behind = [&] { return (sent(sim.port(i)) - sent0[i]) - (answered(sim.port(i)) - answered0[i]); };
        EXPECT_TRUE(zelto::test::waitUntil([&] { return behind() <= 1; }, zelto::test::timeout::EventLoop))
            << behind() << " frames not answered";
    }
    EXPECT_EQ(outOfStep, 0);
    EXPECT_EQ(sim.linesStarting("CONNECTED ").size(), 3);
    EXPECT_EQ(sim.linesStarting("DISCONNECTED ").size(), 0);
    for (const int table : {5, 6, 7})
        for (const EventRow &r : rows(table))
            EXPECT_FALSE(r.Status.startsWith(QStringLiteral("Desconectado"))) << r.Status.toStdString();
    EXPECT_EQ(slot(1).cells[0].lamp, Lamp::Yellow);
}

// ---- frame timing against real sockets --------------------------------------

// Timing cases for the frames of one device, each a run of tick windows. The
// polling ticks are run by the test, 500 ms apart as the polling timer runs
// them, and each window's frames are asked of the simulator right after the
// tick that opens it, in pieces at given times from then on: so each frame
// is whole (or given up) before the next tick, and the tick after a window
// shows whether its frame was read (the silence count back at 0, no
// "FALHA DE SINCRONISMO").
enum class Expect { Read, Lost, Either };

struct Window {
    QList<QList<int>> frames; // piece times of each frame, ms after the tick
    bool stray = false;       // one stray byte in front of the window's first frame
    Expect expect = Expect::Read;
    bool nearTheLimit = false; // undecided when the event loop was held up
};

struct TimingCase {
    const char *name;
    QString period = QStringLiteral("500"); // the device's own frames, when `normal`
    bool periodic = false;                  // frames of its own, not asked per window
    QList<Window> windows{};
};

constexpr int TimingWindows = 16;

Window oneFrame(const QList<int> &times, Expect expect = Expect::Read)
{
    return Window{{times}, false, expect};
}

// Frames in two to five pieces at random times up to 250 ms after their
// first byte, each frame starting at a random point early in its window:
// every frame whole within 190 ms is read, none that took over 210 ms.
TimingCase randomPieces()
{
    TimingCase c{"RandomPiecesUpTo250ms"};
    std::mt19937 random(24);
    const auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int w = 0; w < TimingWindows; ++w) {
        const int start = between(20, 150);
        const int last = between(0, 250);
        QList<int> times{start, start + last};
        for (int n = between(0, 3); n > 0; --n)
            times.insert(1, start + between(0, last));
        std::sort(times.begin(), times.end());
        c.windows.append(oneFrame(times, last <= 190 ? Expect::Read : last >= 210 ? Expect::Lost : Expect::Either));
    }
    return c;
}

// One slow frame (halves 250 ms apart, the second late in its window), then
// two frames each whole within 40 ms.
TimingCase slowFastFast()
{
    TimingCase c{"SlowFastFast"};
    for (int w = 0; w < TimingWindows; ++w) {
        if (w % 3 == 0)
            c.windows.append(oneFrame({200, 450}, Expect::Lost));
        else
            c.windows.append(oneFrame({20, 60}));
    }
    return c;
}

// A device sending whole frames every 50 ms, with a stray byte in front of
// one frame twice: the tick after may read the frame it landed in as out of
// step, the one after that reads a good frame again.
TimingCase strayByte()
{
    TimingCase c{"StrayByteInA50msStream", QStringLiteral("50"), true};
    for (int w = 0; w < TimingWindows; ++w) {
        const bool stray = w == 5 || w == 11;
        c.windows.append(Window{{}, stray, stray ? Expect::Either : Expect::Read});
    }
    return c;
}

// Halves just inside the limit are read; halves just outside it are not,
// and their late tail does not spoil the whole frame of the next window.
// Five milliseconds either side: the two processes' clocks and wake-ups
// differ by a millisecond or two on a busy machine, and a window in which
// the test's event loop was held up, or the simulator sent its halves,
// longer than that off their plan decides nothing (the client measures the
// limit as its loop sees the bytes; its own cases hold the limit to the
// millisecond on a fake clock).
TimingCase halves(int apart)
{
    const bool inside = apart < TcpClient::DefaultFrameCompletionLimit;
    TimingCase c{inside ? "HalvesJustInsideTheLimit" : "HalvesJustOutsideTheLimit"};
    for (int w = 0; w < TimingWindows; ++w) {
        if (inside || w % 2 == 0) {
            c.windows.append(oneFrame({0, apart}, inside ? Expect::Read : Expect::Lost));
            c.windows.last().nearTheLimit = true;
        } else
            c.windows.append(oneFrame({20}));
    }
    return c;
}

QByteArray piecesArgument(const QList<int> &times)
{
    QByteArray text;
    for (const int t : times)
        text += (text.isEmpty() ? "" : ",") + QByteArray::number(t);
    return text;
}

// Five devices, one timing case each, read by the real client and engine.
// Every window ends as its case says, no link is dropped and no connection
// row is written. A window whose frame the machine moved off its plan
// (the simulator's pieces late, the event loop held up) nearly as far as
// the frame is from the limit decides nothing, whatever the case says.
TEST_F(DashboardE2E, FrameTimingCasesOverRealSockets)
{
    const QList<TimingCase> cases{randomPieces(), slowFastFast(), strayByte(), halves(195), halves(205)};
    {
        // The random case holds frames of both kinds.
        const auto &w = cases[0].windows;
        ASSERT_GE(std::count_if(w.begin(), w.end(), [](const Window &x) { return x.expect == Expect::Read; }), 5);
        ASSERT_GE(std::count_if(w.begin(), w.end(), [](const Window &x) { return x.expect == Expect::Lost; }), 2);
    }
    // One simulator per device, so that no device's pieces wait for
    // another's.
    std::vector<std::unique_ptr<SimProcess>> sims;
    QList<Registered> registered;
    for (int i = 0; i < int(cases.size()); ++i) {
        const QString id = QStringLiteral("%1").arg(61 + i, 5, 10, QLatin1Char('0'));
        sims.push_back(std::make_unique<SimProcess>());
        ASSERT_TRUE(sims.back()->start({{QStringLiteral("044"), id, cases[i].period.toInt()}}));
        if (!cases[i].periodic) {
            sims.back()->send(QStringLiteral("mode @1 silent"));
            ASSERT_TRUE(sims.back()->waitFor("OK mode"));
        }
        registered.append({QStringLiteral("%1").arg(i + 1, 2, 10, QLatin1Char('0')),
                           QString::fromLatin1(cases[i].name).left(20), id});
    }
    registerDevices(registered,
                    [&](int position, DeviceRow &row) { row.Porta = QString::number(sims[position - 1]->port(0)); });
    startProgram();
    for (const Registered &r : registered)
        ASSERT_TRUE(waitForRow(r.numero.toInt(), QStringLiteral("Conectado a ") + r.nickname));

    // From here on the test runs the ticks.
    Engine &engine = menu->dashboard()->engine();
    for (int n = 1; n <= int(cases.size()); ++n)
        engine.TimerLeitura(n).setEnabled(false);

    // A window near the limit decides nothing while the machine holds either
    // process up; on a loaded machine the windows are run again, a few times
    // at most, until enough of them have decided.
    constexpr int Rounds = 4;
    int nearDecided = 0;
    for (int round = 0; round < Rounds && nearDecided < 4 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        QList<QStringList> outcomes(cases.size());
        int window = -1;
        // A plain event loop, as the program runs: QTest's waits poll in slices
        // of 10 ms, which would blur the times the client sees by as much.
        QEventLoop loop;
        // How long the event loop was held up at most in each window around
        // the limit of the frames planned in it, and each time it was held
        // up in it: when the hold ended (ms after the window's tick) and
        // how long it lasted.
        QList<qint64> heldUp;
        QList<QList<std::pair<qint64, qint64>>> holds;
        // When each window's tick ran, on the machine's monotonic clock, which
        // the simulator's times of the pieces it sent are on too.
        QList<std::chrono::steady_clock::time_point> tickAt;
        QElapsedTimer sinceBeat, sinceTick;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&beat, &QTimer::timeout, [&] {
            const qint64 now = sinceTick.isValid() ? sinceTick.elapsed() : 0;
            if (window >= 0 && sinceBeat.isValid()) {
                if (now >= 150 && now <= 260)
                    heldUp[window] = std::max(heldUp[window], sinceBeat.elapsed());
                if (sinceBeat.elapsed() > 1)
                    holds[window].append({now, sinceBeat.elapsed()});
            }
            sinceBeat.start();
        });
        beat.start(1);
        QTimer ticks;
        ticks.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            for (int i = 0; i < int(cases.size()); ++i) {
                engine.TimerLeituraTimer(i + 1);
                if (window >= 0) {
                    const bool read = engine.tempo(i + 1) == 0 && slot(i + 1).status != Engine::FalhaSincronismo;
                    outcomes[i] << (read ? QStringLiteral("read") : QStringLiteral("lost"));
                }
            }
            heldUp.append(0);
            holds.append(QList<std::pair<qint64, qint64>>());
            tickAt.append(std::chrono::steady_clock::now());
            sinceTick.start();
            if (++window == TimingWindows) {
                ticks.stop();
                loop.quit();
                return;
            }
            for (int i = 0; i < int(cases.size()); ++i) {
                const Window &w = cases[i].windows[window];
                if (w.stray)
                    sims[i]->send(QStringLiteral("stray @1"));
                for (const QList<int> &times : w.frames)
                    sims[i]->send(QStringLiteral("frame @1 ") + QString::fromLatin1(piecesArgument(times)));
            }
        });
        ticks.start(Engine::PollInterval);
        QTimer::singleShot(Wait, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_EQ(window, TimingWindows);

        for (int i = 0; i < int(cases.size()); ++i) {
            SCOPED_TRACE(cases[i].name);
            // When the simulator sent each window's pieces, in ms after the
            // window's tick; empty when they were not sent as timed.
            QList<QList<double>> sent;
            if (!cases[i].periodic) {
                ASSERT_TRUE(sims[i]->waitFor("TIMED ", (round + 1) * TimingWindows));
                const QList<QByteArray> lines = sims[i]->linesStarting("TIMED ").mid(round * TimingWindows);
                for (int w = 0; w < TimingWindows; ++w) {
                    QList<double> times;
                    const auto tick = std::chrono::duration_cast<std::chrono::microseconds>(
                                          tickAt.value(w).time_since_epoch())
                                          .count();
                    for (const QByteArray &us : lines.value(w).split(' ').value(2).split(','))
                        if (!us.isEmpty() && us != "flushed")
                            times << double(us.toLongLong() - tick) / 1000;
                    sent << times;
                }
            }
            // How far the machine moved a window's frame from its plan (ms): its
            // pieces late against each other, as the simulator sent them, and
            // the event loop held up while they came; infinite when they were
            // not sent as timed or came so late that they may have run into
            // the next tick.
            const auto moved = [&](int w, const QList<int> &plan) {
                const QList<double> &times = sent.value(w);
                if (times.size() != plan.size())
                    return std::numeric_limits<double>::infinity();
                qint64 loopHeldUp = 0;
                for (const auto &[end, length] : holds.value(w))
                    if (double(end) >= times.first() - 5 && double(end - length) <= times.last() + 5)
                        loopHeldUp = std::max(loopHeldUp, length);
                if (times.last() - plan.last() + double(loopHeldUp) + 20 >= Engine::PollInterval - plan.last())
                    return std::numeric_limits<double>::infinity();
                return std::abs((times.last() - times.first()) - (plan.last() - plan.first())) + double(loopHeldUp);
            };
            QStringList expected;
            int decided = 0;
            for (int w = 0; w < TimingWindows; ++w) {
                const Window &timed = cases[i].windows[w];
                Expect e = timed.expect;
                if (e == Expect::Either || timed.frames.isEmpty()) {
                } else if (timed.nearTheLimit) {
                    if (moved(w, timed.frames.first()) > 3)
                        e = Expect::Either;
                    else
                        ++decided;
                } else {
                    const QList<int> &plan = timed.frames.first();
                    const int fromTheLimit = std::abs(plan.last() - plan.first()
                                                      - TcpClient::DefaultFrameCompletionLimit);
                    if (moved(w, plan) + 2 >= fromTheLimit)
                        e = Expect::Either;
                }
                expected << (e == Expect::Read   ? QStringLiteral("read")
                             : e == Expect::Lost ? QStringLiteral("lost")
                                                 : outcomes[i].value(w));
            }
            EXPECT_EQ(outcomes[i].join(u' ').toStdString(), expected.join(u' ').toStdString())
                << "event loop held up (ms): " << [&] {
                       std::string text;
                       for (const qint64 ms : heldUp)
                           text += std::to_string(ms) + ' ';
                       return text;
                   }();
            if (cases[i].name == std::string_view("HalvesJustInsideTheLimit"))
                nearDecided += decided;
        }
    }

    for (int i = 0; i < int(cases.size()); ++i) {
        SCOPED_TRACE(cases[i].name);
        QStringList connectionRows;
        for (const EventRow &r : rows(i + 1))
            if (r.Evento != QStringLiteral("Entrada") && r.Evento != QStringLiteral("Saida"))
                connectionRows << r.Evento;
        EXPECT_EQ(connectionRows, QStringList{QStringLiteral("Conexao")});
        EXPECT_EQ(sims[i]->linesStarting("DISCONNECTED ").size(), 0);
        EXPECT_EQ(sims[i]->linesStarting("ERROR").size(), 0);
    }
    if (nearDecided < 4 && !HasFailure())
        GTEST_SKIP() << "the machine held the processes up in all but " << nearDecided
                     << " windows near the limit: those frames could not be judged";
}

} // namespace
