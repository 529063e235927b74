#include "shell/tfeq1_monitor.h"

#include "platform/dialogs.h"
#include "platform/pictures.h"
#include "platform/placement.h"
#include "platform/windowclose.h"
#include "report/eventlogreport.h"
#include "report/reportpreview.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QStaticText>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextLayout>
#include <QTimer>

#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace zelto {

// ---------------------------------------------------------------- model

const QList<EventLogModel::Column> &EventLogModel::columns()
{
    static const QList<Column> list{
        {"Sequencial", "Indice", 0, false}, {"Evento", "Evento", 100, false}, {"Status", "Status", 300, false},
        {"data", "Data", 100, true},        {"hora", "Hora", 100, true},      {"IP", "IP", 100, true},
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

void EventLogModel::follow(QList<EventRow> rows)
{
    // Sequencial numbers a table's rows one after the other: the first row
    // still there tells how many the trim took.
    qsizetype gone = 0;
    if (!rows.isEmpty()) {
        while (gone < m_rows.size() && m_rows.at(gone).Sequencial != rows.first().Sequencial)
            ++gone;
    }
    const qsizetype kept = m_rows.size() - gone;
    bool sameRows = !rows.isEmpty() && kept > 0 && kept <= rows.size();
    for (qsizetype i = 0; sameRows && i < kept; ++i)
        sameRows = m_rows.at(gone + i).Sequencial == rows.at(i).Sequencial;
    if (!sameRows) {
        if (!(rows.isEmpty() && m_rows.isEmpty()))
            setRows(std::move(rows));
        return;
    }
    if (gone > 0) {
        beginRemoveRows({}, 0, int(gone - 1));
        m_rows.remove(0, gone);
        endRemoveRows();
    }
    // Rows already shown keep their values: a stored row never changes.
    if (rows.size() > kept) {
        beginInsertRows({}, int(kept), int(rows.size() - 1));
        m_rows.append(rows.mid(kept));
        endInsertRows();
    }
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
    case 0:
        return r.Sequencial;
    case 1:
        return r.Evento;
    case 2:
        return r.Status;
    case 3:
        return dateText(r.Data);
    case 4:
        return timeText(r.Hora);
    case 5:
        return r.IP;
    case 6:
        return r.Porta;
    case 7:
        return r.NumSerie;
    }
    return {};
}

QVariant EventLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns().size())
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
        values.append(QVariantList{r.Numero, r.Sequencial, r.NumSerie, r.Data, r.Hora, r.IP, r.Porta, r.Obs, r.Apelido,
                                   r.Evento, r.Status});
    return eventLogDataSet(std::move(values));
}

// ---------------------------------------------------------------- grid

namespace {

// Draws the grid's cells as the style does, but lays out each text once:
// the grid gains rows at the bottom and loses as many at the top while the
// writer goes on, which moves every row on screen, and the style would lay
// out the text of every visible cell again at every such repaint. The texts
// are kept laid out per column, so that a row that only moved, or a text
// that another row showed already, costs no new layout. The background, the
// selection and the focus frame are still the style's.
class GridDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        // Where the style would draw the text (the text itself does not
        // move it; asked without it, the style does not lay it out), and
        // what of it shows.
        const QString text = std::exchange(opt.text, QString());
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QRect textRect =
            style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget).adjusted(margin, 0, -margin, 0);
        const QStaticText *laidOut = nullptr;
        if (!text.isEmpty() && textRect.width() > 0) {
            laidOut = cell(index, text, opt.font, textRect, opt.features & QStyleOptionViewItem::WrapText);
            if (!laidOut) { // more than one line shows: the style draws the cell
                QStyledItemDelegate::paint(painter, option, index);
                return;
            }
        }
        // The background and the selection; the focus frame comes over the
        // text, as the style draws it.
        const bool focus = opt.state & QStyle::State_HasFocus;
        opt.state &= ~QStyle::State_HasFocus;
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        if (laidOut && (!painter->hasClipping() || painter->clipBoundingRect().intersects(QRectF(textRect))))
            drawText(painter, opt, textRect, *laidOut);
        if (focus) {
            opt.state |= QStyle::State_HasFocus;
            QStyleOptionFocusRect frame;
            frame.QStyleOption::operator=(opt);
            frame.rect = style->subElementRect(QStyle::SE_ItemViewItemFocusRect, &opt, widget);
            frame.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
            const QPalette::ColorGroup group = opt.state & QStyle::State_Enabled ? QPalette::Normal
                                                                                 : QPalette::Disabled;
            frame.backgroundColor = opt.palette.color(group, opt.state & QStyle::State_Selected ? QPalette::Highlight
                                                                                                : QPalette::Window);
            style->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, painter, widget);
        }
    }

