#include "disksyncs.h"
#include "filesizelimit.h"
#include "logcapture.h"
#include "modefileinputs.h"
#include "pipewatchdog.h"
#include "storage/settings/modefile.h"
#include "unwritable.h"
#include "workfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <gtest/gtest.h>

#include <functional>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace zelto;
using zelto::test::FileSizeLimit;
using zelto::test::hadToUnblock;
using zelto::test::ModeFileInput;
using zelto::test::Unwritable;
using zelto::test::WorkFolder;

namespace {

const QByteArray kCreatedN = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<Vek xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><Parametro "
                             "Id=\"CONFIG\"><Expansao>N</Expansao></Parametro></Vek>";

QByteArray document(const QByteArray &inside)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Vek xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">"
           + inside + "</Vek>";
}

WorkFolder::Options bare()
{
    return WorkFolder::Options{false, false, false, true};
}

void put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// What a write of the mode file is refused with; nothing when it is written.
std::optional<QString> writeRefusal()
{
    try {
        ModeFile::write(ModeFile::defaultPath(), "S");
    } catch (const ModeFileError &error) {
        return error.message();
    }
    return std::nullopt;
}

// How many bytes of `after` stand where `before` had others: what is left
// once the longest common beginning and end of both are taken away.
qsizetype changedBytes(const QByteArray &before, const QByteArray &after)
{
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype head = 0;
    while (head < shorter && before[head] == after[head])
        ++head;
    qsizetype tail = 0;
    while (tail < shorter - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    return after.size() - head - tail;
}

// "><Expansao>S</Expansao></Parametro>" in UTF-16: the most a switch adds.
constexpr qsizetype kLongestChange = 2 * 35;

const QString kInvalid = QStringLiteral("Arquivo de configuração inválido: Dados/config.xml");
const QString kTooLarge = QStringLiteral(
    "Não foi possível ler o arquivo de configuração Dados/config.xml: o arquivo é maior do que o tamanho aceito.");

// What the start reads from the mode file: the mode, or the message of the
// error that it cannot be read.
QString startReading()
{
    try {
        return ModeFile::readOrCreate(ModeFile::defaultPath());
    } catch (const ModeFileError &error) {
        return error.message();
    }
}

// The file type of what stands at `path` (the link itself for a link); 0
// when nothing does.
mode_t entryType(const QString &path)
{
    struct stat status {
    };
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

// Makes `path` a link to a character device that reads as nothing: a node
// made beside it where the system allows it, otherwise "/dev/null", which
// nobody but the superuser could replace. False where neither is safe.
bool makeDeviceLink(const QString &path)
{
    const QString node = QFileInfo(path).absolutePath() + QStringLiteral("/nulo");
    QString target = node;
    if (::mknod(QFile::encodeName(node).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        if (::geteuid() == 0)
            return false;
        target = QStringLiteral("/dev/null");
    }
    return QFile::link(target, path);
}

// Bytes this process has read so far through the system, from any file;
// nullopt where the system does not count them.
std::optional<qint64> bytesReadByThisProcess()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return std::nullopt;
}

} // namespace

TEST(ModeFile, CreatedContentIsExact)
{
    EXPECT_EQ(ModeFile::defaultPath(), "Dados/config.xml");
    EXPECT_EQ(ModeFile::createdContent(), kCreatedN);
    EXPECT_EQ(ModeFile::createdContent("S"), QByteArray(kCreatedN).replace(">N<", ">S<"));
    EXPECT_TRUE(ModeFile::createdContent("<&").contains("<Expansao>&lt;&amp;</Expansao>"));
}

TEST(ModeFile, StartUpReading)
{
    struct Case {
        const char *name;
        std::optional<QByteArray> file; // nullopt: no file
        QString mode;
        QByteArray fileAfter;
    };
    const QByteArray twoParams = document(
        "<Outro>x</Outro><Parametro Id=\"CONFIG\"><Expansao>S</Expansao><Expansao>N</Expansao></Parametro>"
        "<Parametro><Expansao>N</Expansao></Parametro>");
    const QList<Case> cases{
        {"missing file", std::nullopt, "N", kCreatedN},
        {"zero bytes", QByteArray(), "N", QByteArray()},
        {"N", kCreatedN, "N", kCreatedN},
        {"S", ModeFile::createdContent("S"), "S", ModeFile::createdContent("S")},
        {"lower-case s", ModeFile::createdContent("s"), "s", ModeFile::createdContent("s")},
        {"blank then S", ModeFile::createdContent(" S"), " S", ModeFile::createdContent(" S")},
        {"no Expansao", document("<Parametro Id=\"CONFIG\"/>"), "", document("<Parametro Id=\"CONFIG\"/>")},
        {"first Parametro, first Expansao", twoParams, "S", twoParams},
        {"any root name, no declaration", "<Config><Parametro><Expansao>S</Expansao></Parametro></Config>", "S",
         "<Config><Parametro><Expansao>S</Expansao></Parametro></Config>"},
    };
    for (const Case &c : cases) {
        WorkFolder folder(bare());
        if (c.file)
            put(ModeFile::defaultPath(), *c.file);
        EXPECT_EQ(ModeFile::readOrCreate(ModeFile::defaultPath()), c.mode) << c.name;
        EXPECT_EQ(contents(ModeFile::defaultPath()), c.fileAfter) << c.name;
    }
}

// A file that cannot be read as the mode file is reported at start-up and
// left alone; the next switch replaces it by a sound file with the new mode.
TEST(ModeFile, UnusableFilesAreReportedAndReplacedByTheNextSwitch)
{
    struct Case {
        const char *name;
        QByteArray file;
    };
    const QList<Case> cases{
        {"not well-formed", "<Vek><Parametro><Expansao>S</Parametro></Vek>"},
        {"not XML at all", "Expansao=S"},
        {"no Parametro", document("<Config><Expansao>S</Expansao></Config>")},
    };
    for (const Case &c : cases) {
        WorkFolder folder(bare());
        put(ModeFile::defaultPath(), c.file);
        try {
            ModeFile::readOrCreate(ModeFile::defaultPath());
            ADD_FAILURE() << c.name << " was read";
        } catch (const ModeFileError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Arquivo de configuração inválido: Dados/config.xml")) << c.name;
        }
        EXPECT_EQ(contents(ModeFile::defaultPath()), c.file) << c.name;
        EXPECT_EQ(writeRefusal(), std::nullopt) << c.name;
        EXPECT_EQ(contents(ModeFile::defaultPath()), ModeFile::createdContent("S")) << c.name;
        EXPECT_EQ(ModeFile::readOrCreate(ModeFile::defaultPath()), "S") << c.name;
    }
}

// The log says what became of a file that could not be read as the mode
// file: replaced by a new one, or, where the new one could not be written,
// left as it was.
TEST(ModeFile, TheLogSaysWhatBecameOfAnUnusableFile)
{
    const QByteArray unusable = "Expansao=S";
    const QString invalid = QStringLiteral("Arquivo de configuração inválido: Dados/config.xml.");
    {
        SCOPED_TRACE("replaced");
        WorkFolder folder(bare());
        put(ModeFile::defaultPath(), unusable);
        zelto::test::LogCapture log;
        EXPECT_EQ(writeRefusal(), std::nullopt);
        EXPECT_EQ(log.warnings(),
                  QStringList{invalid + QStringLiteral(" Um arquivo novo com o modo \"S\" o substituiu.")});
        EXPECT_EQ(contents(ModeFile::defaultPath()), ModeFile::createdContent("S"));
    }
    {
        SCOPED_TRACE("not replaced");
        WorkFolder folder(bare());
        put(ModeFile::defaultPath(), unusable);
        Unwritable unwritable(folder.file("Dados"));
        if (!unwritable.refused())
            GTEST_SKIP() << "the system lets this user write anything here";
        zelto::test::LogCapture log;
        EXPECT_EQ(writeRefusal(), QStringLiteral("Não foi possível gravar o arquivo de configuração "
                                                 "Dados/config.xml: o arquivo ou a pasta é somente leitura."));
        EXPECT_EQ(log.countWarnings(invalid + QStringLiteral(" O arquivo não foi substituído e continua como estava.")),
                  1)
            << log.warnings().join('\n').toStdString();
        EXPECT_EQ(log.countWarnings(QStringLiteral("substituiu")), 0);
        EXPECT_EQ(contents(ModeFile::defaultPath()), unusable);
    }
}

TEST(ModeFile, MissingFolderIsAnError)
{
    WorkFolder folder(bare());
    QDir(folder.path()).rmdir("Dados");
    EXPECT_THROW(ModeFile::readOrCreate(ModeFile::defaultPath()), ModeFileError);
    EXPECT_EQ(writeRefusal(), QStringLiteral("Não foi possível gravar o arquivo de configuração "
                                             "Dados/config.xml: a pasta Dados não existe."));
}

// The switch changes the mode and nothing else: every other byte of the file
// stays as it was, its encoding and layout included.
TEST(ModeFile, SwitchWritesTheNewMode)
{
    struct Case {
        const char *name;
        std::optional<QByteArray> file;
        QString mode;
        QByteArray fileAfter;
    };
    const QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Vek>\xe9<Parametro><Expansao>N"
                              "</Expansao></Parametro></Vek>";
    const QString indented = QStringLiteral("<Vek>\r\n  <Parametro>\r\n    <Expansao>N</Expansao>\r\n  "
                                            "</Parametro>\r\n</Vek>\r\n");
    const auto utf16 = [](const QString &text) {
        QStringEncoder encoder(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
        return QByteArray(encoder.encode(text));
    };
    const QList<Case> cases{
        {"missing file", std::nullopt, "S", ModeFile::createdContent("S")},
        {"zero bytes", QByteArray(), "S", ModeFile::createdContent("S")},
        {"N to S", kCreatedN, "S", ModeFile::createdContent("S")},
        {"S to N", ModeFile::createdContent("S"), "N", kCreatedN},
        {"no Expansao", document("<Parametro Id=\"CONFIG\"/>"), "S",
         document("<Parametro Id=\"CONFIG\"><Expansao>S</Expansao></Parametro>")},
        {"no Expansao in a Parametro with content", "<Vek><Parametro> <Cor>azul</Cor> </Parametro ></Vek>", "S",
         "<Vek><Parametro> <Cor>azul</Cor> <Expansao>S</Expansao></Parametro ></Vek>"},
        {"empty Expansao", "<Vek><Parametro><Expansao></Expansao></Parametro></Vek>", "S",
         "<Vek><Parametro><Expansao>S</Expansao></Parametro></Vek>"},
        {"empty-element Expansao", "<Vek><Parametro><Expansao a=\"/>\" /></Parametro></Vek>", "S",
         "<Vek><Parametro><Expansao a=\"/>\" >S</Expansao></Parametro></Vek>"},
        {"mode spread over CDATA, a comment and a child, all replaced",
         "<Vek><Parametro><Expansao> <!--x--><![CDATA[N]]><b>N</b> </Expansao></Parametro></Vek>", "S",
         "<Vek><Parametro><Expansao>S</Expansao></Parametro></Vek>"},
        {"markup characters of the mode as references", kCreatedN, "<&>",
         QByteArray(kCreatedN).replace(">N<", ">&lt;&amp;&gt;<")},
        {"other content kept",
         document("<Antes a=\"1\">texto</Antes><Parametro Id=\"CONFIG\"><Cor>azul</Cor><Expansao>N</Expansao>"
                  "<Expansao>N</Expansao></Parametro><Parametro><Expansao>N</Expansao></Parametro><!--nota-->"),
         "S",
         document("<Antes a=\"1\">texto</Antes><Parametro Id=\"CONFIG\"><Cor>azul</Cor><Expansao>S</Expansao>"
                  "<Expansao>N</Expansao></Parametro><Parametro><Expansao>N</Expansao></Parametro><!--nota-->")},
        {"only the first Parametro switched", "<Vek><Parametro/><Parametro><Expansao>N</Expansao></Parametro></Vek>",
         "S", "<Vek><Parametro><Expansao>S</Expansao></Parametro><Parametro><Expansao>N</Expansao></Parametro></Vek>"},
        {"Latin-1 kept as Latin-1", latin1, "S", QByteArray(latin1).replace(">N<", ">S<")},
        {"UTF-16 kept as UTF-16", utf16(indented), "S", utf16(QString(indented).replace(">N<", ">S<"))},
        {"layout and line breaks kept", indented.toUtf8(), "S", indented.toUtf8().replace(">N<", ">S<")},
        {"document type, processing instructions, entities and CDATA kept",
         "<?@?>\n<!DOCTYPE Vek [<!ENTITY e \"x\">]><Vek><?pi dados?><Parametro><![CDATA[<&>]]>&e;<Expansao>N"
         "</Expansao></Parametro></Vek>\n\n",
         "S",
         "<?@?>\n<!DOCTYPE Vek [<!ENTITY e \"x\">]><Vek><?pi dados?><Parametro><![CDATA[<&>]]>&e;<Expansao>S"
         "</Expansao></Parametro></Vek>\n\n"},
        {"30 KB shared with another program", zelto::test::sharedModeFile("N"), "S", zelto::test::sharedModeFile("S")},
    };
    for (const Case &c : cases) {
        WorkFolder folder(bare());
        if (c.file)
            put(ModeFile::defaultPath(), *c.file);
        ModeFile::write(ModeFile::defaultPath(), c.mode);
        EXPECT_EQ(contents(ModeFile::defaultPath()), c.fileAfter) << c.name;
        EXPECT_EQ(startReading(), c.mode) << c.name;
    }
}

TEST(ModeFile, AWriteThatFailsMidwayLeavesTheOldFile)
{
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), kCreatedN);
    std::optional<QString> refusal;
    {
        // Nothing is reported inside: the test's own output is limited too.
        FileSizeLimit fullDisk(16);
        refusal = writeRefusal();
    }
    EXPECT_EQ(refusal, QStringLiteral("Não foi possível gravar o arquivo de configuração Dados/config.xml: erro de "
                                      "gravação no disco."));
    EXPECT_EQ(contents(ModeFile::defaultPath()), kCreatedN);
    EXPECT_EQ(QDir("Dados").entryList(QDir::Files), QStringList{"config.xml"});
}

