// libzelto_slowsync.so delays each of a program's syncs and passes it on as
// itself: the library loaded under it (libzelto_iorecord.so, which records
// the call it was given) sees each fdatasync as an fdatasync and each fsync
// as an fsync, in the program's order, whichever kind came first.

#include "cutmodel.h"
#include "iolog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <vector>

namespace {

constexpr int kDelayMs = 50;

// The kinds of the syncs the recorder saw, in order: true for fdatasync.
std::vector<bool> syncsRecorded(const std::string &log)
{
    std::vector<bool> dataOnly;
    for (const zelto::powercut::Record &record : zelto::powercut::readLog(log))
        if (record.kind == static_cast<std::uint32_t>(zelto::iolog::Kind::Sync))
            dataOnly.push_back(record.a == 1);
    return dataOnly;
}

} // namespace

TEST(SlowSync, EachSyncIsDelayedAndPassedOnAsItself)
{
    const struct {
        QStringList calls;
        std::vector<bool> recorded;
    } cases[] = {
        {{QStringLiteral("fdatasync"), QStringLiteral("fsync")}, {true, false}},
        {{QStringLiteral("fsync"), QStringLiteral("fdatasync"), QStringLiteral("fsync")}, {false, true, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.calls.join(QLatin1Char(' ')).toStdString());
        QTemporaryDir work;
        ASSERT_TRUE(work.isValid());
        const QString folder = work.filePath(QStringLiteral("files"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString log = work.filePath(QStringLiteral("io.log"));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The recorder under the delay: what the delay passes on reaches it.
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ZELTO_SLOWSYNC_LIBRARY) + QLatin1Char(':')
                                                             + QStringLiteral(ZELTO_IORECORD_LIBRARY));
        environment.insert(QStringLiteral("ZELTO_SLOW_SYNC_MS"), QString::number(kDelayMs));
        environment.insert(QStringLiteral("ZELTO_IO_RECORD_DIR"), folder);
        environment.insert(QStringLiteral("ZELTO_IO_RECORD_LOG"), log);
        // Under AddressSanitizer its runtime would have to come before the
        // preloaded libraries.
        const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? QString() : QStringLiteral(":"))
                                                               + QStringLiteral("verify_asan_link_order=0"));
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.setProcessChannelMode(QProcess::ForwardedChannels);
        QElapsedTimer timer;
        timer.start();
        probe.start(QStringLiteral(ZELTO_SLOWSYNC_PROBE), QStringList{folder} + c.calls);
        ASSERT_TRUE(probe.waitForFinished(30'000));
        const qint64 took = timer.elapsed();
        ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.exitCode(), 0);

        EXPECT_EQ(syncsRecorded(log.toStdString()), c.recorded);
        EXPECT_GE(took, kDelayMs * c.calls.size()) << "each sync was delayed";
    }
}
