#pragma once

#include "childprocess.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <utility>

namespace zelto::test {

// The device simulator (zelto-sim) as a child process: devices on local
// ports, control lines on its standard input, its report lines collected.
class SimProcess
{
public:
    struct Device {
        // Further settings may be left out: {model, id, period}.
        Device(QString modelCode = QStringLiteral("044"), QString deviceId = QStringLiteral("00001"),
               int framePeriod = 100, QString furtherSettings = {})
            : model(std::move(modelCode)), id(std::move(deviceId)), period(framePeriod),
              settings(std::move(furtherSettings))
        {
        }
        QString model;
        QString id;
        int period;
        QString settings; // further device settings, e.g. "inputs=20,outputs=20"
    };

    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Starts one device per entry on free ports; false (with a test failure)
    // when the simulator does not come up.
    bool start(const QList<Device> &devices, const QStringList &extraArgs = {});

    // Port of the n-th device (0-based).
    quint16 port(int device) const { return m_ports.value(device); }
    const QList<quint16> &ports() const { return m_ports; }

    // Sends one control line, e.g. "input 5001 3 on".
    void send(const QString &line);

    // Every output line so far.
    QList<QByteArray> lines();
    // Lines starting with `prefix`.
    QList<QByteArray> linesStarting(const QByteArray &prefix);
    // Bytes of every frame the device on `port` received, in order.
    QList<QByteArray> received(quint16 port);

    // Waits (running the event loop) until `prefix` has been seen `count`
    // times in all.
    bool waitFor(const QByteArray &prefix, int count = 1, int timeoutMs = 10000);

private:
    void collect();

    ChildProcess m_process;
    QByteArray m_partialLine;
    QList<QByteArray> m_lines;
    QList<quint16> m_ports;
};

} // namespace zelto::test
