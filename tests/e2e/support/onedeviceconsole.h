#pragma once

// The program's own objects (main window, dashboard, engine, storage) with
// one device registered, simulated by zelto-sim on a real local socket.

#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "recordingbeeper.h"
#include "scripteddialogs.h"
#include "shell/tfmenu.h"
#include "simprocess.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace zelto::test {

// Dialogs scripted and beeps recorded for the test's span, in a work folder
// of its own. The test starts the simulator, registers its device and makes
// the main window (`menu`), which goes before the dialogs and the beeper.
class OneDeviceConsole : public ::testing::Test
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

    // Device 01, "DEPOSITO" (serial 00031, four inputs and four outputs,
    // input 1 "PORTA"), connected at once to the simulator's first port:
    // after sim.start().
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

    // Whether device 01's event log holds a row of this status.
    bool rowLogged(const QString &status)
    {
        Database db;
        db.open(folder.databasePath());
        for (const EventRow &r : EventLog(db).rows(1))
            if (r.Status == status)
                return true;
        return false;
    }

    // The polls the simulated device received so far.
    qsizetype polls() { return sim.received(sim.port(0)).size(); }

    ScriptedDialogs script;
    RecordingBeeper beeps;
    WorkFolder folder;
    SimProcess sim;
    std::unique_ptr<TFmenu> menu;
};

} // namespace zelto::test