// A folder or file the system refuses to write (no write permission, a
// read-only mount, the immutable flag): the old file stays and the refusal
// says so.
TEST(ModeFile, AReadOnlyFolderOrFileLeavesTheOldFile)
{
    for (const char *what : {"Dados", "Dados/config.xml"}) {
        SCOPED_TRACE(what);
        WorkFolder folder(bare());
        put(ModeFile::defaultPath(), kCreatedN);
        Unwritable unwritable(folder.file(what));
        if (!unwritable.refused())
            GTEST_SKIP() << "the system lets this user write anything here";
        // A file without write permission in a writable folder is simply
        // replaced; only the immutable flag makes the file itself refuse.
        if (QFileInfo(folder.file(what)).isFile() && !unwritable.immutable())
            continue;
        EXPECT_EQ(writeRefusal(), QStringLiteral("Não foi possível gravar o arquivo de configuração "
                                                 "Dados/config.xml: o arquivo ou a pasta é somente leitura."));
        EXPECT_EQ(contents(ModeFile::defaultPath()), kCreatedN);
        unwritable.restore();
        EXPECT_EQ(writeRefusal(), std::nullopt) << "written once the cause is mended";
    }
}

// Each file of the table as the start reads it: its mode, or the report that
// it cannot be read as the mode file, within a bound on its size and on the
// depth of its elements. The file is left as it was.
TEST(ModeFile, StartReadsAFileOnlyWithinItsBounds)
{
    EXPECT_EQ(ModeFile::kMaxBytes, zelto::test::kModeFileMaxBytes);
    EXPECT_EQ(ModeFile::kMaxDepth, zelto::test::kModeFileMaxDepth);
    for (const ModeFileInput &input : zelto::test::modeFileInputs()) {
        SCOPED_TRACE(input.name);
        EXPECT_EQ(ModeFile::modeIn(input.bytes), input.mode);
        WorkFolder folder(bare());
        put(ModeFile::defaultPath(), input.bytes);
        EXPECT_EQ(startReading(), input.mode.value_or(input.bytes.size() > ModeFile::kMaxBytes ? kTooLarge : kInvalid));
        EXPECT_EQ(contents(ModeFile::defaultPath()), input.bytes);
    }
}

