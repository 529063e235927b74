#include "shell/tfeq1_monitor.h"

#include "platform/dialogs.h"
#include "platform/pictures.h"
#include "platform/placement.h"
#include "report/eventlogreport.h"
#include "report/reportpreview.h"
#include "storage/database.h"
#include "storage/dberror.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTableView>
#include <QTimer>

namespace zelto {

// ---------------------------------------------------------------- model

const QList<EventLogModel::Column> &EventLogModel::columns()
{
    static const QList<Column> list{
        {"Sequencial", "Indice", 0, false}, {"Evento", "Evento", 100, false},
        {"Status", "Status", 300, false},   {"data", "Data", 100, true},
        {"hora", "Hora", 100, true},        {"IP", "IP", 100, true},
        {"Porta", "Porta", 0, true},        {"Numserie", "N.Serie", 0, true},
    };
    return list;
}

EventLogModel::EventLogModel(QObject *parent) : QAbstractTableModel(parent) {}

void EventLogModel::setRows(QList<EventRow> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int EventLogModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int EventLogModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(columns().size());
}

QString EventLogModel::dateText(const QDate &date)
{
    return date.toString(QStringLiteral("dd/MM/yyyy"));
}

QString EventLogModel::timeText(const QTime &time)
{
    return time.toString(QStringLiteral("hh:mm:ss"));
}

QVariant EventLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= columns().size())
        return {};
    if (role != Qt::DisplayRole)
        return {};
    const EventRow &r = m_rows.at(index.row());
    switch (index.column()) {
    case 0: return r.Sequencial;
    case 1: return r.Evento;
    case 2: return r.Status;
    case 3: return dateText(r.Data);
    case 4: return timeText(r.Hora);
    case 5: return r.IP;
    case 6: return r.Porta;
    case 7: return r.NumSerie;
    }
    return {};
}

QVariant EventLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0
        && section < columns().size())
        return QString::fromUtf8(columns().at(section).header);
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags EventLogModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

ReportDataSet eventLogReportData(const QList<EventRow> &rows)
{
    QList<QVariantList> values;
    values.reserve(rows.size());
    // Same order as eventLogFieldNames().
    for (const EventRow &r : rows)
        values.append(QVariantList{r.Numero, r.Sequencial, r.NumSerie, r.Data, r.Hora, r.IP,
                                   r.Porta, r.Obs, r.Apelido, r.Evento, r.Status});
    return eventLogDataSet(std::move(values));
}

// ---------------------------------------------------------------- window

TFEq1_monitor::TFEq1_monitor(EventLog &log, int k, PasswordMatcher passwordMatches, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowCloseButtonHint),
      m_log(log), m_k(k), m_passwordMatches(std::move(passwordMatches))
{
    setObjectName(QStringLiteral("FEq1_monitor"));
    setWindowTitle(QStringLiteral("Relatório de eventos do dispositivo Zelto"));
    setFixedSize(1050, 500);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(0, 0, 1050, 500);

    m_model = new EventLogModel(this);
    SGAgenda = new QTableView(Panel1);
    SGAgenda->setObjectName(QStringLiteral("SGAgenda"));
    SGAgenda->setGeometry(0, 0, 1050, 449);
    SGAgenda->setModel(m_model);
    SGAgenda->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SGAgenda->setSelectionBehavior(QAbstractItemView::SelectRows);
    SGAgenda->verticalHeader()->setVisible(false);
    SGAgenda->verticalHeader()->setDefaultSectionSize(22);
    SGAgenda->horizontalHeader()->setDefaultSectionSize(EventLogModel::DefaultColumnWidth);
    for (int c = 0; c < EventLogModel::columns().size(); ++c) {
        const int width = EventLogModel::columns().at(c).width;
        SGAgenda->setColumnWidth(c, width > 0 ? width : EventLogModel::DefaultColumnWidth);
    }

    Label1 = new QLabel(QStringLiteral("Número de registros:"), Panel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(16, 472, 120, 17);
    // The text must end before the count at x 136: a wide font is made
    // smaller until it does.
    QFont labelFont = Label1->font();
    for (int px = 12; px > 8; --px) {
        labelFont.setPixelSize(px);
        if (QFontMetrics(labelFont).horizontalAdvance(Label1->text()) <= Label1->width())
            break;
    }
    Label1->setFont(labelFont);

    EdNum = new QLineEdit(Panel1);
    EdNum->setObjectName(QStringLiteral("EdNum"));
    EdNum->setGeometry(136, 468, 100, 22);
    EdNum->setReadOnly(true);

    BitImprimir = new QPushButton(Pictures::printerIcon(), QStringLiteral("Imprimir"), Panel1);
    BitImprimir->setObjectName(QStringLiteral("BitImprimir"));
    BitImprimir->setGeometry(848, 464, 88, 26);
    Bitlimpar = new QPushButton(Pictures::cancelIcon(), QStringLiteral("Limpar"), Panel1);
    Bitlimpar->setObjectName(QStringLiteral("Bitlimpar"));
    Bitlimpar->setGeometry(944, 464, 88, 26);
    for (QPushButton *button : {BitImprimir, Bitlimpar})
        button->setAutoDefault(false);
    connect(BitImprimir, &QPushButton::clicked, this, &TFEq1_monitor::BitImprimirClick);
    connect(Bitlimpar, &QPushButton::clicked, this, &TFEq1_monitor::BitlimparClick);

    reload();
}

bool TFEq1_monitor::readRows(QList<EventRow> &rows)
{
    try {
        rows = m_log.rows(m_k);
        m_loadError.clear();
        return true;
    } catch (const StorageError &e) {
        m_loadError = databaseErrorText(e);
    } catch (const std::exception &e) {
        m_loadError = QString::fromUtf8(e.what());
    }
    rows.clear();
    return false;
}

void TFEq1_monitor::reload()
{
    QList<EventRow> rows;
    readRows(rows);
    m_model->setRows(std::move(rows));
}

void TFEq1_monitor::reportError(const QString &what, const QString &detail)
{
    dialogs().error(this, detail.isEmpty() ? what : what + QStringLiteral("\n") + detail);
}

void TFEq1_monitor::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        centreOnScreen(this);
    FormShow();
}

