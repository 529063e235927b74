/*
 * Turns the XML of a report template into a ReportLayout measured in millimetres. One
 * QXmlStreamReader passes over the data once: read() finds the page, readPage() its bands and
 * readBand() the objects in them, while the free functions turn attributes into values. The nested
 * readers share the stream's position, so each has to consume its element to the end before it
 * returns. An odd attribute costs at most a default or one dropped object, whereas broken XML, a
 * foreign root element or a page that cannot be printed refuses the whole template.
 */
#include "report/fr3template.h"

#include "core/regularfile.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace zelto {

namespace {

using Attributes = QXmlStreamAttributes;

// A tag outside the table gives nothing, and readPage() then skips that band with all its content.
std::optional<ReportBand::Kind> bandKind(QStringView tag)
{
    using Kind = ReportBand::Kind;
    static const struct {
        const char *tag;
        Kind kind;
    } table[] = {
        {"TfrxReportTitle", Kind::ReportTitle},     {"TfrxPageHeader", Kind::PageHeader},
        {"TfrxColumnHeader", Kind::ColumnHeader},   {"TfrxHeader", Kind::Header},
        {"TfrxMasterData", Kind::MasterData},       {"TfrxFooter", Kind::Footer},
        {"TfrxReportSummary", Kind::ReportSummary}, {"TfrxPageFooter", Kind::PageFooter},
    };
    for (const auto &entry : table)
        if (tag.compare(QLatin1String(entry.tag), Qt::CaseInsensitive) == 0)
            return entry.kind;
    return std::nullopt;
}

// The word counts anywhere in the tag, whatever stands before or after it.
bool isScript(QStringView tag)
{
    return tag.contains(QLatin1String("script"), Qt::CaseInsensitive);
}

bool isTrue(const Attributes &a, QLatin1String name, bool fallback)
{
    // The fallback stands for a missing attribute only. One that is present with any other text,
    // even an empty one, is false: Visible="" hides an object although its fallback is true.
    if (!a.hasAttribute(name))
        return fallback;
    const QStringView v = a.value(name);
    return v.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0 || v == QLatin1String("1");
}

// One of `named` alignments, by the value of attribute `name` (in any case);
// `fallback` for any other value, or none.
struct NamedAlignment {
    const char *value;
    Qt::Alignment alignment;
};
Qt::Alignment alignment(const Attributes &a, QLatin1String name, Qt::Alignment fallback,
                        std::initializer_list<NamedAlignment> named)
{
    const QStringView v = a.value(name);
    for (const NamedAlignment &n : named)
        if (v.compare(QLatin1String(n.value), Qt::CaseInsensitive) == 0)
            return n.alignment;
    return fallback;
}

// A finite, non-negative-or-not number; `fallback` when absent or garbage.
double number(const Attributes &a, QLatin1String name, double fallback)
{
    if (!a.hasAttribute(name))
        return fallback;
    bool ok = false;
    // The form writes a point; accept a comma as well.
    const double v = a.value(name).toString().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    return ok && std::isfinite(v) ? v : fallback;
}

double pixels(const Attributes &a, QLatin1String name, double fallbackMm = 0.0)
{
    // number() works in the file's pixels, so the fallback goes from millimetres to pixels and
    // back with the result. An attribute of 96 gives 25.4 mm.
    return fr3PixelsToMm(number(a, name, mmToFr3Pixels(fallbackMm)));
}

// Only attributes that are present and usable change the font; the rest keeps what the caller put
// in. That is how an object inherits from its band.
void readFont(const Attributes &a, ReportFont &font)
{
    if (a.hasAttribute(QLatin1String("Font.Name")) && !a.value(QLatin1String("Font.Name")).isEmpty())
        font.family = a.value(QLatin1String("Font.Name")).toString();
    // Font.Size wins over Font.Height: once it is present the height is not looked at, even if the
    // size is out of range and the former one stays.
    if (a.hasAttribute(QLatin1String("Font.Size"))) {
        const double size = number(a, QLatin1String("Font.Size"), font.pointSize);
        if (size > 0 && size < 500)
            font.pointSize = size;
    } else if (a.hasAttribute(QLatin1String("Font.Height"))) {
        // Character height in pixels, negative as the form writes it.
        const double px = std::abs(number(a, QLatin1String("Font.Height"), 0));
        // Pixels at 96 per inch become points at 72 per inch: a height of -12 gives 9 pt. Zero,
        // which garbage also yields, keeps the inherited size.
        if (px > 0 && px < 600)
            font.pointSize = px * 72.0 / 96.0;
    }
    // The style comes as a number or as a set of names. Either form sets all three flags, so "0"
    // or an empty set also clears a bold inherited from the band; 3 means bold and italic.
    if (a.hasAttribute(QLatin1String("Font.Style"))) {
        const QString style = a.value(QLatin1String("Font.Style")).toString();
        bool ok = false;
        const int bits = style.toInt(&ok);
        if (ok) {
            font.bold = bits & 1;
            font.italic = bits & 2;
            font.underline = bits & 4;
        } else {
            font.bold = style.contains(QLatin1String("fsBold"), Qt::CaseInsensitive);
            font.italic = style.contains(QLatin1String("fsItalic"), Qt::CaseInsensitive);
            font.underline = style.contains(QLatin1String("fsUnderline"), Qt::CaseInsensitive);
        }
    }
    if (a.hasAttribute(QLatin1String("Font.Color"))) {
        bool ok = false;
        // 255 is pure red and 16711680 (0xFF0000) pure blue. A negative value or one above
        // 0xFFFFFF leaves the inherited colour.
        const qlonglong c = a.value(QLatin1String("Font.Color")).toLongLong(&ok);
        // A colour value is blue-green-red; negative values name system colours.
        if (ok && c >= 0 && c <= 0xFFFFFF)
            font.color = QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
    }
}

int frameSides(const Attributes &a)
{
    if (!a.hasAttribute(QLatin1String("Frame.Typ")))
        return 0;
    const QString typ = a.value(QLatin1String("Frame.Typ")).toString();
    bool ok = false;
    const int bits = typ.toInt(&ok);
    // The low four bits are returned as they stand, so ReportObject's Frame flags must keep the
    // numbering of the file: 15 is a full frame, and higher bits are dropped.
    if (ok)
        return bits & 15;
    int sides = 0;
    if (typ.contains(QLatin1String("ftLeft"), Qt::CaseInsensitive))
        sides |= ReportObject::FrameLeft;
    if (typ.contains(QLatin1String("ftRight"), Qt::CaseInsensitive))
        sides |= ReportObject::FrameRight;
    if (typ.contains(QLatin1String("ftTop"), Qt::CaseInsensitive))
        sides |= ReportObject::FrameTop;
    if (typ.contains(QLatin1String("ftBottom"), Qt::CaseInsensitive))
        sides |= ReportObject::FrameBottom;
    return sides;
}

// Works on the attributes alone and never moves the stream; the caller skips the element whether
// or not an object comes back.
std::optional<ReportObject> readObject(QStringView tag, const Attributes &a, const ReportFont &bandFont)
{
    ReportObject o;
    if (tag.compare(QLatin1String("TfrxMemoView"), Qt::CaseInsensitive) == 0
        || tag.compare(QLatin1String("TfrxSysMemoView"), Qt::CaseInsensitive) == 0) {
        o.kind = ReportObject::Kind::Text;
    } else if (tag.compare(QLatin1String("TfrxShapeView"), Qt::CaseInsensitive) == 0) {
        // A shape without the attribute counts as a rectangle, and a rounded one becomes a plain
        // rectangle. Any other shape is left out rather than drawn wrongly.
        const QStringView shape = a.value(QLatin1String("Shape"));
        if (!shape.isEmpty() && shape.compare(QLatin1String("skRectangle"), Qt::CaseInsensitive) != 0
            && shape.compare(QLatin1String("skRoundRectangle"), Qt::CaseInsensitive) != 0)
            return std::nullopt;
        o.kind = ReportObject::Kind::Rectangle;
    } else if (tag.compare(QLatin1String("TfrxLineView"), Qt::CaseInsensitive) == 0) {
        o.kind = ReportObject::Kind::Line;
    } else {
        return std::nullopt;
    }
    if (!isTrue(a, QLatin1String("Visible"), true))
        return std::nullopt;

    o.name = a.value(QLatin1String("Name")).toString();
    o.rect = QRectF(pixels(a, QLatin1String("Left")), pixels(a, QLatin1String("Top")),
                    pixels(a, QLatin1String("Width")), pixels(a, QLatin1String("Height")));
    // A line may run leftwards or upwards, so its negative extents are kept; a text or rectangle
    // with one is dropped.
    if (o.kind != ReportObject::Kind::Line && (o.rect.width() < 0 || o.rect.height() < 0))
        return std::nullopt;
    // The band's font has to be copied in first, since readFont() overwrites only what the object
    // states itself.
    o.font = bandFont;
    readFont(a, o.font);
    o.text = a.value(QLatin1String("Text")).toString();
    // Held between 0.05 and 5 mm: a width of 1 pixel gives about 0.26 mm, 0 is raised to 0.05, and
    // 40 pixels (10.6 mm) come down to 5.
    o.lineWidth = std::clamp(pixels(a, QLatin1String("Frame.Width"), 0.26), 0.05, 5.0);
    o.frame = frameSides(a);
    o.wordWrap = isTrue(a, QLatin1String("WordWrap"), true);
    o.paddingX = pixels(a, QLatin1String("GapX"), fr3PixelsToMm(2));
    o.paddingY = pixels(a, QLatin1String("GapY"), fr3PixelsToMm(1));

    // One horizontal and one vertical flag are combined. Values not listed, haLeft and vaTop among
    // them, end in the fallbacks, left and top.
    o.alignment = alignment(
                      a, QLatin1String("HAlign"), Qt::AlignLeft,
                      {{"haRight", Qt::AlignRight}, {"haCenter", Qt::AlignHCenter}, {"haBlock", Qt::AlignJustify}})
                  | alignment(a, QLatin1String("VAlign"), Qt::AlignTop,
                              {{"vaBottom", Qt::AlignBottom}, {"vaCenter", Qt::AlignVCenter}});

    // Only date and time formats are taken over, rewritten from Delphi's notation to Qt's; an
    // object of any other kind keeps its default dateFormat.
    const QStringView kind = a.value(QLatin1String("DisplayFormat.Kind"));
    if (kind.compare(QLatin1String("fkDateTime"), Qt::CaseInsensitive) == 0)
        o.dateFormat = qtDateFormatFromDelphi(a.value(QLatin1String("DisplayFormat.FormatStr")).toString());
    return o;
}

// Holds the stream position shared by the nested readers, and the reason for a refusal, which
// read() fills in whenever it returns nothing.
struct Reader {
    QXmlStreamReader xml;
    QString error;