// What the switch writes, the next start reads, whatever the file held: a
// file that cannot be read as the mode file is replaced by a new one, a file
// read as the mode file changes in one place only, by no more than an
// "Expansao" added in the file's encoding.
TEST(ModeFile, WhatTheSwitchWritesTheNextStartReads)
{
    for (const ModeFileInput &input : zelto::test::modeFileInputs()) {
        for (const char *mode : {"S", "N"}) {
            SCOPED_TRACE(std::string(input.name) + ", switched to " + mode);
            WorkFolder folder(bare());
            put(ModeFile::defaultPath(), input.bytes);
            zelto::test::LogCapture log;
            ModeFile::write(ModeFile::defaultPath(), mode);
            EXPECT_EQ(startReading(), mode);
            const QByteArray after = contents(ModeFile::defaultPath());
            if (!input.mode)
                EXPECT_EQ(after, ModeFile::createdContent(mode));
            else
                EXPECT_LE(changedBytes(input.bytes, after), kLongestChange);
        }
    }
}

// A file as large as the bound, read whole by the start and kept whole by the
// switch: the bound is on what is read, not on how a writer would escape it.
TEST(ModeFile, AFileOfTheSizeBoundIsKeptWhole)
{
    const QByteArray head = "<Vek><Parametro><Expansao>N</Expansao></Parametro><t>";
    const QByteArray tail = "</t></Vek>";
    const QByteArray bytes = head + QByteArray(ModeFile::kMaxBytes - head.size() - tail.size(), '>') + tail;
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), bytes);
    EXPECT_EQ(startReading(), "N");
    zelto::test::LogCapture log;
    EXPECT_EQ(writeRefusal(), std::nullopt);
    EXPECT_EQ(contents(ModeFile::defaultPath()), QByteArray(bytes).replace(">N<", ">S<"));
    EXPECT_EQ(log.warnings(), QStringList{});
    EXPECT_EQ(startReading(), "S");
}

