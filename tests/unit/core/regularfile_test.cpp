#include "core/regularfile.h"

#include "openhook.h"
#include "pipewatchdog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelto;
using Cause = FileRefusal::Cause;
using zelto::test::BeforeOpen;
using zelto::test::hadToDrain;
using zelto::test::hadToUnblock;
using zelto::test::RefusedOpen;

namespace {

constexpr qint64 kBound = 16;

bool put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

// What readRegularFile gives for `path`: the bytes, or the refusal.
struct Outcome {
    std::optional<QByteArray> bytes;
    FileRefusal why{Cause::Unreadable, -1};
};

Outcome readAt(const QString &path, qint64 bound = kBound)
{
    Outcome outcome;
    outcome.bytes = readRegularFile(path, bound, &outcome.why);
    return outcome;
}

void expectRefused(const Outcome &outcome, Cause cause)
{
    EXPECT_EQ(outcome.bytes, std::nullopt);
    EXPECT_EQ(int(outcome.why.cause), int(cause));
}

class RegularFileTest : public ::testing::Test
{
protected:
    QString at(const QString &name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

} // namespace

// A regular file is read whole up to the bound, an empty one included; one
// byte more is refused.
TEST_F(RegularFileTest, ARegularFileIsReadWholeUpToTheBound)
{
    const struct {
        const char *name;
        qint64 bound;
        qint64 size;
        bool read;
    } cases[] = {
        {"empty", kBound, 0, true},
        {"one byte", kBound, 1, true},
        {"exactly at the bound", kBound, kBound, true},
        {"one over the bound", kBound, kBound + 1, false},
        {"far over the bound", kBound, 10 * kBound, false},
        {"empty, at a bound of 0", 0, 0, true},
        {"one byte, at a bound of 0", 0, 1, false},
        {"beyond the first read's room", 10000, 10000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes(c.size, Qt::Uninitialized);
        for (qint64 i = 0; i < c.size; ++i)
            bytes[i] = char('a' + i % 26);
        ASSERT_TRUE(put(at(QStringLiteral("f")), bytes));
        const Outcome outcome = readAt(at(QStringLiteral("f")), c.bound);
        if (c.read)
            EXPECT_EQ(outcome.bytes, bytes);
        else
            expectRefused(outcome, Cause::BeyondBound);
    }
}

// What is not a regular file is refused with its cause, and never waited on:
// a pipe without a writer (or a link to one) is not opened to be read.
TEST_F(RegularFileTest, WhatIsNotARegularFileIsRefusedWithoutWaiting)
{
    ASSERT_TRUE(put(at(QStringLiteral("file")), "x"));
    const auto nothing = [](const QString &) { return true; };
    const struct {
        const char *name;
        const char *entry; // where it stands in the folder
        std::function<bool(const QString &)> make;
        Cause cause;
    } cases[] = {
        {"nothing", "none", nothing, Cause::Missing},
        {"a link to nothing", "dangling", [&](const QString &p) { return QFile::link(at(QStringLiteral("none")), p); },
         Cause::Missing},
        {"below a file", "file/x", nothing, Cause::Missing},
        {"a folder", "folder", [](const QString &p) { return QDir().mkdir(p); }, Cause::Folder},
        {"a pipe", "pipe", makeFifo, Cause::NotAFile},
        {"a link to a pipe", "pipelink", [&](const QString &p) { return QFile::link(at(QStringLiteral("pipe")), p); },
         Cause::NotAFile},
        {"a link to a device", "device", [](const QString &p) { return QFile::link(QStringLiteral("/dev/zero"), p); },
         Cause::NotAFile},
        {"a link to itself", "loop", [](const QString &p) { return QFile::link(p, p); }, Cause::Unreadable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = at(QString::fromUtf8(c.entry));
        ASSERT_TRUE(c.make(path));
        Outcome outcome;
        EXPECT_FALSE(hadToUnblock(path, [&] { outcome = readAt(path); }));
        expectRefused(outcome, c.cause);
        EXPECT_EQ(outcome.why.error, c.cause == Cause::Unreadable ? ELOOP : 0);
    }
}

TEST_F(RegularFileTest, ALinkToARegularFileIsRead)
{
    ASSERT_TRUE(put(at(QStringLiteral("target")), "held"));
    ASSERT_TRUE(QFile::link(QStringLiteral("target"), at(QStringLiteral("link"))));
    EXPECT_EQ(readAt(at(QStringLiteral("link"))).bytes, QByteArray("held"));
}

// A file that tells no size (the system's own, under /proc) is read for what
// it holds, and refused once one byte past the bound is read.
TEST_F(RegularFileTest, AFileThatTellsNoSizeIsReadOnlyUpToTheBound)
{
    const QString status = QStringLiteral("/proc/self/status");
    struct stat told {
    };
    if (::stat(QFile::encodeName(status).constData(), &told) != 0 || !S_ISREG(told.st_mode) || told.st_size != 0)
        GTEST_SKIP() << "no file here tells a size of 0 for what it holds";
    const Outcome whole = readAt(status, 1 << 20);
    ASSERT_TRUE(whole.bytes);
    EXPECT_TRUE(whole.bytes->startsWith("Name:"));
    expectRefused(readAt(status, 8), Cause::BeyondBound);
}

// What stands at the path may change between the look at it and its open:
// what was opened is looked at again before a byte is read, and the open
// itself cannot wait for a pipe's writer.
TEST_F(RegularFileTest, WhatChangesBetweenTheLookAndTheOpenIsSeen)
{
    const QString path = at(QStringLiteral("changing"));
    const auto remove = [&] { QFile::remove(path); };
    const struct {
        const char *name;
        std::function<void()> change;
        Cause cause;
    } cases[] = {
        {"removed", remove, Cause::Missing},
        {"replaced by a pipe",
         [&] {
             remove();
             makeFifo(path);
         },
         Cause::NotAFile},
        {"replaced by a folder",
         [&] {
             remove();
             QDir().mkdir(path);
         },
         Cause::Folder},
        {"grown beyond the bound", [&] { put(path, QByteArray(kBound + 1, 'x')); }, Cause::BeyondBound},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path).removeRecursively();
        QFile::remove(path);
        ASSERT_TRUE(put(path, "small"));
        Outcome outcome;
        const BeforeOpen change(path, c.change);
        EXPECT_FALSE(hadToUnblock(path, [&] { outcome = readAt(path); }));
        ASSERT_TRUE(change.fired()) << "the read did not open the file through open(2)";
        expectRefused(outcome, c.cause);
    }
}

// The start of a regular file is read whatever its size; anything else is
// refused as a whole read refuses it, a pipe put there between the look and
// the open included, and never waited on.
TEST_F(RegularFileTest, TheStartOfARegularFileIsReadWhateverItsSize)
{
    const QByteArray large(3 * 4096 + 5, 'j');
    const struct {
        const char *name;
        QByteArray bytes;
        qint64 size;
        QByteArray start;
    } files[] = {
        {"larger than the start", large, 8, large.left(8)},
        {"shorter than the start", "abc", 8, "abc"},
        {"empty", "", 8, ""},
        {"a start of nothing", "abc", 0, ""},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        const QString path = at(QString::fromUtf8(f.name));
        ASSERT_TRUE(put(path, f.bytes));
        EXPECT_EQ(readRegularFileStart(path, f.size), f.start);
    }
    const QString folder = at(QStringLiteral("folder"));
    const QString pipe = at(QStringLiteral("pipe"));
    const QString replaced = at(QStringLiteral("replaced"));
    ASSERT_TRUE(QDir().mkdir(folder) && makeFifo(pipe) && put(replaced, "x"));
    const BeforeOpen change(replaced, [&] {
        QFile::remove(replaced);
        makeFifo(replaced);
    });
    const struct {
        const char *name;
        QString path;
        Cause cause;
    } refused[] = {
        {"nothing", at(QStringLiteral("none")), Cause::Missing},
        {"a folder", folder, Cause::Folder},
        {"a pipe", pipe, Cause::NotAFile},
        {"a pipe put there before the open", replaced, Cause::NotAFile},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        FileRefusal why;
        std::optional<QByteArray> start;
        EXPECT_FALSE(hadToUnblock(r.path, [&] { start = readRegularFileStart(r.path, 8, &why); }));
        EXPECT_EQ(start, std::nullopt);
        EXPECT_EQ(int(why.cause), int(r.cause));
    }
    EXPECT_TRUE(change.fired());
}

// Whether something else than a regular file stands at a path, from a look
// that opens nothing: a pipe is told without being waited on.
TEST_F(RegularFileTest, WhatStandsAtAPathIsToldWithoutOpeningIt)
{
    ASSERT_TRUE(put(at(QStringLiteral("file")), "x"));
    ASSERT_TRUE(QDir().mkdir(at(QStringLiteral("folder"))));
    ASSERT_TRUE(makeFifo(at(QStringLiteral("pipe"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("file"), at(QStringLiteral("link"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), at(QStringLiteral("device"))));
    const struct {
        const char *entry;
        bool other;
    } cases[] = {
        {"file", false},  {"link", false}, {"none", false},  {"file/x", false},
        {"folder", true}, {"pipe", true},  {"device", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        const QString path = at(QString::fromUtf8(c.entry));
        bool other = false;
        EXPECT_FALSE(hadToUnblock(path, [&] { other = holdsOtherThanARegularFile(path); }));
        EXPECT_EQ(other, c.other);
    }
}

// A file the system refuses to open is refused with the system's cause. The
// open is refused in the system's place: the superuser (as CI runs) opens a
// file whatever its permissions.
TEST_F(RegularFileTest, AFileThatCannotBeOpenedIsUnreadable)
{
    const struct {
        int error;
        const char *text;
    } cases[] = {
        {EACCES, "sem permissão de leitura"},
        {EIO, "erro de leitura no disco"},
    };
    const QString path = at(QStringLiteral("refused"));
    ASSERT_TRUE(put(path, "x"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const RefusedOpen refused(path, c.error);
        const Outcome outcome = readAt(path);
        EXPECT_TRUE(refused.fired());
        expectRefused(outcome, Cause::Unreadable);
        EXPECT_EQ(outcome.why.error, c.error);
        EXPECT_EQ(refusalText(outcome.why), QString::fromUtf8(c.text));
    }
}

// A file is written anew only where nothing stands or a regular file does;
// what else stands there is left as it is and never waited on, a pipe put
// there between the look and the open included.
TEST_F(RegularFileTest, OnlyARegularFileIsOpenedToBeWritten)
{
    const auto nothing = [](const QString &) { return true; };
    const struct {
        const char *name;
        const char *entry;
        std::function<bool(const QString &)> make;
        std::optional<Cause> cause; // std::nullopt: opened, and empty
    } cases[] = {
        {"nothing", "new", nothing, std::nullopt},
        {"a regular file", "old", [](const QString &p) { return put(p, "older"); }, std::nullopt},
        {"below a missing folder", "none/x", nothing, Cause::Missing},
        {"a folder", "folder", [](const QString &p) { return QDir().mkdir(p); }, Cause::Folder},
        {"a pipe", "pipe", makeFifo, Cause::NotAFile},
        {"a link to a device", "device", [](const QString &p) { return QFile::link(QStringLiteral("/dev/null"), p); },
         Cause::NotAFile},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = at(QString::fromUtf8(c.entry));
        ASSERT_TRUE(c.make(path));
        std::unique_ptr<QFile> file;
        FileRefusal why;
        EXPECT_FALSE(hadToDrain(path, [&] { file = openRegularFileToWrite(path, &why); }));
        if (c.cause) {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(int(why.cause), int(*c.cause));
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->isWritable());
        EXPECT_EQ(file->write("new"), 3);
        file.reset();
        EXPECT_EQ(readAt(path).bytes, QByteArray("new"));
    }
    {
        SCOPED_TRACE("replaced by a pipe between the look and the open");
        const QString path = at(QStringLiteral("changing"));
        ASSERT_TRUE(put(path, "older"));
        const BeforeOpen change(path, [&] {
            QFile::remove(path);
            makeFifo(path);
        });
        std::unique_ptr<QFile> file;
        FileRefusal why;
        EXPECT_FALSE(hadToDrain(path, [&] { file = openRegularFileToWrite(path, &why); }));
        ASSERT_TRUE(change.fired());
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(int(why.cause), int(Cause::NotAFile));
    }
}