    void skipElement() { xml.skipCurrentElement(); }

    // Entered with the stream on the band's start tag. The attributes are a copy of their own, so
    // they stay valid while the loop below moves the stream on. The band's place on the design
    // page goes out through designTop, for readPage() to sort by.
    std::optional<ReportBand> readBand(ReportBand::Kind kind, const Attributes &a, double *designTop)
    {
        ReportBand band;
        band.kind = kind;
        band.name = a.value(QLatin1String("Name")).toString();
        band.height = pixels(a, QLatin1String("Height"));
        band.reprintOnNewPage = isTrue(a, QLatin1String("ReprintOnNewPage"), false);
        if (kind == ReportBand::Kind::MasterData)
            band.dataSetName = a.value(QLatin1String("DataSetName")).toString();
        *designTop = number(a, QLatin1String("Top"), 0);
        ReportFont bandFont;
        readFont(a, bandFont);
        const bool visible = isTrue(a, QLatin1String("Visible"), true);
        while (xml.readNextStartElement()) {
            const QString tag = xml.name().toString();
            if (isScript(tag)) {
                skipElement();
                continue;
            }
            if (auto object = readObject(tag, xml.attributes(), bandFont))
                band.objects.append(*object);
            skipElement(); // nested content (highlights, formats) is not used
        }
        // Decided only after the loop: returning earlier would leave the stream inside the hidden
        // band, and readPage() would go on among its children.
        if (!visible)
            return std::nullopt;
        return band;
    }

