#pragma once

// Mode files another program, an editor or a damaged disk may leave in
// "Dados/config.xml", with what the start reads from each: the mode, or
// nothing when the file cannot be read as the mode file. The unit tests of
// the mode file replay them all; a fuzzing harness can take them as seeds.
// Only Qt's core is needed.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringEncoder>
#include <optional>

namespace zelto::test {

struct ModeFileInput {
    const char *name;
    QByteArray bytes;
    std::optional<QString> mode; // std::nullopt: cannot be read as the mode file
};

// The bounds within which a file is read as the mode file (ModeFile's).
inline constexpr qsizetype kModeFileMaxBytes = 64 * 1024;
inline constexpr int kModeFileMaxDepth = 32;

// A mode file holding "S" whose root holds, before "Parametro", elements
// nested so that the deepest element of the file is at `depth` (the root is
// at depth 1).
inline QByteArray nestedModeFile(int depth)
{
    const int nested = depth - 1;
    return "<Vek>" + QByteArray("<a>").repeated(nested) + QByteArray("</a>").repeated(nested)
           + "<Parametro><Expansao>S</Expansao></Parametro></Vek>";
}

// A mode file holding "S" of exactly `size` bytes, its bulk one comment after
// the root.
inline QByteArray modeFileOfSize(qsizetype size)
{
    const QByteArray head = "<Vek><Parametro><Expansao>S</Expansao></Parametro></Vek><!--";
    const QByteArray tail = "-->";
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// A mode file within the size bound whose mode is `references` references to
// the entity `value`.
inline QByteArray entityModeFile(const QByteArray &value, int references)
{
    return "<!DOCTYPE Vek [<!ENTITY e \"" + value + "\">]><Vek><Parametro><Expansao>"
           + QByteArray("&e;").repeated(references) + "</Expansao></Parametro></Vek>";
}

// A mode file holding `mode` of about 30 KB as another program may leave it:
// a comment, an element of that program's own and 30,000 '>' in its text,
// all of which the mode switch keeps.
inline QByteArray sharedModeFile(const QByteArray &mode)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- gravado por outro programa -->\n<Vek>\n"
           "  <Outro versao=\"2\">"
           + QByteArray(30'000, '>')
           + "</Outro>\n"
             "  <Parametro Id=\"CONFIG\"><Expansao>"
           + mode + "</Expansao></Parametro>\n</Vek>\n";
}

inline QList<ModeFileInput> modeFileInputs()
{
    const QString S = QStringLiteral("S");
    const QString N = QStringLiteral("N");
    const QString none = QLatin1String("");
    const QString withComment = QStringLiteral(
        "<?xml version=\"1.0\"?>\n<!-- modo -->\n<Vek>\n  <Parametro Id=\"CONFIG\">"
        "\n    <Expansao>S</Expansao>\n  </Parametro>\n</Vek>\n");
    const QByteArray laughs = "<!DOCTYPE Vek [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;"
                              "&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"
                              "&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
                              "<Vek><Parametro><Expansao>&d;</Expansao></Parametro></Vek>";
    return {
        // Read as the mode file.
        {"indented, with a comment", withComment.toUtf8(), S},
        {"processing instruction the reader takes", "<?@?><Vek><Parametro/></Vek>", none},
        {"mode in CDATA, beside a comment and blanks",
         "<Vek><Parametro><Expansao> <!--x--><![CDATA[S]]> </Expansao></Parametro></Vek>", S},
        {"mode spread over a child element", "<Vek><Parametro><Expansao>S<b>N</b></Expansao></Parametro></Vek>",
         QStringLiteral("SN")},
        {"prefixed names are other names",
         "<Vek><x:Parametro><Expansao>S</Expansao></x:Parametro><Parametro><x:Expansao>S</x:Expansao>"
         "<Expansao>N</Expansao></Parametro></Vek>",
         N},
        {"Parametro deeper than the root's child",
         "<Vek><Outro><Parametro><Expansao>N</Expansao></Parametro></Outro><Parametro><Expansao>S</Expansao>"
         "</Parametro></Vek>",
         S},
        {"internal entity",
         "<!DOCTYPE Vek [<!ENTITY e \"S\">]><Vek><Parametro><Expansao>&e;</Expansao></Parametro></Vek>", S},
        {"external entity never loaded",
         "<!DOCTYPE Vek [<!ENTITY e SYSTEM \"/etc/hostname\">]><Vek><Parametro><Expansao>S&e;</Expansao></Parametro>"
         "</Vek>",
         S},
        {"UTF-16 with its byte order mark",
         QStringEncoder(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom)(withComment), S},
        {"Latin-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Vek>\xe9<Parametro><Expansao>S</Expansao></Parametro></Vek>",
         S},
        {"UTF-8 with its byte order mark", "\xef\xbb\xbf" + withComment.toUtf8(), S},
        {"30 KB shared with another program", sharedModeFile("N"), N},
        {"only the first Parametro counts, without a mode",
         "<Vek><Parametro Id=\"CONFIG\"/><Parametro><Expansao>S</Expansao></Parametro></Vek>", none},
        {"only the first Parametro counts, holding N",
         "<Vek><Parametro><Expansao>N</Expansao></Parametro><Parametro><Expansao>S</Expansao></Parametro></Vek>", N},
        {"markup characters in attributes and text",
         "<Vek a=\">/>\"><Parametro b=\"&lt;/Parametro>\">&gt;<Expansao c=\"/>\">S</Expansao ></Parametro ></Vek>", S},
        {"empty-element mode", "<Vek><Parametro><Expansao /></Parametro></Vek>", none},
        {"nested to the depth bound", nestedModeFile(kModeFileMaxDepth), S},
        {"of the size bound", modeFileOfSize(kModeFileMaxBytes), S},
        // Not read as the mode file.
        {"nested one beyond the depth bound", nestedModeFile(kModeFileMaxDepth + 1), std::nullopt},
        {"50,000 elements nested before the mode", nestedModeFile(50'000), std::nullopt},
        {"one byte beyond the size bound", modeFileOfSize(kModeFileMaxBytes + 1), std::nullopt},
        {"entities expanding to 64 KB", laughs, std::nullopt},
        {"entity of 64 characters, a few references", entityModeFile(QByteArray(64, 'S'), 3),
         QString(192, QLatin1Char('S'))},
        {"entity of 65 characters", entityModeFile(QByteArray(65, 'S'), 1), std::nullopt},
        {"entity of 60,000 characters referenced", entityModeFile(QByteArray(60'000, 'S'), 1'500), std::nullopt},
        {"entity of 64 characters referenced 21,000 times", entityModeFile(QByteArray(64, 'S'), 21'000), std::nullopt},
        {"entity of entities expanding to 1,344 characters",
         "<!DOCTYPE Vek [<!ENTITY a \"" + QByteArray(64, 'S') + "\"><!ENTITY b \"" + QByteArray("&a;").repeated(21)
             + "\">]><Vek><Parametro><Expansao>&b;</Expansao></Parametro></Vek>",
         std::nullopt},
        {"entity of 16 elements referenced 21,000 times", entityModeFile(QByteArray("<a/>").repeated(16), 21'000),
         std::nullopt},
        {"root not closed after the mode", "<Vek><Parametro><Expansao>S</Expansao></Parametro>", std::nullopt},
        {"text after the root", "<Vek><Parametro><Expansao>S</Expansao></Parametro></Vek>x", std::nullopt},
        {"two roots", "<Vek><Parametro/></Vek><Vek/>", std::nullopt},
        {"NUL byte", QByteArray("<Vek><Parametro><Expansao>S") + '\0' + QByteArray("</Expansao></Parametro></Vek>"),
         std::nullopt},
        {"character reference the document may not hold",
         "<Vek><Parametro><Expansao>&#1;S</Expansao></Parametro></Vek>", std::nullopt},
        {"undeclared entity", "<Vek><Parametro><Expansao>&e;</Expansao></Parametro></Vek>", std::nullopt},
        {"processing instruction inside the declaration", "<?xml version=\"1.0\"?><?xml?><Vek><Parametro/></Vek>",
         std::nullopt},
    };
}

} // namespace zelto::test
