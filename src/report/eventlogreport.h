#pragma once

// The print-out of one device's event log: the data set the template
// addresses ("DtMov1" with its field names), the template file and the
// layout printed when that file cannot be used.

#include "report/reportlayout.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace zelto {

// Name under which templates address the event rows.
inline constexpr const char *EventLogDataSetName = "DtMov1";

// Field names of the event rows as templates use them, in this order:
// Numero, Sequencial, Numserie, data, hora, IP, Porta, obs, Apelido, Evento,
// Status. data is a QDate, hora a QTime, Sequencial a number, the rest text.
QStringList eventLogFieldNames();

// A data set named "DtMov1" with those fields and the given rows.
ReportDataSet eventLogDataSet(QList<QVariantList> rows = {});

// "Relatorio/RL_mov1.fr3", relative to the working folder.
QString eventLogTemplatePath();

// The layout built into the program: A4 portrait, 10 mm margins; a title,
// a framed column header, one 6 mm band per row with seven columns
// (Indice, Evento, Status, Data, Hora, IP, Porta) and a page footer with the
// print date (month.day.year) and the page number.
ReportLayout builtInEventLogLayout();

// The template's layout when the file can be read and describes a printable
// page; otherwise the built-in layout. *fromTemplate tells which.
ReportLayout eventLogLayout(const QString &templatePath = eventLogTemplatePath(), bool *fromTemplate = nullptr);

// The event rows laid out for printing, with the layout of eventLogLayout().
PreparedReport prepareEventLogReport(const ReportDataSet &rows,
                                     const QDateTime &printedAt = QDateTime::currentDateTime(),
                                     const QString &templatePath = eventLogTemplatePath());

} // namespace zelto
