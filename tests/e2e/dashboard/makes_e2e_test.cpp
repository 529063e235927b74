// Devices of other makes (other bytes 2-8 in their status frames) from a
// simulated device on a real local socket, against the program's own
// objects (main window, dashboard, engine, storage).
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "recordingbeeper.h"
#include "scripteddialogs.h"
#include "shell/tfmenu.h"
#include "simprocess.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "wait.h"
#include "workfolder.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace zelto;
using zelto::test::SimProcess;
using zelto::test::WorkFolder;

namespace {

// A make: bytes 2-8 of the simulated device's frames (zelto-sim's make=).
struct MakeCase {
    const char *name;
    const char *make;
};

// Bytes 2-8 that share "ZELT" with ours (a maker's next model), that
// change from frame to frame, and letters of another make.
const MakeCase MakeCases[] = {
    {"MTZELT2", "MTZELT2"},
    {"ZELTO00", "ZELTO00"},
    {"Changing", "changing"},
    {"ABCDEFG", "ABCDEFG"},
};

class MakeE2E : public ::testing::TestWithParam<MakeCase>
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

    void registerDevice()
    {
        Database db;
        db.open(folder.databasePath());
        DeviceRow row;
        row.Numero = QStringLiteral("01");
        row.Local = QStringLiteral("DEPOSITO");
        row.NumSerie = QStringLiteral("00031");
        row.Modelo = QStringLiteral("ZELTO44");
        row.NumEnt = 4;
        row.NumSai = 4;
        row.IP = QStringLiteral("127.0.0.1");
        row.Porta = QString::number(sim.port(0));
        row.Conectar_aut = true;
        row.Ordem = QStringLiteral("01");
        row.ent[0].desc = QStringLiteral("PORTA");
        DeviceTable(db).save(row);
    }

    bool rowLogged(const QString &status)
    {
        Database db;
        db.open(folder.databasePath());
        for (const EventRow &r : EventLog(db).rows(1))
            if (r.Status == status)
                return true;
        return false;
    }

    qsizetype polls() { return sim.received(sim.port(0)).size(); }

    ScriptedDialogs script;
    RecordingBeeper beeps;
    WorkFolder folder;
    SimProcess sim;
    std::unique_ptr<TFmenu> menu;
};

// A device of the make, a frame every 100 ms: its frames are read (each
// answered with a poll, its input's change logged) and its link is never
// dropped.
TEST_P(MakeE2E, ItsFramesAreReadAndAnsweredOnOneLink)
{
    ASSERT_TRUE(sim.start(
        {{QStringLiteral("044"), QStringLiteral("00031"), 100, QStringLiteral("make=%1").arg(GetParam().make)}}));
    registerDevice();
    menu = std::make_unique<TFmenu>();
    menu->FormShow();
    ASSERT_NE(menu->dashboard(), nullptr);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return polls() >= 4; }, zelto::test::timeout::Process))
        << "the device's frames were not answered";

    sim.send(QStringLiteral("input @1 1 on"));
    EXPECT_TRUE(zelto::test::waitUntil([&] { return rowLogged(QStringLiteral("DEPOSITO: E01: PORTA - ON")); },
                                       zelto::test::timeout::Process));
    const qsizetype before = polls();
    EXPECT_TRUE(zelto::test::waitUntil([&] { return polls() >= before + 4; }, zelto::test::timeout::Process));
    EXPECT_EQ(sim.linesStarting("CONNECTED ").size(), 1) << "the link was never dropped";
}

INSTANTIATE_TEST_SUITE_P(Makes, MakeE2E, ::testing::ValuesIn(MakeCases),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

} // namespace