// A file the start reads whose new mode cannot be written without changing
// anything else (here: an "Expansao" added would take it beyond the size
// bound) is left as it is; the switch says that the mode was not stored.
TEST(ModeFile, AFileTheSwitchCannotKeepWholeIsLeftAsItIs)
{
    const QByteArray head = "<Vek><Parametro/></Vek><!--";
    const QByteArray bytes = head + QByteArray(ModeFile::kMaxBytes - head.size() - 3, 'x') + "-->";
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), bytes);
    EXPECT_EQ(startReading(), "");
    zelto::test::LogCapture log;
    const QString refusal = QStringLiteral("O modo não foi gravado: o arquivo de configuração Dados/config.xml não "
                                           "pode ser alterado sem mudar o resto do que ele contém; o arquivo continua "
                                           "como estava.");
    EXPECT_EQ(writeRefusal(), refusal);
    EXPECT_EQ(log.warnings(), QStringList{refusal});
    EXPECT_EQ(contents(ModeFile::defaultPath()), bytes);
}

// A mode file the system will not let the program read (here a link that
// leads to itself): the log quotes the system's error in Portuguese, with
// its number, never in the C library's English words.
TEST(ModeFile, TheSystemsErrorIsLoggedInPortuguese)
{
    WorkFolder folder(bare());
    ASSERT_TRUE(QFile::link(QStringLiteral("config.xml"), ModeFile::defaultPath()));
    zelto::test::LogCapture log;
    startReading();
    const QStringList said = log.warnings().filter(QStringLiteral("Dados/config.xml"));
    ASSERT_FALSE(said.isEmpty()) << log.warnings().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(said.contains(
        QStringLiteral("Arquivo de configuração Dados/config.xml: links simbólicos demais em sequência (erro %1 do "
                       "sistema)")
            .arg(ELOOP)))
        << said.join(QLatin1Char('\n')).toStdString();
    for (const QString &line : log.warnings())
        EXPECT_FALSE(line.contains(QString::fromLocal8Bit(std::strerror(ELOOP)))) << line.toStdString();
}

