#include "checkwatch.h"

#include "procfs.h"

#include <QFile>

namespace zelto::soak {

namespace {

// The program's own event writer (in a build that names it), which may read
// more than the check beside a large table of the system's it writes to.
const QString kWriterName = QStringLiteral("zelto-writer");

// A thread's read calls so far; -1 when it is gone.
qint64 readCalls(qint64 pid, qint64 tid)
{
    QFile io(QStringLiteral("/proc/%1/task/%2/io").arg(pid).arg(tid));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("syscr:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

} // namespace

bool CheckWatch::sample(qint64 pid, double ms)
{
    if (m_ended)
        return false;
    for (const qint64 tid : test::threadsOf(pid))
        if (const qint64 reads = readCalls(pid, tid); reads >= 0)
            m_readsOf[tid] = reads;
    for (const auto &[tid, reads] : m_readsOf)
        if (tid != pid && reads > m_reads && reads >= kReads && test::threadName(pid, tid) != kWriterName) {
            m_tid = tid;
            m_reads = reads;
        }
    if (m_tid == 0)
        return false;
    if (readCalls(pid, m_tid) >= 0) {
        m_lastSeenMs = ms;
        return false;
    }
    m_ended = true;
    return true;
}

} // namespace zelto::soak