    // Paper and margins are millimetres in the file already, hence number() and not pixels().
    // Values are not judged here; read() asks the finished layout whether it is usable.
    std::optional<ReportLayout> readPage(const Attributes &a)
    {
        ReportLayout layout;
        layout.paper = QSizeF(number(a, QLatin1String("PaperWidth"), 210),
                              number(a, QLatin1String("PaperHeight"), 297));
        layout.margins = QMarginsF(
            number(a, QLatin1String("LeftMargin"), 10), number(a, QLatin1String("TopMargin"), 10),
            number(a, QLatin1String("RightMargin"), 10), number(a, QLatin1String("BottomMargin"), 10));
        QList<std::pair<double, ReportBand>> bands;
        while (xml.readNextStartElement()) {
            const QString tag = xml.name().toString();
            const auto kind = bandKind(tag);
            if (!kind || isScript(tag)) {
                skipElement();
                continue;
            }
            double top = 0;
            if (auto band = readBand(*kind, xml.attributes(), &top))
                bands.append({top, *band});
        }
        // Bands take the order of their place on the design page, not of the file. The sort is
        // stable, so tops of 200, 20 and 20 give the two at 20 in file order, then the one at 200.
        std::stable_sort(bands.begin(), bands.end(), [](const auto &l, const auto &r) { return l.first < r.first; });
        for (const auto &entry : bands)
            layout.bands.append(entry.second);
        return layout;
    }