// What stands in place of the mode file but is not a regular file is never
// read nor waited on (a pipe without a writer included): the start reports
// that it cannot be read, and the switch leaves it as it is and says that the
// mode was not stored. A link to a regular file is read and written through.
TEST(ModeFile, OnlyARegularFileIsReadAsTheModeFile)
{
    const QString notAFile = QStringLiteral(
        "não é um arquivo comum (é um pipe nomeado, um arquivo de dispositivo ou um soquete)");
    struct Case {
        const char *name;
        std::function<bool(const QString &)> make; // false: cannot be made here
        QString cause;
    };
    const QList<Case> cases{
        {"pipe", [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0; },
         notAFile},
        {"folder", [](const QString &path) { return QDir().mkdir(path); },
         QStringLiteral("existe uma pasta com esse nome")},
        {"link to a device", makeDeviceLink, notAFile},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(bare());
        const QString path = ModeFile::defaultPath();
        if (!c.make(path))
            continue; // a superuser not allowed to make a device node

        const mode_t type = entryType(path);
        QString atStart;
        std::optional<QString> atSwitch;
        EXPECT_FALSE(hadToUnblock(path, [&] { atStart = startReading(); }));
        EXPECT_EQ(atStart,
                  QStringLiteral("Não foi possível ler o arquivo de configuração Dados/config.xml: %1.").arg(c.cause));
        zelto::test::LogCapture log;
        EXPECT_FALSE(hadToUnblock(path, [&] { atSwitch = writeRefusal(); }));
        const QString refusal =
            QStringLiteral("Não foi possível gravar o arquivo de configuração Dados/config.xml: %1; o que está lá "
                           "continua como está.")
                .arg(c.cause);
        EXPECT_EQ(atSwitch, refusal);
        EXPECT_EQ(log.warnings(), QStringList{refusal});
        // Said of a folder as of a pipe: no pronoun that takes a gender.
        for (const QString &sentence : {atStart, refusal})
            for (const char *word : {" ele ", " ela ", " ele.", " ela."})
                EXPECT_FALSE(sentence.contains(QLatin1String(word))) << sentence.toStdString();
        EXPECT_EQ(entryType(path), type);
    }
    {
        SCOPED_TRACE("link to a regular file");
        WorkFolder folder(bare());
        put(QStringLiteral("Dados/outro.xml"), kCreatedN);
        ASSERT_TRUE(QFile::link(QStringLiteral("outro.xml"), ModeFile::defaultPath()));
        EXPECT_EQ(startReading(), "N");
        EXPECT_EQ(writeRefusal(), std::nullopt);
        EXPECT_EQ(contents(QStringLiteral("Dados/outro.xml")), ModeFile::createdContent("S"));
        EXPECT_TRUE(QFileInfo(ModeFile::defaultPath()).isSymLink());
    }
}

// A file beyond the size bound is refused by its size: the start reads none
// of it, however large it is.
TEST(ModeFile, AFileBeyondTheBoundIsRefusedUnread)
{
    WorkFolder folder(bare());
    {
        QFile file(ModeFile::defaultPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64{200} * 1024 * 1024)); // sparse: no disk taken
    }
    const std::optional<qint64> before = bytesReadByThisProcess();
    if (!before)
        GTEST_SKIP() << "the system does not count the bytes a process reads";
    EXPECT_EQ(startReading(), kTooLarge);
    EXPECT_LT(*bytesReadByThisProcess() - *before, ModeFile::kMaxBytes);
    EXPECT_EQ(writeRefusal(), std::nullopt);
    EXPECT_EQ(contents(ModeFile::defaultPath()), ModeFile::createdContent("S"));
}

namespace {

// The link's target and the file at the mode file's path, as bytes, with
// whether the path is still a link.
struct LinkState {
    QByteArray target;
    bool link;
    bool operator==(const LinkState &) const = default;
};

LinkState linkState(const QString &target)
{
    return {contents(target), QFileInfo(ModeFile::defaultPath()).isSymLink()};
}

} // namespace