private:
    // One line of text in the style's place and colour.
    static void drawText(QPainter *painter, const QStyleOptionViewItem &opt, const QRect &textRect,
                         const QStaticText &laidOut)
    {
        const QPalette::ColorGroup group = !(opt.state & QStyle::State_Enabled)  ? QPalette::Disabled
                                           : !(opt.state & QStyle::State_Active) ? QPalette::Inactive
                                                                                 : QPalette::Normal;
        const QSize size(int(std::ceil(laidOut.size().width())), QFontMetrics(opt.font).height());
        const QRect line = QStyle::alignedRect(opt.direction, opt.displayAlignment, size, textRect);
        painter->save();
        painter->setFont(opt.font);
        painter->setPen(
            opt.palette.color(group, opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setClipRect(textRect, Qt::IntersectClip);
        painter->drawStaticText(line.topLeft(), laidOut);
        painter->restore();
    }

    // The texts of one column laid out, by text: the texts of a column
    // repeat from row to row (the event, the date, the address, a channel's
    // status), and a row that moves or comes back keeps its texts. Emptied
    // when the column's width, height, font or wrapping changes, or once it
    // holds maxTexts.
    struct Shown {
        bool oneLine = true; // false: more than one line shows
        QStaticText laidOut;
    };
    struct Column {
        QFont font;
        QSize size{-1, -1};
        bool wrap = false;
        QHash<QString, Shown> texts;
    };
    static constexpr qsizetype maxTexts = 512;

    // The cell's text as it shows in one line, laid out; null when more
    // than one line would show.
    const QStaticText *cell(const QModelIndex &index, const QString &text, const QFont &font, const QRect &rect,
                            bool wrap) const
    {
        const auto c = std::size_t(index.column());
        if (c >= m_columns.size())
            m_columns.resize(c + 1);
        Column &column = m_columns[c];
        if (column.size != rect.size() || column.wrap != wrap || column.font != font
            || column.texts.size() >= maxTexts) {
            column.texts.clear();
            column.font = font;
            column.size = rect.size();
            column.wrap = wrap;
        }
        auto found = column.texts.find(text);
        if (found == column.texts.end()) {
            Shown shown;
            QString line;
            shown.oneLine = shownLine(text, font, rect, wrap, line);
            shown.laidOut.setTextFormat(Qt::PlainText);
            shown.laidOut.setText(line);
            shown.laidOut.prepare(QTransform(), font);
            found = column.texts.emplace(text, std::move(shown));
        }
        return found->oneLine ? &found->laidOut : nullptr;
    }

    // What the style shows of `text` in `rect` when it is one line: the
    // text itself when it fits; cut with an ellipsis where it does not. A
    // text that wraps shows its first line followed by the ellipsis (cut
    // further if that does not fit) when less than half the next line would
    // show. False when more than one line would show.
    static bool shownLine(const QString &text, const QFont &font, const QRect &rect, bool wrap, QString &shown)
    {
        const QFontMetrics metrics(font);
        if (metrics.horizontalAdvance(text) <= rect.width() && !text.contains(QLatin1Char('\n'))) {
            shown = text;
            return true;
        }
        QTextOption textOption;
        textOption.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::ManualWrap);
        QTextLayout layout(text, font);
        layout.setTextOption(textOption);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        if (!first.isValid()) {
            layout.endLayout();
            shown = text;
            return true;
        }
        first.setLineWidth(rect.width());
        QTextLine next = layout.createLine();
        if (next.isValid())
            next.setLineWidth(rect.width());
        layout.endLayout();
        QString line = text.mid(first.textStart(), first.textLength());
        if (first.naturalTextWidth() <= rect.width()) {
            if (!next.isValid()) {
                shown = line;
                return true;
            }
            if (first.height() + next.height() / 2 <= rect.height())
                return false;
            if (line.endsWith(QChar::LineSeparator))
                line.chop(1);
            line += QChar(0x2026);
        }
        shown = metrics.elidedText(line, Qt::ElideRight, rect.width());
        return true;
    }

    mutable std::vector<Column> m_columns;
};

} // namespace

