#pragma once

// Painting prepared reports: onto any painter (a preview, a printer, a PDF
// writer or a picture), page by page.

#include "report/reportlayout.h"

#include <QImage>

class QPainter;
class QPrinter;

namespace zelto {

// Paints page `index` (from 0) with the paper's top left corner at the
// painter's origin, `dotsPerMm` device units to the millimetre.
void paintReportPage(QPainter &painter, const PreparedReport &report, int index, double dotsPerMm);

// Sets the printer to the report's paper, without margins of its own, and
// prints every page.
void printReport(const PreparedReport &report, QPrinter *printer);

// Writes every page to a PDF file at `fileName`, created or written anew
// (openRegularFileToWrite); false when it cannot be written. What stands
// there that is not a regular file is left as it is, and never waited on.
bool exportReportPdf(const PreparedReport &report, const QString &fileName);

// One page as a white picture at the given resolution.
QImage renderReportPage(const PreparedReport &report, int index, int dotsPerInch = 96);

} // namespace zelto