// A link at the mode file's path is followed to read, and written through
// to the file it leads to only where the mode file is: a file the start read
// as the mode file, an empty file (mode "N"), or nothing (a link to nothing:
// the start creates the file with "N" where the link leads, as it creates a
// missing one). Another program's file behind it (larger than the bound, not
// XML) is left as it is, and the switch says so.
TEST(ModeFile, ALinkIsWrittenThroughOnlyToTheModeFile)
{
    const QString linked = QStringLiteral("Dados/outro.xml");
    const QByteArray large = "<Outro>" + QByteArray(65'556 - 15, 'x') + "</Outro>";
    const QString notRead = QStringLiteral(
        "Não foi possível gravar o arquivo de configuração Dados/config.xml: é um link para um arquivo que não foi "
        "lido como arquivo de configuração; o link continua como estava.");
    const struct {
        const char *name;
        std::optional<QByteArray> file; // behind the link; nullopt: nothing
        QString atStart;
        std::optional<QString> atSwitch; // nullopt: written through the link
    } cases[] = {
        {"another program's file larger than the bound", large, kTooLarge, notRead},
        {"a file that is no mode file", QByteArray("Expansao=S"), kInvalid, notRead},
        {"an empty file", QByteArray(), QStringLiteral("N"), std::nullopt},
        {"nothing", std::nullopt, QStringLiteral("N"), std::nullopt},
        {"the mode file", kCreatedN, QStringLiteral("N"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(bare());
        if (c.file)
            put(linked, *c.file);
        ASSERT_TRUE(QFile::link(QStringLiteral("outro.xml"), ModeFile::defaultPath()));
        EXPECT_EQ(startReading(), c.atStart);
        if (!c.file) {
            EXPECT_EQ(contents(linked), kCreatedN) << "created where the link leads";
        }
        const LinkState before = linkState(linked);
        zelto::test::LogCapture log;
        EXPECT_EQ(writeRefusal(), c.atSwitch);
        EXPECT_EQ(log.warnings(), c.atSwitch ? QStringList{*c.atSwitch} : QStringList{});
        const LinkState written{ModeFile::createdContent(QStringLiteral("S")), true};
        EXPECT_EQ(linkState(linked), c.atSwitch ? before : written);
        EXPECT_EQ(startReading(), c.atSwitch ? c.atStart : QStringLiteral("S"));
        EXPECT_EQ(QDir("Dados").entryList(QDir::Files | QDir::System), (QStringList{"config.xml", "outro.xml"}))
            << "nothing left beside either";
    }
}

// A mode file with other names on the disk (hard links) is left as it is:
// a new file under one name would leave the others with the old mode.
TEST(ModeFile, AFileWithOtherNamesIsLeftAsItIs)
{
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "behind a symbolic link" : "at the path");
        WorkFolder folder(bare());
        const QString file = throughLink ? QStringLiteral("Dados/outro.xml") : ModeFile::defaultPath();
        put(file, kCreatedN);
        ASSERT_EQ(::link(QFile::encodeName(file).constData(), "Dados/segundo.xml"), 0);
        if (throughLink) {
            ASSERT_TRUE(QFile::link(QStringLiteral("outro.xml"), ModeFile::defaultPath()));
        }
        EXPECT_EQ(startReading(), "N");
        const QString refusal = QStringLiteral(
            "O modo não foi gravado: o arquivo de configuração Dados/config.xml tem outros nomes no disco (links), que "
            "ficariam com o modo anterior; o arquivo continua como estava.");
        EXPECT_EQ(writeRefusal(), refusal);
        EXPECT_EQ(contents(file), kCreatedN);
        EXPECT_EQ(contents(QStringLiteral("Dados/segundo.xml")), kCreatedN);
        struct stat status {
        };
        ASSERT_EQ(::stat("Dados/segundo.xml", &status), 0);
        EXPECT_EQ(status.st_nlink, 2U) << "both names still name one file";
    }
}

namespace {

// The syncs of a switch, in order: what the synced descriptor was (a folder or
// a file, by its inode) and which file the mode file's path named then.
struct Sync {
    bool folder;
    ino_t inode;
    ino_t named;
};
std::vector<Sync> syncsSeen;

ino_t inodeOf(const char *path)
{
    struct stat status {
    };
    return ::stat(path, &status) == 0 ? status.st_ino : 0;
}

void noteSync(int fd)
{
    struct stat status {
    };
    if (::fstat(fd, &status) == 0)
        syncsSeen.push_back({S_ISDIR(status.st_mode), status.st_ino, inodeOf("Dados/config.xml")});
}

} // namespace

// A switch survives a power cut: the new bytes are synced before they take
// the old file's place, and the folder is synced after, so that the place
// taken is on the disk too; the new file keeps the old one's permissions.
TEST(ModeFile, TheSwitchSyncsTheFileThenTheFolder)
{
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), kCreatedN);
    ASSERT_TRUE(QFile::setPermissions(ModeFile::defaultPath(), QFile::ReadOwner | QFile::WriteOwner));
    const ino_t old = inodeOf("Dados/config.xml");
    syncsSeen.clear();
    zelto::test::disksyncs::setObserver(noteSync);
    const std::optional<QString> refusal = writeRefusal();
    zelto::test::disksyncs::setObserver(nullptr);
    ASSERT_EQ(refusal, std::nullopt);
    const ino_t written = inodeOf("Dados/config.xml");
    ASSERT_NE(written, old);
    ASSERT_EQ(syncsSeen.size(), 2U);
    EXPECT_FALSE(syncsSeen[0].folder);
    EXPECT_EQ(syncsSeen[0].inode, written) << "the new bytes synced";
    EXPECT_EQ(syncsSeen[0].named, old) << "before they take the old file's place";
    EXPECT_TRUE(syncsSeen[1].folder);
    EXPECT_EQ(syncsSeen[1].inode, inodeOf("Dados"));
    EXPECT_EQ(syncsSeen[1].named, written) << "the folder synced once the new file has its place";
    struct stat status {
    };
    ASSERT_EQ(::stat("Dados/config.xml", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    EXPECT_EQ(contents(ModeFile::defaultPath()), ModeFile::createdContent("S"));
}

// What a power cut during a switch leaves, the next start cleans up: the
// pending file beside the mode file, or beside the mode file a link leads
// to, is removed, and the mode is read from the file as it was. Only a
// regular file of that name is removed.
TEST(ModeFile, TheStartRemovesWhatACutSwitchLeft)
{
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "behind a symbolic link" : "at the path");
        WorkFolder folder(bare());
        const QString file = throughLink ? QStringLiteral("Dados/outro.xml") : ModeFile::defaultPath();
        put(file, kCreatedN);
        if (throughLink) {
            ASSERT_TRUE(QFile::link(QStringLiteral("outro.xml"), ModeFile::defaultPath()));
        }
        put(ModeFile::pendingPath(file), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Vek xmlns"); // cut midway
        EXPECT_EQ(ModeFile::pendingPath(file), file + QStringLiteral(".zelto-novo"));
        EXPECT_EQ(startReading(), "N");
        EXPECT_FALSE(QFileInfo::exists(ModeFile::pendingPath(file)));
        EXPECT_EQ(contents(file), kCreatedN);
        // The switch after it writes as ever.
        EXPECT_EQ(writeRefusal(), std::nullopt);
        EXPECT_EQ(contents(file), ModeFile::createdContent("S"));
        EXPECT_FALSE(QFileInfo::exists(ModeFile::pendingPath(file)));
    }
    {
        SCOPED_TRACE("a folder of that name");
        WorkFolder folder(bare());
        put(ModeFile::defaultPath(), kCreatedN);
        ASSERT_TRUE(QDir().mkdir(ModeFile::pendingPath(ModeFile::defaultPath())));
        EXPECT_EQ(startReading(), "N");
        EXPECT_TRUE(QFileInfo(ModeFile::pendingPath(ModeFile::defaultPath())).isDir());
    }
}

