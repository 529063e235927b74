#pragma once

#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/sqlite/database.h"
#include "wait.h"

#include <QObject>
#include <QStringList>

#include <chrono>

namespace zelto::test {

// An event writer on `db` that records the words of each store state it
// hands out (each change once), with device 03's first row queued. Its
// stop waits at most `stopWait` for the rows still queued.
struct TellingWriter {
    explicit TellingWriter(Database &db, std::chrono::milliseconds stopWait = EventWriterSettings{}.stopWait) : log(db)
    {
        using namespace std::chrono_literals;
        log.setStoreListener(&context, [this](const StoreState &state) {
            if (const QString text = storeWords(state).text(); told.isEmpty() || told.last() != text)
                told << text;
        });
        EventWriterSettings settings;
        settings.firstPause = 10ms;
        settings.longestPause = 20ms;
        settings.stopWait = stopWait;
        log.startBackgroundWriter(settings);
        logRow(3, "antes");
    }
    // Queues a row of device k.
    void logRow(int k, const char *local) { log.GravaMov(k, "Entrada", local, "10.0.0.1", 5000, "00001", "Portaria"); }
    // Whether every row queued was stored in time.
    bool allStored()
    {
        return waitUntil([&] { return log.pendingRows() == 0; }, timeout::Background);
    }
    // Whether the first row was stored in time.
    bool firstRowStored() { return allStored(); }
    // Queues device 03's next row.
    void logNextRow() { logRow(3, "depois"); }
    // Every text told, for a failure's message.
    std::string toldText() const { return told.join(QStringLiteral(" | ")).toStdString(); }

    QObject context;
    QStringList told;
    EventLog log;
};

} // namespace zelto::test
