#pragma once

// The print preview of a prepared report: page navigation, zoom, page set-up,
// printing, and an export of the pages to a PDF file.

#include "report/reportlayout.h"

#include <QPrintPreviewDialog>

class QAction;
class QPrintPreviewWidget;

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
    // The page view (its zoom mode: the page fills the width).
    QPrintPreviewWidget *pageView() const;

    // The size the preview opens at: that of the outermost window it is
    // opened from (the main window), within the available area of the
    // screen; without one, the whole available area.
    static QSize openingSize(const QWidget *parent, const QRect &available);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void exportPdf();

    PreparedReport m_report;
    QAction *m_exportPdf = nullptr;
};

// Opens large, the page fitted to the window's width, centred on the screen.
// Shows the report modally in a ReportPreviewDialog.
void showReportPreview(const PreparedReport &report, QWidget *parent = nullptr);

} // namespace zelto