void TFEq1_monitor::FormShow()
{
    EdNum->setText(QString::number(m_model->rowCount()));
    if (!m_loadError.isEmpty()) {
        // After the window is up, so the message shows over it.
        const QString detail = m_loadError;
        QTimer::singleShot(0, this, [this, detail] {
            reportError(QStringLiteral("Não foi possível ler os registros de eventos deste dispositivo."),
                        detail);
        });
    }
}

void TFEq1_monitor::BitImprimirClick()
{
    // The print-out lists the table as it is now, rows appended since the
    // window opened included; the grid follows.
    QList<EventRow> rows;
    if (!readRows(rows)) {
        reportError(QStringLiteral("Não foi possível ler os registros de eventos deste dispositivo."),
                    m_loadError);
        return;
    }
    m_model->setRows(rows);
    if (rows.isEmpty()) {
        dialogs().information(this, QStringLiteral("Não existem registros para serem impressos!"));
        return;
    }
    showReportPreview(prepareEventLogReport(eventLogReportData(rows)), this);
}

void TFEq1_monitor::BitlimparClick()
{
    if (!checkLogClearPassword(this, m_passwordMatches))
        return;
    try {
        // Rows still queued for the table count too: the clear must come
        // after them, or they would be stored in the log just cleared.
        if (m_log.count(m_k) == 0 && !m_log.hasPendingRows(m_k))
            return;
        m_log.clear(m_k);
        // The clear is queued behind the event rows; when the database does
        // not let it through now (without a wait while the writer cannot
        // store), the rows stay on screen and the operator is told why.
        if (!m_log.waitForWriter()) {
            reload();
            EdNum->setText(QString::number(m_model->rowCount()));
            dialogs().information(this, QStringLiteral("Os registros de eventos deste dispositivo serão apagados "
                                                       "assim que o banco de dados permitir."));
            return;
        }
    } catch (const StorageError &e) {
        reload();
        reportError(QStringLiteral("Não foi possível apagar os registros de eventos deste dispositivo."),
                    databaseErrorText(e));
        return;
    }
    // The clear came after every row of the table queued so far.
    m_loadError.clear();
    m_model->setRows({});
    EdNum->setText(QString::number(m_model->rowCount()));
}

void openEventLogViewer(QWidget *parent, EventLog &log, const QString &numero,
                        const PasswordMatcher &passwordMatches)
{
    const int k = EventLog::tableFor(numero);
    if (k == 0) {
        dialogs().information(parent, QStringLiteral("Este dispositivo não tem registro de eventos."));
        return;
    }
    TFEq1_monitor viewer(log, k, passwordMatches, parent);
    viewer.exec();
}

} // namespace zelto