namespace {

// Another program's file put in the mode file's place while the switch syncs
// its new bytes (at the first sync).
void replaceDuringTheSync(int)
{
    if (QFileInfo::exists(QStringLiteral("Dados/config.xml.outro")))
        ::rename("Dados/config.xml.outro", "Dados/config.xml");
}

} // namespace

// A file another program puts in the mode file's place while the switch
// writes is left as that program left it: the switch takes the place only of
// the file it read, and says that the mode was not stored.
TEST(ModeFile, AFileReplacedDuringTheSwitchIsLeftAsTheOtherProgramLeftIt)
{
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), kCreatedN);
    const QByteArray others = "<Outro>dados</Outro>";
    put(QStringLiteral("Dados/config.xml.outro"), others);
    zelto::test::disksyncs::setObserver(replaceDuringTheSync);
    zelto::test::LogCapture log;
    const std::optional<QString> refusal = writeRefusal();
    zelto::test::disksyncs::setObserver(nullptr);
    const QString expected = QStringLiteral("Não foi possível gravar o arquivo de configuração Dados/config.xml: outro "
                                            "programa o trocou durante a gravação; ele continua como o outro programa "
                                            "o deixou.");
    EXPECT_EQ(refusal, expected);
    EXPECT_EQ(log.warnings(), QStringList{expected});
    EXPECT_EQ(contents(ModeFile::defaultPath()), others);
    EXPECT_EQ(QDir("Dados").entryList(QDir::Files), QStringList{"config.xml"});
}

