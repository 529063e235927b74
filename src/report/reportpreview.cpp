/*
 * Shows a prepared report in Qt's print preview dialog and adds a PDF export to it. The dialog
 * keeps its own copy of the report: a paint request from the preview sends that copy through
 * printReport, and the export hands the same pages to exportReportPdf. The constructor sets paper,
 * export action, size and zoom before the dialog is first shown; showEvent then asks for its
 * placement on the screen.
 */
#include "report/reportpreview.h"

#include "report/reportrender.h"

#include "platform/dialogs.h"
#include "platform/placement.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QScreen>
#include <QShowEvent>
#include <QToolBar>

namespace zelto {

ReportPreviewDialog::ReportPreviewDialog(PreparedReport report, QWidget *parent)
    : QPrintPreviewDialog(parent), m_report(std::move(report))
{
    setWindowTitle(QStringLiteral("Visualizar impressão"));
    printer()->setFullPage(true);
    // Zero margins, because the layout's own margins are already part of where the bands are
    // painted.
    printer()->setPageLayout(QPageLayout(QPageSize(m_report.layout.paper, QPageSize::Millimeter), QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
    connect(this, &QPrintPreviewDialog::paintRequested, this,
            [this](QPrinter *target) { printReport(m_report, target); });

    m_exportPdf = new QAction(QStringLiteral("Exportar PDF"), this);
    m_exportPdf->setToolTip(QStringLiteral("Exportar PDF"));
    connect(m_exportPdf, &QAction::triggered, this, &ReportPreviewDialog::exportPdf);
    QToolBar *toolBar = findChild<QToolBar *>();
    if (toolBar) {
        toolBar->addSeparator();
        toolBar->addAction(m_exportPdf);
    } else {
        addAction(m_exportPdf);
    }

    const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        resize(openingSize(parent, screen->availableGeometry()));

    // Page fitted to the width. Through the tool bar's own "Fit width" when
    // there is one, so that its buttons show the mode in force.
    const QString fitWidth = QCoreApplication::translate("QPrintPreviewDialog", "Fit width");
    QAction *fitWidthAction = nullptr;
    if (toolBar) {
        // The action is found by its label, looked up in Qt's own translation context so that it
        // also matches in a translated interface. Without a match the view's zoom mode is set
        // directly.
        for (QAction *action : toolBar->actions()) {
            if (action->isCheckable() && action->text() == fitWidth)
                fitWidthAction = action;
        }
    }
    if (fitWidthAction)
        fitWidthAction->trigger();
    else if (QPrintPreviewWidget *view = pageView())
        view->setZoomMode(QPrintPreviewWidget::FitToWidth);
}

QPrintPreviewWidget *ReportPreviewDialog::pageView() const
{
    return findChild<QPrintPreviewWidget *>();
}

// Climbs to the outermost ancestor, since the preview may be opened from a nested widget.
// boundedTo takes the smaller value on each axis: a 2500 x 900 window on a 1920 x 1040 area gives
// 1920 x 900.
QSize ReportPreviewDialog::openingSize(const QWidget *parent, const QRect &available)
{
    const QWidget *main = parent;
    while (main && main->parentWidget())
        main = main->parentWidget();
    if (!main || !main->isVisible())
        return available.size();
    return main->size().boundedTo(available.size());
}

void ReportPreviewDialog::showEvent(QShowEvent *event)
{
    QPrintPreviewDialog::showEvent(event);
    // Spontaneous show events come from the window system, such as a restore after minimising;
    // skipping them keeps the window where the user put it.
    if (!event->spontaneous())
        fitAndCentreOnScreen(this);
}

void ReportPreviewDialog::exportPdf()
{
    QString fileName = QFileDialog::getSaveFileName(this, QStringLiteral("Exportar PDF"),
                                                    QStringLiteral("relatorio.pdf"), QStringLiteral("PDF (*.pdf)"));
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
    runModal(dialog);
}

} // namespace zelto
