#pragma once

// What a report looks like, independent of where the description came from
// (a template file or a layout built in code), and how its bands fall onto
// pages for a given number of data rows. Every length is in millimetres.

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QMarginsF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace zelto {

// The rows a report lists, addressed by templates as [Name."Field"].
// Field names are matched without regard to letter case.
struct ReportDataSet {
    QString name;
    QStringList fields;
    QList<QVariantList> rows; // one value per field, in the order of `fields`

    int fieldIndex(const QString &field) const;
    int rowCount() const { return int(rows.size()); }
};

struct ReportFont {
    QString family = QStringLiteral("Arial");
    double pointSize = 10.0;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    QColor color = Qt::black;
};

// One object of a band. Its rectangle is relative to the band's top left
// corner, which sits on the page's left margin.
struct ReportObject {
    enum class Kind { Text, Rectangle, Line };
    // Sides of a frame drawn around a text.
    enum FrameSide { FrameLeft = 1, FrameRight = 2, FrameTop = 4, FrameBottom = 8 };

    Kind kind = Kind::Text;
    QString name;
    QRectF rect;
    QString text; // may hold [DataSet."Field"], [Date], [Time], [Page#], [TotalPages#], [Line#]
    ReportFont font;
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop;
    bool wordWrap = true;
    double paddingX = 0.0; // space between the rectangle and the text
    double paddingY = 0.0;
    int frame = 0;           // FrameSide bits, texts only
    double lineWidth = 0.26; // frames, rectangles and lines
    QString dateFormat;      // Qt date/time format for date and time values; empty: default
};

struct ReportBand {
    // Printing roles, in the order they come on a page.
    enum class Kind {
        ReportTitle,   // once, at the top of the first page
        PageHeader,    // top of every page
        ColumnHeader,  // top of every page, under the page header
        Header,        // before the first data row; again on each page if reprintOnNewPage
        MasterData,    // once per data row
        Footer,        // after the last data row
        ReportSummary, // once, after everything else
        PageFooter     // bottom of every page
    };

    Kind kind = Kind::MasterData;
    QString name;
    double height = 0.0;
    bool reprintOnNewPage = false;
    QString dataSetName; // master data: the data set it lists; empty lists the report's
    QList<ReportObject> objects;
};

struct ReportLayout {
    QSizeF paper{210.0, 297.0};
    QMarginsF margins{10.0, 10.0, 10.0, 10.0};
    QList<ReportBand> bands;

    double printableWidth() const { return paper.width() - margins.left() - margins.right(); }
    // Index of the first band of that kind, or -1.
    int bandIndex(ReportBand::Kind kind) const;
    // A layout that can be paginated: paper of a real size (up to 2 m),
    // margins inside it, no band taller than the page's body.
    bool isUsable() const;
};

// One band as placed on a page.
struct PlacedBand {
    int band = -1;  // index into ReportLayout::bands
    double top = 0; // from the paper's top edge
    int row = -1;   // data row shown by a master band; -1 for the others
};

struct PreparedPage {
    QList<PlacedBand> bands;
};

// A layout laid out over a data set: what goes on every page.
struct PreparedReport {
    ReportLayout layout;
    ReportDataSet data;
    QDateTime printedAt;
    QList<PreparedPage> pages;
    bool fromTemplate = false; // the layout came from a template file

    int pageCount() const { return int(pages.size()); }
};

// Lays the bands out page by page. A data row that does not fit above the
// page footer starts a new page; the page footer sits at the bottom margin.
// A layout that is not usable still gives one page per row at most.
PreparedReport prepareReport(const ReportLayout &layout, const ReportDataSet &data, const QDateTime &printedAt);

// The text of an object with its [..] fields replaced. Field references take
// the given row (outside a data band: the first row of the page, or the first
// row of the report). Anything in brackets that is not one of the known
// fields is printed as it was written: nothing in a template is evaluated.
QString expandReportText(const PreparedReport &report, const ReportObject &object, int row, int pageNumber);

// Turns a date/time format written with Delphi letters ("mm.dd.yyyy",
// "hh:nn:ss") into the Qt form ("MM.dd.yyyy", "hh:mm:ss").
QString qtDateFormatFromDelphi(const QString &format);

} // namespace zelto