    std::optional<ReportLayout> read()
    {
        // Empty data and text that is not XML end here too, as no start element is found.
        if (!xml.readNextStartElement() || xml.name().compare(QLatin1String("TfrxReport"), Qt::CaseInsensitive) != 0) {
            error = QStringLiteral("não é um modelo de relatório");
            return std::nullopt;
        }
        std::optional<ReportLayout> layout;
        while (xml.readNextStartElement()) {
            const QString tag = xml.name().toString();
            // The first page is the one taken; later pages are skipped, yet still read through, so
            // broken XML after the first page is noticed as well.
            if (!layout && tag.compare(QLatin1String("TfrxReportPage"), Qt::CaseInsensitive) == 0)
                layout = readPage(xml.attributes());
            else
                skipElement();
        }
        // Checked before the missing page, because an XML error may be why no page was found and
        // is then the more useful reason. It also refuses a layout read from a truncated file.
        if (xml.hasError()) {
            error = xml.errorString();
            return std::nullopt;
        }
        if (!layout) {
            error = QStringLiteral("o modelo não tem página");
            return std::nullopt;
        }
        if (layout->bands.isEmpty() || !layout->isUsable()) {
            error = QStringLiteral("a página do modelo não pode ser impressa");
            return std::nullopt;
        }
        return layout;
    }
};

} // namespace

std::optional<ReportLayout> parseFr3Template(const QByteArray &data, QString *error)
{
    Reader reader;
    reader.xml.addData(data);
    auto layout = reader.read();
    // *error is written on failure only; after a success it keeps whatever the caller had in it.
    if (!layout && error)
        *error = reader.error;
    return layout;
}

std::optional<ReportLayout> readFr3Template(const QString &fileName, QString *error)
{
    FileRefusal why;
    const std::optional<QByteArray> bytes = readRegularFile(fileName, Fr3TemplateMaxBytes, &why);
    // A file that could not be read gets its reason from the file reader, one that was read gets
    // it from the parser; the caller sees both through the same string.
    if (!bytes) {
        if (error)
            *error = refusalText(why);
        return std::nullopt;
    }
    return parseFr3Template(*bytes, error);
}

} // namespace zelto
