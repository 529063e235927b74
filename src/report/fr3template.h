#pragma once

// Reader for report templates in the FastReport ".fr3" XML form. Only the
// declarative part is taken: the first report page (paper size and margins in
// millimetres), its bands (report title, page header, column header, header,
// master data, footer, report summary, page footer) and, inside them, text
// memos, rectangles and lines with their positions (screen pixels at 96 dpi,
// as the form stores them), fonts, alignment, frames and date formats.
//
// A template may carry a script (the report's script text, event handler
// names on objects, script elements): all of it is ignored and nothing of it
// is ever run. Elements this reader does not know are skipped with their
// content.

#include "report/reportlayout.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace zelto {

// The largest template file read: the project's own is about 5 KB.
inline constexpr qint64 Fr3TemplateMaxBytes = qint64{1024} * 1024;

// The layout a template describes, or nothing (with the reason in *error)
// when the file cannot be read, is not such a template, or describes no page
// that can be printed. The file is read as every file of the working folder
// is (readRegularFile): only a regular file of at most Fr3TemplateMaxBytes,
// from an open that cannot wait, so that whatever stands at its path never
// holds up the thread that prints.
std::optional<ReportLayout> readFr3Template(const QString &fileName, QString *error = nullptr);
std::optional<ReportLayout> parseFr3Template(const QByteArray &xml, QString *error = nullptr);

// Screen pixels (96 per inch) to millimetres and back.
constexpr double fr3PixelsToMm(double px)
{
    return px * 25.4 / 96.0;
}
constexpr double mmToFr3Pixels(double mm)
{
    return mm * 96.0 / 25.4;
}

} // namespace zelto
