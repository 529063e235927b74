/*
 * Drives a sqlite3 shell through its standard input and keeps count by the dots it prints back.
 * start() queues the table's creation; from then on each batch of dots reaching readOutput() leads
 * to the next send(), directly or through the pause timer, until stop() drains the shell. The
 * exchange advances on Qt signals, so the caller's event loop must run between start() and stop().
 */
#include "otherwriter.h"

#include "storage/sqlite/database.h"

#include <QSqlQuery>

#include <exception>
#include <utility>

namespace zelto::soak {

namespace {

// Lines kept in the shell's input when it writes without a pause.
constexpr qint64 kWindow = 64;

} // namespace

OtherWriter::OtherWriter(QString databasePath, int pauseMs, Transactions transactions)
    : m_path(std::move(databasePath)), m_pauseMs(pauseMs), m_transactions(transactions)
{
    m_pause.setSingleShot(true);
    QObject::connect(&m_pause, &QTimer::timeout, &m_shell, [this] { send(); });
    QObject::connect(&m_shell, &QProcess::readyReadStandardOutput, &m_shell, [this] { readOutput(); });
    QObject::connect(&m_shell, &QProcess::readyReadStandardError, &m_shell, [this] { readErrors(); });
}

OtherWriter::~OtherWriter()
{
    stop();
}

bool OtherWriter::start()
{
    m_shell.start(QStringLiteral("sqlite3"), {m_path});
    if (!m_shell.waitForStarted(10000))
        return false;
    m_shell.write(".timeout 5000\nCREATE TABLE IF NOT EXISTS other_program(n);\n.print .\n");
    // The CREATE TABLE has a marker too and counts as the first statement, so the first row
    // inserted gets the value 1.
    ++m_sent;
    m_clock.start();
    return true;
}

// The next INSERT, or the window's worth of them without a pause.
void OtherWriter::send()
{
    if (m_stopped)
        return;
    QByteArray lines;
    // m_over + 1 allows a single INSERT in flight. Without a pause, the first dot gives m_over = 1
    // and upTo = 65, so values 1 to 64 are queued; each further dot makes room for one more.
    const qint64 upTo = m_pauseMs > 0 ? m_over + 1 : m_over + kWindow;
    const bool readFirst = m_transactions == Transactions::ReadFirst;
    for (; m_sent < upTo; ++m_sent) {
        if (readFirst)
            lines += "BEGIN;\nSELECT n FROM other_program ORDER BY rowid DESC LIMIT 1;\n";
        lines += "INSERT INTO other_program VALUES (" + QByteArray::number(m_sent) + ");\n";
        if (readFirst)
            lines += "COMMIT;\n";
        lines += ".print .\n";
    }
    m_shell.write(lines);
}

void OtherWriter::readOutput()
{
    const QByteArray out = m_shell.readAllStandardOutput();
    // A marker is the only output holding a dot: the SELECT prints whole numbers.
    m_over += out.count('.');
    if (m_pauseMs > 0) {
        // Only the table's creation is over when m_over is 1, so the first INSERT goes out without
        // a pause.
        if (m_over == m_sent && !m_pause.isActive())
            m_pause.start(m_over == 1 ? 0 : m_pauseMs);
    } else {
        send();
    }
}

void OtherWriter::readErrors()
{
    // Output may arrive cut in mid-line, so the piece after the last newline waits here for the
    // next read.
    m_errorTail += m_shell.readAllStandardError();
    qsizetype end = 0;
    while ((end = m_errorTail.indexOf('\n')) >= 0) {
        const QByteArray line = m_errorTail.left(end).trimmed();
        m_errorTail.remove(0, end + 1);
        if (line.contains("database is locked") || line.contains("Error:") || line.contains("error")) {
            if (m_refused++ == 0)
                m_firstRefusal = QString::fromUtf8(line);
        }
    }
}

void OtherWriter::stop()
{
    if (m_stopped)
        return;
    // Set before the waits below, which can still deliver output: readOutput() then counts the
    // dots, but send() writes nothing more.
    m_stopped = true;
    // Taken before the shell drains, so that wait is left out; 0 when start() never got the shell
    // running.
    m_writingMs = m_clock.isValid() ? m_clock.elapsed() : 0;
    m_pause.stop();
    if (m_shell.state() == QProcess::NotRunning)
        return;
    // End of input makes the shell exit once it has run what is queued.
    m_shell.closeWriteChannel();
    if (!m_shell.waitForFinished(10000)) {
        m_shell.terminate();
        if (!m_shell.waitForFinished(5000))
            m_shell.kill();
        m_shell.waitForFinished(5000);
    }
    readOutput();
    readErrors();
}

double OtherWriter::secondsWriting() const
{
    const qint64 ms = m_writingMs >= 0 ? m_writingMs : (m_clock.isValid() ? m_clock.elapsed() : 0);
    return double(ms) / 1000.0;
}

qint64 OtherWriter::rowsWritten(const QString &databasePath)
{
    try {
        Database db;
        db.open(databasePath);
        QSqlQuery q(db.connection());
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM other_program")) && q.next() ? q.value(0).toLongLong() : -1;
    } catch (const std::exception &) {
        return -1;
    }
}

} // namespace zelto::soak