// ---------------------------------------------------------------- window

TFEq1_monitor::TFEq1_monitor(EventLog &log, int k, PasswordMatcher passwordMatches, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_log(log), m_k(k), m_passwordMatches(std::move(passwordMatches))
{
    setObjectName(QStringLiteral("FEq1_monitor"));
    setWindowTitle(QStringLiteral("Relatório de eventos do dispositivo Zelto"));
    setFixedSize(1050, 500);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(0, 0, 1050, 500);
    buildGrid();
    buildCountRow();
    buildButtons();
    startFollowing();
    // The operator's close (the window manager's close button) closes the
    // window also while a message waits over it (a read that failed, the
    // password prompt of "Limpar") or a popup of the main window is up: the
    // window's own messages go with it, as by their Escape key.
    closeEvenWhenBlocked(this, [this] { closeWithItsModalWindows(this); });

    m_openingMark = m_log.queueMark();
    waitForQueuedRows();
    askRead();
}

void TFEq1_monitor::buildGrid()
{
    m_model = new EventLogModel(this);
    SGAgenda = new QTableView(Panel1);
    SGAgenda->setObjectName(QStringLiteral("SGAgenda"));
    SGAgenda->setGeometry(0, 0, 1050, 449);
    SGAgenda->setModel(m_model);
    SGAgenda->setItemDelegate(new GridDelegate(SGAgenda));
    SGAgenda->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SGAgenda->setSelectionBehavior(QAbstractItemView::SelectRows);
    SGAgenda->verticalHeader()->setVisible(false);
    SGAgenda->verticalHeader()->setDefaultSectionSize(22);
    SGAgenda->horizontalHeader()->setDefaultSectionSize(EventLogModel::DefaultColumnWidth);
    for (int c = 0; c < EventLogModel::columns().size(); ++c) {
        const int width = EventLogModel::columns().at(c).width;
        SGAgenda->setColumnWidth(c, width > 0 ? width : EventLogModel::DefaultColumnWidth);
    }
}

void TFEq1_monitor::buildCountRow()
{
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
}

void TFEq1_monitor::buildButtons()
{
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
}

void TFEq1_monitor::startFollowing()
{
    m_follow = new QTimer(this);
    m_follow->setSingleShot(true);
    m_follow->setInterval(followInterval);
    connect(m_follow, &QTimer::timeout, this, &TFEq1_monitor::askRead);
    m_queuedWait = new QTimer(this);
    m_queuedWait->setSingleShot(true);
    m_queuedWait->setInterval(int(EventLog::windowWait.count()));
    connect(m_queuedWait, &QTimer::timeout, this, [this] {
        m_waitingForQueued = false;
        if (!m_countTaken || m_printWanted)
            askRead();
    });
    m_reader = std::make_unique<EventTableReader>(
        m_log.fileName(), m_k, this, [this](const EventTableReader::Result &result) { rowsRead(result); },
        m_log.ownWriterLock());
    m_commitListener = m_log.addCommitListener(this, [this](const EventCommit &commit) { tableCommitted(commit); });
}

TFEq1_monitor::~TFEq1_monitor()
{
    m_log.removeCommitListener(m_commitListener);
    m_reader.reset();
}

void TFEq1_monitor::setQueuedRowsWait(std::chrono::milliseconds wait)
{
    const bool active = m_queuedWait->isActive();
    m_queuedWait->setInterval(int(wait.count()));
    if (active)
        m_queuedWait->start();
}

// When rows of the table are queued and the writer can store them, the
// reads asked from now on do not give the count or the print-out until they
// are in, or queuedRowsWait has passed.
void TFEq1_monitor::waitForQueuedRows()
{
    if (m_log.hasPendingRows(m_k) && !m_log.tableSettled(m_k)) {
        m_waitingForQueued = true;
        m_queuedWait->start();
    }
}

void TFEq1_monitor::stopWaitingForQueuedRows()
{
    m_waitingForQueued = false;
    m_queuedWait->stop();
}

void TFEq1_monitor::askRead()
{
    if (m_waitingForQueued && (!m_log.hasPendingRows(m_k) || m_log.tableSettled(m_k)))
        stopWaitingForQueuedRows();
    // Taken before the read starts: a commit after this point shows in the
    // numbers, whether the read saw it or not.
    const EventLog::TableChanges changes = m_log.changesOf(m_k);
    m_asked.append({m_reader->read(), changes, !m_waitingForQueued, m_log.tableDoneUpTo(m_k, m_openingMark),
                    m_log.rowsWaitingUpTo(m_k, m_openingMark)});
}

void TFEq1_monitor::reload()
{
    askRead();
}

void TFEq1_monitor::rowsRead(const EventTableReader::Result &result)
{
    // Reads replaced by a newer one before they started never come.
    while (!m_asked.isEmpty() && m_asked.first().request < result.request)
        m_asked.removeFirst();
    if (m_asked.isEmpty() || m_asked.first().request != result.request)
        return;
    const Asked asked = m_asked.takeFirst();
    // A clear was committed since the read was asked: its rows may come from
    // before the clear. The clear's report empties the grid and asks again
    // (or has done so already).
    if (m_log.changesOf(m_k).clears != asked.changes.clears)
        return;
    if (result.ok()) {
        m_model->follow(result.rows);
        m_lastRead = {true, result.rows.isEmpty(), asked.changes};
    } else {
        m_lastRead = {};
        // Rows committed before a lock came are still to be shown: the
        // table is read again until the lock goes.
        if (result.busy && !m_follow->isActive())
            m_follow->start();
    }
    if (!asked.settled)
        return;
    const bool printing = std::exchange(m_printWanted, false);
    if (!m_countTaken) {
        // The count is taken from the first read that works (one that failed
        // on a lock is asked again until it does). The first failure is said
        // once: by "Imprimir" when that read was its own, as one fault gets
        // one message. A read that rows queued at opening may have reached
        // after it was asked (a commit of the table came since) could count
        // them twice: the next one gives the count.
        if (result.ok() && asked.openingRowsWaiting > 0 && m_log.changesOf(m_k).commits != asked.changes.commits) {
            askRead();
        } else {
            if (result.ok()) {
                m_countTaken = true;
                m_countFollowsOpeningRows = !asked.openingRowsDone;
                m_rowsAtCount = int(result.rows.size());
                m_openingRowsAtCount = asked.openingRowsWaiting;
            } else if (!std::exchange(m_loadFailureTold, true) && !printing)
                m_loadError = result.error;
            takeCount();
        }
    } else if (m_countFollowsOpeningRows && result.ok()) {
        // Rows queued at opening that came after the count was taken (a
        // lock let a read in before the writer) are counted as they come.
        m_countFollowsOpeningRows = !asked.openingRowsDone;
        countOpeningRowsDone();
    }
    if (printing)
        print(result);
}

// The count beside the grid, once the window is shown and the first read
// that includes the rows queued at opening has worked; until then, after a
// read that failed, the rows shown (none). A failed read is said once.
void TFEq1_monitor::takeCount()
{
    if (!m_shown || !(m_countTaken || m_loadFailureTold))
        return;
    EdNum->setText(QString::number(m_model->rowCount()));
    if (!m_loadError.isEmpty()) {
        // After the window is up, so the message shows over it.
        const QString detail = m_loadError;
        m_loadError.clear();
        QTimer::singleShot(0, this, [this, detail] {
            reportError(QStringLiteral("Não foi possível ler os registros de eventos deste dispositivo."), detail);
        });
    }
}

// The count once rows queued at opening have been done since it was taken:
// those rows, and none of the rows queued after the opening that were
// stored with them.
void TFEq1_monitor::countOpeningRowsDone()
{
    const int done = m_openingRowsAtCount - m_log.rowsWaitingUpTo(m_k, m_openingMark);
    EdNum->setText(QString::number(qMin(m_rowsAtCount + qMax(done, 0), EventLog::maxRows)));
}

bool TFEq1_monitor::knownEmpty() const
{
    return m_lastRead.valid && m_lastRead.empty && m_log.changesOf(m_k).commits == m_lastRead.changes.commits;
}

void TFEq1_monitor::tableCommitted(const EventCommit &commit)
{
    if (!commit.changed(m_k))
        return;
    if (commit.wasCleared(m_k)) {
        // The rows shown are gone. The rows written after the clear are
        // numbered from 1 again, so they could never be told apart from
        // the old ones by their Sequencial: the grid empties first.
        m_model->setRows({});
        m_countFollowsOpeningRows = false;
        if (m_clearWaiting) {
            m_clearWaiting = false;
            m_countTaken = true;
            EdNum->setText(QStringLiteral("0"));
        }
    }
    // While the count or a print-out waits, the table is read at once.
    if (!m_countTaken || m_printWanted)
        askRead();
    else if (!m_follow->isActive())
        m_follow->start();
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
    m_shown = true;
    takeCount();
}

void TFEq1_monitor::BitImprimirClick()
{
    // The print-out lists the table as it is once the rows queued for it by
    // now are in, rows appended since the window opened included; the grid
    // follows. It opens when that read is done.
    m_printWanted = true;
    waitForQueuedRows();
    askRead();
}

void TFEq1_monitor::print(const EventTableReader::Result &result)
{
    if (!result.ok()) {
        reportError(QStringLiteral("Não foi possível ler os registros de eventos deste dispositivo."), result.error);
        return;
    }
    if (result.rows.isEmpty()) {
        dialogs().information(this, QStringLiteral("Não existem registros para serem impressos!"));
        return;
    }
    showReportPreview(prepareEventLogReport(eventLogReportData(result.rows)), this);
}

void TFEq1_monitor::BitlimparClick()
{
    if (!checkLogClearPassword(this, m_passwordMatches))
        return;
    try {
        // Rows still queued for the table count too: the clear must come
        // after them, or they would be stored in the log just cleared. The
        // table is known empty (without reading it here) when the last read
        // found no row and no commit changed it since; asked after the queue,
        // so that a row stored meanwhile is seen.
        if (!m_log.hasPendingRows(m_k) && knownEmpty())
            return;
        m_log.clear(m_k);
        // The clear is queued behind the event rows; when the database does
        // not let it through at once (a short wait, none while the writer
        // cannot store), the rows stay on screen, the operator is told why,
        // and the grid empties when the writer gets the clear in. Only this
        // table's entries count: another table's refusal is no answer here.
        if (!m_log.waitForTable(m_k, m_clearWait)) {
            // Without a read that worked and no row shown, nothing is known
            // to be there.
            const bool rowsKnown = m_lastRead.valid || m_model->rowCount() > 0;
            m_clearWaiting = true;
            askRead();
            EdNum->setText(QString::number(m_model->rowCount()));
            dialogs().information(this, rowsKnown ? QStringLiteral("Os registros de eventos deste dispositivo serão "
                                                                   "apagados assim que o banco de dados permitir.")
                                                  : QStringLiteral("Os registros de eventos deste dispositivo, se "
                                                                   "houver, serão apagados assim que o banco de dados "
                                                                   "permitir."));
            return;
        }
    } catch (const StorageError &e) {
        // Nothing was deleted: the grid stays as it is.
        reportError(QStringLiteral("Não foi possível apagar os registros de eventos deste dispositivo."),
                    databaseErrorText(e));
        return;
    }
    // The clear came after every row of the table queued so far.
    m_clearWaiting = false;
    m_countTaken = true;
    m_countFollowsOpeningRows = false;
    m_loadError.clear();
    m_model->setRows({});
    EdNum->setText(QString::number(m_model->rowCount()));
}

void openEventLogViewer(QWidget *parent, EventLog &log, const QString &numero, const PasswordMatcher &passwordMatches)
{
    const int k = EventLog::tableFor(numero);
    if (k == 0) {
        dialogs().information(parent, QStringLiteral("Este dispositivo não tem registro de eventos."));
        return;
    }
    TFEq1_monitor viewer(log, k, passwordMatches, parent);
    runModal(viewer);
}

} // namespace zelto
