#include "report/reportlayout.h"

#include <algorithm>
#include <utility>

namespace zelto {

int ReportDataSet::fieldIndex(const QString &field) const
{
    for (int i = 0; i < fields.size(); ++i)
        if (fields.at(i).compare(field, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

int ReportLayout::bandIndex(ReportBand::Kind kind) const
{
    for (int i = 0; i < bands.size(); ++i)
        if (bands.at(i).kind == kind)
            return i;
    return -1;
}

namespace {

double bandHeight(const ReportLayout &layout, ReportBand::Kind kind)
{
    double h = 0;
    for (const ReportBand &band : layout.bands)
        if (band.kind == kind)
            h += band.height;
    return h;
}

QList<int> bandsOf(const ReportLayout &layout, ReportBand::Kind kind)
{
    QList<int> out;
    for (int i = 0; i < layout.bands.size(); ++i)
        if (layout.bands.at(i).kind == kind)
            out.append(i);
    return out;
}

} // namespace

bool ReportLayout::isUsable() const
{
    constexpr double largestPaper = 2000; // mm; anything beyond is not a sheet of paper
    if (!(paper.width() > 0 && paper.height() > 0 && paper.width() <= largestPaper && paper.height() <= largestPaper))
        return false;
    if (margins.left() < 0 || margins.top() < 0 || margins.right() < 0 || margins.bottom() < 0)
        return false;
    if (printableWidth() <= 0)
        return false;
    const double body = paper.height() - margins.top() - margins.bottom();
    if (body <= 0)
        return false;
    const double fixed = bandHeight(*this, ReportBand::Kind::PageHeader)
                         + bandHeight(*this, ReportBand::Kind::ColumnHeader)
                         + bandHeight(*this, ReportBand::Kind::PageFooter);
    for (const ReportBand &band : bands) {
        if (band.height < 0)
            return false;
        const bool repeated = band.kind == ReportBand::Kind::PageHeader || band.kind == ReportBand::Kind::ColumnHeader
                              || band.kind == ReportBand::Kind::PageFooter;
        if (!repeated && fixed + band.height > body + 0.01)
            return false;
    }
    return fixed < body;
}

namespace {

// Places the bands of a layout on the pages of a report from the top down:
// a band of the body that does not fit starts a new page, which begins with
// the bands every page repeats.
class BandPlacer
{
public:
    BandPlacer(const ReportLayout &layout, PreparedReport &report)
        : m_layout(layout), m_report(report), m_bottomLimit(layout.paper.height() - layout.margins.bottom()
                                                            - bandHeight(layout, ReportBand::Kind::PageFooter)),
          m_headers(bandsOf(layout, ReportBand::Kind::Header))
    {
    }

    // A new page: the report's title on the first, then the page and column
    // headers, and within the data the headers that reprint on a new page.
    void startPage()
    {
        using Kind = ReportBand::Kind;
        m_report.pages.append(PreparedPage{});
        m_y = m_layout.margins.top();
        m_pageHasBody = false;
        if (m_report.pages.size() == 1)
            placeAll(Kind::ReportTitle);
        placeAll(Kind::PageHeader);
        placeAll(Kind::ColumnHeader);
        if (m_inData)
            for (int b : m_headers)
                if (m_layout.bands.at(b).reprintOnNewPage)
                    place(b);
    }

    // The data headers, a master-data band a row (those bound to another
    // data set left out), the data footers; nothing without rows.
    void placeData(const ReportDataSet &data)
    {
        using Kind = ReportBand::Kind;
        if (data.rowCount() == 0)
            return;
        for (int b : m_headers)
            placeBody(b);
        m_inData = true;
        for (int b : bandsOf(m_layout, Kind::MasterData)) {
            const QString &set = m_layout.bands.at(b).dataSetName;
            if (!set.isEmpty() && set.compare(data.name, Qt::CaseInsensitive) != 0)
                continue; // bound to a data set this report does not have
            for (int row = 0; row < data.rowCount(); ++row)
                placeBody(b, row);
        }
        m_inData = false;
        for (int b : bandsOf(m_layout, Kind::Footer))
            placeBody(b);
    }

    // A band that does not fit moves to a new page, unless the page holds
    // nothing of the body yet (it would not fit on any page then). Lengths
    // read from pixel values are off by a few millionths of a millimetre, so
    // a band may overrun by a hundredth.
    void placeBody(int band, int row = -1)
    {
        constexpr double tolerance = 0.01;
        if (m_pageHasBody && m_y + m_layout.bands.at(band).height > m_bottomLimit + tolerance)
            startPage();
        place(band, row);
        m_pageHasBody = true;
    }

    // The page footers at the foot of every page.
    void placePageFooters()
    {
        const QList<int> footers = bandsOf(m_layout, ReportBand::Kind::PageFooter);
        for (PreparedPage &page : m_report.pages) {
            double fy = m_bottomLimit;
            for (int b : footers) {
                page.bands.append(PlacedBand{b, fy, -1});
                fy += m_layout.bands.at(b).height;
            }
        }
    }

private:
    void place(int band, int row = -1)
    {
        m_report.pages.last().bands.append(PlacedBand{band, m_y, row});
        m_y += m_layout.bands.at(band).height;
    }

    void placeAll(ReportBand::Kind kind)
    {
        for (int b : bandsOf(m_layout, kind))
            place(b);
    }

    const ReportLayout &m_layout;
    PreparedReport &m_report;
    const double m_bottomLimit; // where the page footers begin
    const QList<int> m_headers;
    double m_y = 0;
    bool m_pageHasBody = false; // something besides the repeated page bands
    bool m_inData = false;      // between the data headers and the data footers
};

} // namespace

PreparedReport prepareReport(const ReportLayout &layout, const ReportDataSet &data, const QDateTime &printedAt)
{
    PreparedReport report;
    report.layout = layout;
    report.data = data;
    report.printedAt = printedAt;

    BandPlacer placer(layout, report);
    placer.startPage();
    placer.placeData(data);
    for (int b : bandsOf(layout, ReportBand::Kind::ReportSummary))
        placer.placeBody(b);
    placer.placePageFooters();
    return report;
}

namespace {

QString formatValue(const QVariant &value, const QString &format)
{
    switch (value.typeId()) {
    case QMetaType::QDate:
        return value.toDate().toString(format.isEmpty() ? QStringLiteral("dd/MM/yyyy") : format);
    case QMetaType::QTime:
        return value.toTime().toString(format.isEmpty() ? QStringLiteral("hh:mm:ss") : format);
    case QMetaType::QDateTime:
        return value.toDateTime().toString(format.isEmpty() ? QStringLiteral("dd/MM/yyyy hh:mm:ss") : format);
    default:
        return value.toString();
    }
}

// The value of one bracketed expression, or a null QString when it is not
// one the reports know.
QString fieldValue(const PreparedReport &report, const ReportObject &object, const QString &expr, int row,
                   int pageNumber)
{
    const QString e = expr.trimmed();
    if (e.compare(QLatin1String("Date"), Qt::CaseInsensitive) == 0)
        return formatValue(report.printedAt.date(), object.dateFormat);
    if (e.compare(QLatin1String("Time"), Qt::CaseInsensitive) == 0)
        return formatValue(report.printedAt.time(), object.dateFormat);
    if (e.compare(QLatin1String("Page#"), Qt::CaseInsensitive) == 0)
        return QString::number(pageNumber);
    if (e.compare(QLatin1String("TotalPages#"), Qt::CaseInsensitive) == 0)
        return QString::number(report.pageCount());
    if (e.compare(QLatin1String("Line#"), Qt::CaseInsensitive) == 0)
        return row >= 0 ? QString::number(row + 1) : QString();

    // DataSet."Field"
    const int dot = e.indexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {};
    const QString set = e.left(dot).trimmed();
    QString field = e.mid(dot + 1).trimmed();
    if (field.size() < 2 || !field.startsWith(QLatin1Char('"')) || !field.endsWith(QLatin1Char('"')))
        return {};
    field = field.mid(1, field.size() - 2);
    if (set.compare(report.data.name, Qt::CaseInsensitive) != 0)
        return {};
    const int column = report.data.fieldIndex(field);
    if (column < 0)
        return {};
    if (row < 0 || row >= report.data.rowCount())
        return QStringLiteral(""); // a known field without a row prints nothing
    const QVariantList &values = report.data.rows.at(row);
    return column < values.size() ? formatValue(values.at(column), object.dateFormat) : QStringLiteral("");
}

} // namespace

QString expandReportText(const PreparedReport &report, const ReportObject &object, int row, int pageNumber)
{
    const QString &text = object.text;
    QString out;
    out.reserve(text.size());
    int i = 0;
    while (i < text.size()) {
        const int open = text.indexOf(QLatin1Char('['), i);
        if (open < 0) {
            out += QStringView(text).mid(i);
            break;
        }
        const int close = text.indexOf(QLatin1Char(']'), open + 1);
        if (close < 0) {
            out += QStringView(text).mid(i);
            break;
        }
        out += QStringView(text).mid(i, open - i);
        const QString expr = text.mid(open + 1, close - open - 1);
        const QString value = fieldValue(report, object, expr, row, pageNumber);
        if (value.isNull())
            out += QStringView(text).mid(open, close - open + 1);
        else
            out += value;
        i = close + 1;
    }
    return out;
}

namespace {

// A quoted piece of a Delphi format from the quote at `i` up to its closing
// one (or the end), as a Qt literal; `i` moves past it.
QString quotedLiteral(const QString &format, int &i)
{
    const QChar quote = format.at(i);
    const int end = format.indexOf(quote, i + 1);
    const QString literal = format.mid(i + 1, (end < 0 ? format.size() : end) - i - 1);
    i = end < 0 ? format.size() : end + 1;
    return QLatin1Char('\'') + QString(literal).replace(QLatin1String("'"), QLatin1String("''")) + QLatin1Char('\'');
}

// A run of `n` letters `letter` (lower case) of a Delphi format in Qt's
// terms; `run` is the run as written. `afterHour` says whether the run before
// was an hour (an 'm' right after an hour means minutes) and is set for the
// next one.
QString qtLetters(char letter, int n, const QString &run, bool &afterHour)
{
    const bool wasAfterHour = std::exchange(afterHour, letter == 'h');
    switch (letter) {
    case 'd':
        return QString(std::min(n, 4), QLatin1Char('d'));
    case 'm':
        return wasAfterHour ? QString(std::min(n, 2), QLatin1Char('m')) : QString(std::min(n, 4), QLatin1Char('M'));
    case 'n':
        return QString(std::min(n, 2), QLatin1Char('m'));
    case 'y':
        return n <= 2 ? QStringLiteral("yy") : QStringLiteral("yyyy");
    case 'h':
        return QString(std::min(n, 2), QLatin1Char('h'));
    case 's':
        return QString(std::min(n, 2), QLatin1Char('s'));
    case 'z':
        return QStringLiteral("zzz");
    default:
        afterHour = wasAfterHour; // another letter changes nothing
        return QLatin1Char('\'') + run + QLatin1Char('\'');
    }
}

} // namespace

QString qtDateFormatFromDelphi(const QString &format)
{
    QString out;
    bool afterHour = false;
    int i = 0;
    while (i < format.size()) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            out += quotedLiteral(format, i);
            continue;
        }
        if (!c.isLetter()) {
            out += c;
            ++i;
            continue;
        }
        int n = 1;
        while (i + n < format.size() && format.at(i + n).toLower() == c.toLower())
            ++n;
        out += qtLetters(char(c.toLower().unicode()), n, format.mid(i, n), afterHour);
        i += n;
    }
    return out;
}

} // namespace zelto
