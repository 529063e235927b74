#include "report/reportpreview.h"

#include "report/reportrender.h"

#include <QAction>
#include <QFileDialog>
#include <QMessageBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QToolBar>

namespace zelto {

ReportPreviewDialog::ReportPreviewDialog(PreparedReport report, QWidget *parent)
    : QPrintPreviewDialog(parent), m_report(std::move(report))
{
    setWindowTitle(QStringLiteral("Visualizar impressão"));
    printer()->setFullPage(true);
    printer()->setPageLayout(QPageLayout(QPageSize(m_report.layout.paper, QPageSize::Millimeter),
                                         QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                         QPageLayout::Millimeter));
    connect(this, &QPrintPreviewDialog::paintRequested, this,
            [this](QPrinter *target) { printReport(m_report, target); });

    m_exportPdf = new QAction(QStringLiteral("Exportar PDF"), this);
    m_exportPdf->setToolTip(QStringLiteral("Exportar PDF"));
    connect(m_exportPdf, &QAction::triggered, this, &ReportPreviewDialog::exportPdf);
    if (QToolBar *toolBar = findChild<QToolBar *>()) {
        toolBar->addSeparator();
        toolBar->addAction(m_exportPdf);
    } else {
        addAction(m_exportPdf);
    }
}

void ReportPreviewDialog::exportPdf()
{
    QString fileName = QFileDialog::getSaveFileName(this, QStringLiteral("Exportar PDF"),
                                                    QStringLiteral("relatorio.pdf"),
                                                    QStringLiteral("PDF (*.pdf)"));
    if (fileName.isEmpty())
        return;
    if (!fileName.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        fileName += QLatin1String(".pdf");
    if (!exportReportPdf(m_report, fileName))
        QMessageBox::warning(this, QStringLiteral("Exportar PDF"),
                             QStringLiteral("Não foi possível gravar o arquivo %1.").arg(fileName));
}

void showReportPreview(const PreparedReport &report, QWidget *parent)
{
    ReportPreviewDialog dialog(report, parent);
    dialog.exec();
}

} // namespace zelto
