#include "storage/modefile.h"
#include "filesizelimit.h"
#include "logcapture.h"
#include "modefileinputs.h"
#include "unwritable.h"
#include "workfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

using namespace zelto;
using zelto::test::FileSizeLimit;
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

const QString kInvalid = QStringLiteral("Arquivo de configuração inválido: Dados/config.xml");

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

TEST(ModeFile, SwitchWritesTheNewMode)
{
    struct Case {
        const char *name;
        std::optional<QByteArray> file;
        QString mode;
        QByteArray fileAfter;
    };
    const QList<Case> cases{
        {"missing file", std::nullopt, "S", ModeFile::createdContent("S")},
        {"zero bytes", QByteArray(), "S", ModeFile::createdContent("S")},
        {"N to S", kCreatedN, "S", ModeFile::createdContent("S")},
        {"S to N", ModeFile::createdContent("S"), "N", kCreatedN},
        {"no Expansao", document("<Parametro Id=\"CONFIG\"/>"), "S",
         document("<Parametro Id=\"CONFIG\"><Expansao>S</Expansao></Parametro>")},
        {"other content kept",
         document("<Antes a=\"1\">texto</Antes><Parametro Id=\"CONFIG\"><Cor>azul</Cor><Expansao>N</Expansao>"
                  "<Expansao>N</Expansao></Parametro><Parametro><Expansao>N</Expansao></Parametro><!--nota-->"),
         "S",
         document("<Antes a=\"1\">texto</Antes><Parametro Id=\"CONFIG\"><Cor>azul</Cor><Expansao>S</Expansao>"
                  "<Expansao>N</Expansao></Parametro><Parametro><Expansao>N</Expansao></Parametro><!--nota-->")},
        {"declaration made UTF-8",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Vek><Parametro><Expansao>N</Expansao></Parametro></Vek>", "S",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Vek><Parametro><Expansao>S</Expansao></Parametro></Vek>"},
        {"layout inside the root kept", "<Vek>\n  <Parametro>\n    <Expansao>N</Expansao>\n  </Parametro>\n</Vek>\n",
         "S",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Vek>\n  <Parametro>\n    <Expansao>S</Expansao>\n  "
         "</Parametro>\n</Vek>"},
        {"document type, processing instruction and CDATA kept",
         "<!DOCTYPE Vek [<!ENTITY e \"x\">]><Vek><?pi dados?><Parametro><![CDATA[<&>]]><Expansao>N</Expansao>"
         "</Parametro></Vek>",
         "S",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE Vek [<!ENTITY e \"x\">]><Vek><?pi dados?><Parametro>"
         "<![CDATA[<&>]]><Expansao>S</Expansao></Parametro></Vek>"},
    };
    for (const Case &c : cases) {
        WorkFolder folder(bare());
        if (c.file)
            put(ModeFile::defaultPath(), *c.file);
        ModeFile::write(ModeFile::defaultPath(), c.mode);
        const QByteArray after = contents(ModeFile::defaultPath());
        // A comment is written back with the serializer's own line break.
        EXPECT_EQ(QByteArray(after).replace("-->\n", "-->"), c.fileAfter) << c.name;
        EXPECT_EQ(ModeFile::readOrCreate(ModeFile::defaultPath()), c.mode) << c.name;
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
        EXPECT_EQ(startReading(), input.mode.value_or(kInvalid));
        EXPECT_EQ(contents(ModeFile::defaultPath()), input.bytes);
    }
}

// What the switch writes, the next start reads, whatever the file held: a
// file that cannot be read as the mode file is replaced by a new one.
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
            if (!input.mode) {
                EXPECT_EQ(contents(ModeFile::defaultPath()), ModeFile::createdContent(mode));
            }
        }
    }
}

// A processing instruction the reader takes although its target is no XML
// name is written back as it was read, and read again.
TEST(ModeFile, AnOddProcessingInstructionIsWrittenBackAsItWasRead)
{
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), "<?@?><Vek><Parametro/></Vek>");
    EXPECT_EQ(startReading(), "");
    EXPECT_EQ(writeRefusal(), std::nullopt);
    EXPECT_EQ(
        contents(ModeFile::defaultPath()),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?@?><Vek><Parametro><Expansao>S</Expansao></Parametro></Vek>");
    EXPECT_EQ(startReading(), "S");
}

// A file the start reads that cannot be written back as it was read (its
// copy would be beyond the size bound: each '>' of its text is written as
// "&gt;") is replaced by a new file, and the log says so.
TEST(ModeFile, AFileThatCannotBeWrittenBackIsReplaced)
{
    const QByteArray head = "<Vek><Parametro><Expansao>N</Expansao></Parametro><t>";
    const QByteArray tail = "</t></Vek>";
    const QByteArray bytes = head + QByteArray(ModeFile::kMaxBytes - head.size() - tail.size(), '>') + tail;
    WorkFolder folder(bare());
    put(ModeFile::defaultPath(), bytes);
    EXPECT_EQ(startReading(), "N");
    zelto::test::LogCapture log;
    EXPECT_EQ(writeRefusal(), std::nullopt);
    EXPECT_EQ(contents(ModeFile::defaultPath()), ModeFile::createdContent("S"));
    EXPECT_EQ(log.warnings(), QStringList{QStringLiteral("O arquivo de configuração Dados/config.xml tem partes que "
                                                         "não podem ser regravadas como foram lidas. Um arquivo novo "
                                                         "com o modo \"S\" o substituiu.")});
    EXPECT_EQ(startReading(), "S");
}
