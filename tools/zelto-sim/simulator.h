#pragma once

#include "simdevice.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace zelto::sim {

// "port=5001,model=044,id=12345,period=500[,inputs=N][,outputs=N]".
// Without inputs/outputs the counts follow the model code (044: 4, 022: 2,
// 011: 1, anything else: 4). An ID of fewer than five digits gets leading
// zeros. On error, nothing and a message.
std::optional<DeviceConfig> parseDeviceSettings(const QString &settings, QString *error);

// The devices of one process and the control lines that drive them, from
// standard input and from a schedule file.
class Simulator : public QObject
{
    Q_OBJECT
public:
    Simulator(const std::vector<DeviceConfig> &devices, const QHostAddress &bind, bool verbose,
              QObject *parent = nullptr);
    ~Simulator() override;

    // Starts every device. False when one cannot listen.
    bool start();

    // Reads control lines from standard input until it ends.
    void watchStandardInput();

    // Lines "<ms> <control line>", run that many ms after the call. Blank
    // lines and lines starting with '#' are skipped.
    bool loadSchedule(const QString &path, QString *error);

    // One control line; prints "OK <line>" or "ERROR <reason>: <line>".
    void execute(const QByteArray &line);

private:
    void onStandardInput();
    SimDevice *device(const QByteArray &ref) const;
    QByteArray run(const QList<QByteArray> &words);

    std::vector<std::unique_ptr<SimDevice>> m_devices;
    QSocketNotifier *m_stdin = nullptr;
    QByteArray m_stdinBuffer;
};

} // namespace zelto::sim
