/*
 * Builds the printable event log from rows handed in by the caller. prepareEventLogReport() picks
 * a layout, the template's or the one coded here, and hands it with the rows and the print time to
 * prepareReport(). Layout and rows meet only through names: the data set name and the field names
 * must be spelt alike in the data set, in the bracketed expressions and in the template file.
 */
#include "report/eventlogreport.h"

#include "report/fr3template.h"

namespace zelto {

QStringList eventLogFieldNames()
{
    // A row is a plain QVariantList without names, so the position in this list is what ties a
    // value to its field. A change of order here needs the same change where the rows are filled.
    return {QStringLiteral("Numero"),  QStringLiteral("Sequencial"), QStringLiteral("Numserie"), QStringLiteral("data"),
            QStringLiteral("hora"),    QStringLiteral("IP"),         QStringLiteral("Porta"),    QStringLiteral("obs"),
            QStringLiteral("Apelido"), QStringLiteral("Evento"),     QStringLiteral("Status")};
}

ReportDataSet eventLogDataSet(QList<QVariantList> rows)
{
    ReportDataSet set;
    set.name = QLatin1String(EventLogDataSetName);
    set.fields = eventLogFieldNames();
    set.rows = std::move(rows);
    return set;
}

QString eventLogTemplatePath()
{
    return QStringLiteral("Relatorio/RL_mov1.fr3");
}

namespace {

ReportObject text(double left, double top, double width, double height, const QString &content, const ReportFont &font,
                  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop)
{
    ReportObject o;
    o.kind = ReportObject::Kind::Text;
    o.rect = QRectF(left, top, width, height);
    o.text = content;
    o.font = font;
    o.alignment = alignment;
    o.wordWrap = false;
    // Two pixels and one pixel, about 0.53 mm and 0.26 mm: the same gaps the template reader
    // assumes for a memo that states none.
    o.paddingX = fr3PixelsToMm(2);
    o.paddingY = fr3PixelsToMm(1);
    return o;
}

QString field(const char *name)
{
    // field("IP") gives [DtMov1."IP"]. Both arguments go into one arg() call, so a percent sign in
    // the first could not be taken for a placeholder of the second.
    return QStringLiteral("[%1.\"%2\"]").arg(QLatin1String(EventLogDataSetName), QLatin1String(name));
}

// An empty band of `kind`, named as a report designer names it.
ReportBand band(ReportBand::Kind kind, const QString &name, double height)
{
    ReportBand b;
    b.kind = kind;
    b.name = name;
    b.height = height;
    return b;
}

} // namespace

ReportLayout builtInEventLogLayout()
{
    ReportLayout layout;
    // A4 less the margins leaves 190 mm across, and the objects below keep within 0 to 190: the
    // page number, for one, ends at 170 + 20.
    layout.paper = QSizeF(210, 297);
    layout.margins = QMarginsF(10, 10, 10, 10);

    ReportFont small;
    small.family = QStringLiteral("Arial");
    small.pointSize = 8;

    ReportBand title = band(ReportBand::Kind::ReportTitle, QStringLiteral("ReportTitle1"), 6);
    title.objects.append(text(
        2, 0, 183, 5, QStringLiteral("Relatório de eventos do dispositivo Zelto ") + field("Apelido"), ReportFont{}));

    struct Column {
        const char *header;
        const char *field;
        double left, headerWidth, dataWidth;
    };
    // Each data cell ends 1 mm before the next column starts: Status runs from 42 to 109 and Data
    // begins at 110. A wider cell needs the columns after it moved, up to Porta, which ends at
    // 188.
    static const Column columns[] = {
        {"Indice", "Sequencial", 1, 15, 15}, {"Evento", "Evento", 17, 24, 24}, {"Status", "Status", 42, 25, 67},
        {"Data", "data", 110, 21, 21},       {"Hora", "hora", 132, 19, 19},    {"IP", "IP", 152, 17, 22},
        {"Porta", "Porta", 175, 10, 13},
    };

    ReportBand header = band(ReportBand::Kind::ColumnHeader, QStringLiteral("ColumnHeader1"), 7);
    ReportObject frame;
    frame.kind = ReportObject::Kind::Rectangle;
    frame.name = QStringLiteral("Shape1");
    frame.rect = QRectF(0, 0, 190, 6);
    header.objects.append(frame);

    ReportBand data = band(ReportBand::Kind::MasterData, QStringLiteral("MasterData1"), 6);
    data.dataSetName = QLatin1String(EventLogDataSetName);

    for (const Column &c : columns) {
        header.objects.append(text(c.left, 1, c.headerWidth, 5, QString::fromUtf8(c.header), small));
        data.objects.append(text(c.left, 0, c.dataWidth, 5, field(c.field), small));
    }

    ReportBand footer = band(ReportBand::Kind::PageFooter, QStringLiteral("PageFooter1"), 6);
    ReportObject date = text(2, 0, 25, 5, QStringLiteral("[Date]"), small);
    // The fifth of March 2024 prints as 03.05.2024.
    date.dateFormat = QStringLiteral("MM.dd.yyyy");
    footer.objects.append(date);
    footer.objects.append(text(170, 0, 20, 5, QStringLiteral("[Page#]"), small, Qt::AlignRight | Qt::AlignTop));

    layout.bands = {title, header, data, footer};
    return layout;
}

ReportLayout eventLogLayout(const QString &templatePath, bool *fromTemplate)
{
    // No reason is asked for: a missing, oversized or malformed template leads quietly to the
    // built-in layout, and the flag is the caller's one sign of it.
    if (auto layout = readFr3Template(templatePath)) {
        if (fromTemplate)
            *fromTemplate = true;
        return *layout;
    }
    if (fromTemplate)
        *fromTemplate = false;
    return builtInEventLogLayout();
}

PreparedReport prepareEventLogReport(const ReportDataSet &rows, const QDateTime &printedAt, const QString &templatePath)
{
    bool fromTemplate = false;
    const ReportLayout layout = eventLogLayout(templatePath, &fromTemplate);
    PreparedReport report = prepareReport(layout, rows, printedAt);
    report.fromTemplate = fromTemplate;
    return report;
}

} // namespace zelto
