/*
 * Paints the pages of a prepared report. paintReportPage is the shared core: it walks the bands
 * placed on one page and has paintObject draw their objects, turning millimetres into device units
 * by a single factor. Printer, PDF and picture output differ in the device they set up, the factor
 * they derive from its resolution and how they step from page to page.
 */
#include "report/reportrender.h"

#include "core/regularfile.h"

#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>

#include <cmath>

namespace zelto {

namespace {

QPageLayout pageLayoutOf(const ReportLayout &layout)
{
    const QPageSize size(layout.paper, QPageSize::Millimeter);
    return QPageLayout(size, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
}

QFont qfont(const ReportFont &f)
{
    QFont font(f.family);
    font.setPointSizeF(f.pointSize);
    font.setBold(f.bold);
    font.setItalic(f.italic);
    font.setUnderline(f.underline);
    return font;
}

void paintObject(QPainter &painter, const PreparedReport &report, const ReportObject &object, const QPointF &origin,
                 int row, int pageNumber, double k)
{
    // Origin and object rectangle are both in millimetres and are added before scaling: a left
    // margin of 10 and an object at 5 land at 15 * k, about 177 units at 300 dpi.
    const QRectF r((origin.x() + object.rect.x()) * k, (origin.y() + object.rect.y()) * k, object.rect.width() * k,
                   object.rect.height() * k);
    QPen pen(Qt::black);
    // At least one unit wide, so that thin lines stay visible at low resolution: 0.26 mm at 96 dpi
    // is 0.98 and becomes 1.
    pen.setWidthF(std::max(object.lineWidth * k, 1.0));
    switch (object.kind) {
    case ReportObject::Kind::Rectangle:
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(r);
        return;
    case ReportObject::Kind::Line:
        painter.setPen(pen);
        painter.drawLine(r.topLeft(), r.bottomRight());
        return;
    case ReportObject::Kind::Text:
        break;
    }

    const QString text = expandReportText(report, object, row, pageNumber);
    if (!text.isEmpty()) {
        // The clip cuts off text that overflows its rectangle. It has to be undone before the
        // frame is drawn, as the frame's pen straddles the edge and would lose its outer half.
        painter.save();
        painter.setClipRect(r);
        painter.setFont(qfont(object.font));
        painter.setPen(object.font.color);
        const QRectF inner = r.adjusted(object.paddingX * k, object.paddingY * k, -object.paddingX * k,
                                        -object.paddingY * k);
        int flags = int(object.alignment);
        if (object.wordWrap)
            flags |= Qt::TextWordWrap;
        painter.drawText(inner, flags, text);
        painter.restore();
    }
    if (object.frame) {
        painter.setPen(pen);
        if (object.frame & ReportObject::FrameLeft)
            painter.drawLine(r.topLeft(), r.bottomLeft());
        if (object.frame & ReportObject::FrameRight)
            painter.drawLine(r.topRight(), r.bottomRight());
        if (object.frame & ReportObject::FrameTop)
            painter.drawLine(r.topLeft(), r.topRight());
        if (object.frame & ReportObject::FrameBottom)
            painter.drawLine(r.bottomLeft(), r.bottomRight());
    }
}

} // namespace

void paintReportPage(QPainter &painter, const PreparedReport &report, int index, double dotsPerMm)
{
    if (index < 0 || index >= report.pageCount())
        return;
    const PreparedPage &page = report.pages.at(index);
    // Fields outside a data band show the first row of the page.
    int firstRow = -1;
    for (const PlacedBand &placed : page.bands)
        if (placed.row >= 0) {
            firstRow = placed.row;
            break;
        }
    // A page without data rows, such as one holding only the summary, falls back to the report's
    // first row. With an empty data set firstRow stays -1 and known fields print nothing.
    if (firstRow < 0 && report.data.rowCount() > 0)
        firstRow = 0;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    for (const PlacedBand &placed : page.bands) {
        const ReportBand &band = report.layout.bands.at(placed.band);
        const QPointF origin(report.layout.margins.left(), placed.top);
        const int row = placed.row >= 0 ? placed.row : firstRow;
        for (const ReportObject &object : band.objects)
            paintObject(painter, report, object, origin, row, index + 1, dotsPerMm);
    }
    painter.restore();
}

void printReport(const PreparedReport &report, QPrinter *printer)
{
    printer->setFullPage(true);
    printer->setPageLayout(pageLayoutOf(report.layout));
    QPainter painter;
    if (!painter.begin(printer))
        return;
    // Dots per inch over 25.4 gives units per millimetre; the horizontal value serves both axes.
    const double k = printer->logicalDpiX() / 25.4;
    for (int i = 0; i < report.pageCount(); ++i) {
        // The printer already stands on its first page after begin, so newPage comes only between
        // pages; calling it for page 0 would put out a blank sheet.
        if (i > 0)
            printer->newPage();
        paintReportPage(painter, report, i, k);
    }
    painter.end();
}

bool exportReportPdf(const PreparedReport &report, const QString &fileName)
{
    const std::unique_ptr<QFile> file = openRegularFileToWrite(fileName);
    if (!file)
        return false;
    {
        // The inner scope destroys the writer before the file is flushed and checked below. The
        // painter has to end first, since that is what completes the PDF.
        QPdfWriter writer(file.get());
        writer.setCreator(QStringLiteral("VEK Zelto"));
        writer.setPageLayout(pageLayoutOf(report.layout));
        QPainter painter;
        if (!painter.begin(&writer))
            return false;
        const double k = writer.logicalDpiX() / 25.4;
        for (int i = 0; i < report.pageCount(); ++i) {
            if (i > 0)
                writer.newPage();
            paintReportPage(painter, report, i, k);
        }
        if (!painter.end())
            return false;
    }
    // QFile buffers its writes, so a full disk may show up only at this flush.
    return file->flush() && file->error() == QFileDevice::NoError;
}

QImage renderReportPage(const PreparedReport &report, int index, int dotsPerInch)
{
    const double k = dotsPerInch / 25.4;
    // A4 at 96 dpi: 210 mm gives 793.7 and 297 mm gives 1122.5, rounded to 794 x 1123 pixels.
    QImage image(int(std::lround(report.layout.paper.width() * k)), int(std::lround(report.layout.paper.height() * k)),
                 QImage::Format_RGB32);
    const int dotsPerMeter = int(std::lround(dotsPerInch / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    image.fill(Qt::white);
    QPainter painter(&image);
    paintReportPage(painter, report, index, k);
    return image;
}

} // namespace zelto
