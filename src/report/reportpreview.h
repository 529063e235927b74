#pragma once

// The print preview of a prepared report: page navigation, zoom, page set-up,
// printing, and an export of the pages to a PDF file.

#include "report/reportlayout.h"

#include <QPrintPreviewDialog>

class QAction;

namespace zelto {

class ReportPreviewDialog : public QPrintPreviewDialog
{
    Q_OBJECT

public:
    explicit ReportPreviewDialog(PreparedReport report, QWidget *parent = nullptr);

    const PreparedReport &report() const { return m_report; }
    // "Exportar PDF" in the preview's tool bar: asks for a file name and
    // writes the pages there.
    QAction *exportPdfAction() const { return m_exportPdf; }

private:
    void exportPdf();

    PreparedReport m_report;
    QAction *m_exportPdf = nullptr;
};

// Shows the report modally in a ReportPreviewDialog.
void showReportPreview(const PreparedReport &report, QWidget *parent = nullptr);

} // namespace zelto
