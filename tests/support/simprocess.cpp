/*
 * Runs the simulator as a child process and talks to it in lines of text. start() passes the
 * devices as arguments, waits for one LISTEN line per device and takes the ports from them. Output
 * is drained only when a reader asks: lines(), linesStarting(), received() and waitFor() all go
 * through collect(), which keeps whole lines for later searches.
 */
#include "simprocess.h"
#include "wait.h"

#include <QTest>
#include <gtest/gtest.h>

namespace zelto::test {

SimProcess::~SimProcess()
{
    // The quit line lets the program end by itself; kill() follows only if it has not ended after
    // 2000 ms.
    if (m_process.running()) {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(2000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
}

bool SimProcess::start(const QList<Device> &devices, const QStringList &extraArgs)
{
    const QString program = qEnvironmentVariable("ZELTO_SIM");
    if (program.isEmpty()) {
        ADD_FAILURE() << "ZELTO_SIM is not set";
        return false;
    }
    QStringList args = extraArgs;
    // A default Device gives "port=0,model=044,id=00001,period=100"; further settings follow after
    // a comma.
    for (const Device &d : devices)
        args << QStringLiteral("--device")
             << QStringLiteral("port=0,model=%1,id=%2,period=%3").arg(d.model, d.id).arg(d.period)
                    + (d.settings.isEmpty() ? QString() : QLatin1Char(',') + d.settings);
    if (!m_process.start(program, args)) {
        ADD_FAILURE() << "zelto-sim did not start: " << m_process.error().toStdString();
        return false;
    }
    if (!waitFor("LISTEN ", int(devices.size()))) {
        ADD_FAILURE() << "zelto-sim did not listen: " << m_process.takeError().toStdString();
        return false;
    }
    for (const QByteArray &line : linesStarting("LISTEN "))
        m_ports.append(quint16(line.split(' ').value(1).toUInt()));
    return true;
}

void SimProcess::send(const QString &line)
{
    m_process.write(line.toUtf8() + '\n');
}

void SimProcess::collect()
{
    m_partialLine += m_process.takeOutput();
    qsizetype end;
    // Output can stop in the middle of a line: after "RX 50" the piece waits in m_partialLine
    // until its newline comes.
    while ((end = m_partialLine.indexOf('\n')) >= 0) {
        m_lines.append(m_partialLine.left(end).trimmed());
        m_partialLine.remove(0, end + 1);
    }
}

QList<QByteArray> SimProcess::lines()
{
    collect();
    return m_lines;
}

QList<QByteArray> SimProcess::linesStarting(const QByteArray &prefix)
{
    QList<QByteArray> out;
    for (const QByteArray &line : lines())
        if (line.startsWith(prefix))
            out.append(line);
    return out;
}

QList<QByteArray> SimProcess::received(quint16 port)
{
    QList<QByteArray> frames;
    // The blank after the number keeps port 500 from matching the lines of port 5001.
    const QByteArray prefix = "RX " + QByteArray::number(port) + ' ';
    for (const QByteArray &line : linesStarting(prefix))
        frames.append(QByteArray::fromHex(line.split(' ').value(2)));
    return frames;
}

bool SimProcess::waitFor(const QByteArray &prefix, int count, int timeoutMs)
{
    return zelto::test::waitUntil([&] { return linesStarting(prefix).size() >= count; },
                                  std::chrono::milliseconds(timeoutMs));
}

} // namespace zelto::test