// What another program put at the pending name (beside the mode file, or
// beside the file a link at its path leads to) is never removed, followed
// nor written: the start leaves it and the log says so, and every switch
// leaves it and the mode file as they are, saying why. Only what a cut of
// the program's own write can leave is removed at the start: a regular file
// of one name (TheStartRemovesWhatACutSwitchLeft); once the program runs, a
// file there is another program's.
TEST(ModeFile, AnotherProgramsThingAtThePendingNameIsLeftAsItIs)
{
    struct Thing {
        const char *name;
        const char *what;
        bool afterTheStart;
        std::function<bool(const QByteArray &pending)> make;
    };
    const Thing things[] = {
        {"a symbolic link", "um link simbólico", false,
         [](const QByteArray &pending) { return ::symlink("alheio.txt", pending.constData()) == 0; }},
        {"a link to nothing", "um link simbólico", false,
         [](const QByteArray &pending) { return ::symlink("nada.txt", pending.constData()) == 0; }},
        {"a named pipe", "um pipe nomeado", false,
         [](const QByteArray &pending) { return ::mkfifo(pending.constData(), 0644) == 0; }},
        {"a socket", "um soquete", false,
         [](const QByteArray &pending) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             if (fd < 0 || size_t(pending.size()) >= sizeof address.sun_path)
                 return false;
             std::memcpy(address.sun_path, pending.constData(), size_t(pending.size()));
             const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         }},
        {"a device node", "um arquivo de dispositivo", false,
         [](const QByteArray &pending) { return ::mknod(pending.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
        {"a second name of a file", "um arquivo com outros nomes no disco (links)", false,
         [](const QByteArray &pending) { return ::link("Dados/alheio.txt", pending.constData()) == 0; }},
        {"a folder", "uma pasta", false,
         [](const QByteArray &pending) { return ::mkdir(pending.constData(), 0755) == 0; }},
        {"a file made while the program runs", "um arquivo", true,
         [](const QByteArray &pending) {
             QFile file(QFile::decodeName(pending));
             return file.open(QIODevice::WriteOnly) && file.write("dados") == 5;
         }},
    };
    for (const bool throughLink : {false, true}) {
        for (const Thing &thing : things) {
            SCOPED_TRACE(std::string(thing.name) + (throughLink ? ", beside the file a link leads to" : ""));
            WorkFolder folder(bare());
            put(QStringLiteral("Dados/alheio.txt"), "de outro programa");
            ASSERT_TRUE(QDir().mkdir(QStringLiteral("Dados/outro")));
            const QString file = throughLink ? QStringLiteral("Dados/outro/config.xml") : ModeFile::defaultPath();
            put(file, kCreatedN);
            if (throughLink) {
                ASSERT_TRUE(QFile::link(QStringLiteral("outro/config.xml"), ModeFile::defaultPath()));
            }
            const QString pending = ModeFile::pendingPath(throughLink ? QFileInfo(file).canonicalFilePath() : file);
            const QByteArray name = QFile::encodeName(pending);
            if (!thing.afterTheStart && !thing.make(name)) {
                // (A device node only a superuser allowed to make one can make.)
                ASSERT_STREQ(thing.name, "a device node");
                continue;
            }
            const mode_t type = entryType(pending);
            const QString what = QString::fromUtf8(thing.what);
            const QString taken =
                QStringLiteral("no nome %1, que a gravação usa, outro programa deixou %2").arg(pending, what);
            // Every sentence said of it agrees with it: no pronoun that
            // would have to take its gender, nothing after it that reads as
            // its own.
            const auto agrees = [&](const QString &sentence) {
                EXPECT_TRUE(sentence.contains(what)) << sentence.toStdString();
                for (const char *word : {" ele ", " ela ", " ele.", " ela."})
                    EXPECT_FALSE(sentence.contains(QLatin1String(word))) << sentence.toStdString();
                EXPECT_FALSE(sentence.contains(what + QStringLiteral(" de outro programa"))) << sentence.toStdString();
            };
            {
                zelto::test::LogCapture log;
                EXPECT_EQ(startReading(), "N");
                if (!thing.afterTheStart) {
                    EXPECT_EQ(log.warnings(),
                              QStringList{QStringLiteral("Arquivo de configuração Dados/config.xml: %1; o que está lá "
                                                         "continua como está, e o modo não poderá ser gravado "
                                                         "enquanto estiver lá.")
                                              .arg(taken)});
                    for (const QString &line : log.warnings())
                        agrees(line);
                }
            }
            if (thing.afterTheStart) {
                ASSERT_TRUE(thing.make(name));
            }
            const mode_t typeNow = entryType(pending);
            EXPECT_TRUE(thing.afterTheStart || typeNow == type) << "left as it was at the start";
            const std::optional<QString> refusal = writeRefusal();
            EXPECT_EQ(refusal, QStringLiteral(
                                   "Não foi possível gravar o arquivo de configuração Dados/config.xml: %1; o arquivo "
                                   "de configuração e o que está lá continuam como estavam.")
                                   .arg(taken));
            agrees(refusal.value_or(QString()));
            EXPECT_EQ(entryType(pending), typeNow);
            EXPECT_EQ(contents(file), kCreatedN);
            EXPECT_EQ(contents(QStringLiteral("Dados/alheio.txt")), "de outro programa");
            EXPECT_FALSE(QFileInfo::exists(QStringLiteral("Dados/nada.txt")));
        }
    }
}

namespace {

// Another program takes the switch's pending file for its own while the
// switch syncs it (at the first sync): renamed to a name of that program's.
void takePendingDuringTheSync(int)
{
    if (QFileInfo::exists(QStringLiteral("Dados/config.xml.zelto-novo")))
        ::rename("Dados/config.xml.zelto-novo", "Dados/alheio.txt");
}

} // namespace

// The program's own pending file is its own only while it stands at the
// pending name: once another program took it away, the file (the same inode)
// is that program's, and when it comes back to the pending name the next
// switch leaves it there and says so, as for any other program's file.
TEST(ModeFile, APendingFileAnotherProgramTookIsNeverTheProgramsOwnAgain)
{
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), kCreatedN);
    zelto::test::disksyncs::setObserver(takePendingDuringTheSync);
    const std::optional<QString> first = writeRefusal();
    zelto::test::disksyncs::setObserver(nullptr);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral("Dados/alheio.txt")));

    // The other program's file, written and put at the pending name again.
    const QByteArray others = "<Outro>dados</Outro>";
    {
        QFile file(QStringLiteral("Dados/alheio.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(others), others.size());
    }
    ASSERT_EQ(::rename("Dados/alheio.txt", "Dados/config.xml.zelto-novo"), 0);
    const std::optional<QString> second = writeRefusal();
    EXPECT_EQ(second, QStringLiteral("Não foi possível gravar o arquivo de configuração Dados/config.xml: no nome "
                                     "Dados/config.xml.zelto-novo, que a gravação usa, outro programa deixou um "
                                     "arquivo; o arquivo de configuração e o que está lá continuam como estavam."));
    EXPECT_EQ(contents(QStringLiteral("Dados/config.xml.zelto-novo")), others);
    EXPECT_EQ(contents(ModeFile::defaultPath()), kCreatedN);
}

// The switch run by the superuser keeps another user's mode file that
// user's, with its permissions.
TEST(ModeFile, TheSwitchKeepsTheFilesOwnerAndPermissions)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser gives a file to another user";
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), kCreatedN);
    const QByteArray path = QFile::encodeName(ModeFile::defaultPath());
    ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.constData(), 0640), 0);
    ASSERT_EQ(writeRefusal(), std::nullopt);
    EXPECT_EQ(contents(ModeFile::defaultPath()), ModeFile::createdContent("S"));
    struct stat status {
    };
    ASSERT_EQ(::stat(path.constData(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534U);
    EXPECT_EQ(status.st_gid, 65534U);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
}

// What the system answered a switch that failed is logged in Portuguese,
// as everything the program logs.
TEST(ModeFile, TheSystemsAnswerIsLoggedInPortuguese)
{
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), kCreatedN);
    zelto::test::LogCapture log;
    {
        FileSizeLimit fullDisk(16);
        ASSERT_TRUE(writeRefusal().has_value());
    }
    EXPECT_TRUE(log.logged(QStringLiteral("Arquivo de configuração Dados/config.xml: arquivo grande demais")));
    EXPECT_TRUE(log.notLogged(QStringLiteral("File too large")));
}
