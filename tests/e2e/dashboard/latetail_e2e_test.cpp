// A late frame tail from a simulated device on a real local socket, against
// the program's own objects (main window, dashboard, engine, storage).
#include "wait.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "recordingbeeper.h"
#include "scripteddialogs.h"
#include "shell/tfmenu.h"
#include "simprocess.h"
#include "storage/database.h"
#include "storage/devicerow.h"
#include "storage/eventlog.h"
#include "workfolder.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using namespace zelto;
using zelto::test::SimProcess;
using zelto::test::WorkFolder;

namespace {

class LateTailE2E : public ::testing::Test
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
        DeviceTable(db).save(row);
    }

    qsizetype polls() { return sim.received(sim.port(0)).size(); }

    ScriptedDialogs script;
    RecordingBeeper beeps;
    WorkFolder folder;
    SimProcess sim;
    std::unique_ptr<TFmenu> menu;
};

// Frames every 100 ms with inputs 7-10 on, so that byte 14 of every frame is
// '<'; one frame goes out in two halves 300 ms apart, its head given up
// meanwhile. The polls go on without the link being dropped.
TEST_F(LateTailE2E, LateTailWithAChannelByteLtCostsNeitherPollsNorTheLink)
{
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00031"), 100}}));
    for (int k = 7; k <= 10; ++k)
        sim.send(QStringLiteral("input @1 %1 on").arg(k));
    registerDevice();
    menu = std::make_unique<TFmenu>();
    menu->FormShow();
    ASSERT_NE(menu->dashboard(), nullptr);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return polls() >= 2; }, zelto::test::timeout::Process));

    sim.send(QStringLiteral("mode @1 silent"));
    sim.send(QStringLiteral("frame @1 0,300"));
    ASSERT_TRUE(sim.waitFor("TIMED "));
    sim.send(QStringLiteral("mode @1 normal"));
    const qsizetype before = polls();

    EXPECT_TRUE(zelto::test::waitUntil([&] { return polls() >= before + 4; }, zelto::test::timeout::Process));
    EXPECT_EQ(sim.linesStarting("CONNECTED ").size(), 1) << "the link was never dropped";
    EXPECT_EQ(sim.linesStarting("TIMED ").size(), 1);
    EXPECT_NE(sim.linesStarting("TIMED ").value(0),
              QByteArray("TIMED " + QByteArray::number(sim.port(0)) + " flushed"));
}

} // namespace
