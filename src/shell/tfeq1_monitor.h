#pragma once

#include "shell/tfsenha.h"
#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/tables/eventreader.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <chrono>
#include <cstdint>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace zelto {

struct ReportDataSet;

// The rows of one event table as the viewer's grid shows them: eight
// read-only columns, oldest row first.
class EventLogModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    struct Column {
        const char *member; // field of the event row, as reports name it
        const char *header;
        int width;     // 0: the grid's default width
        bool readOnly; // as the grid marks it; the model never edits anyway
    };
    static const QList<Column> &columns();
    static constexpr int DefaultColumnWidth = 64;

    explicit EventLogModel(QObject *parent = nullptr);

    void setRows(QList<EventRow> rows);
    // Takes the table as it is now: rows the trim deleted leave at the top
    // and new rows join at the bottom, the others (and the selection) stay;
    // any other change (a clear) replaces every row.
    void follow(QList<EventRow> rows);
    const QList<EventRow> &rows() const { return m_rows; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // Dates are shown day/month/year.
    static QString dateText(const QDate &date);
    static QString timeText(const QTime &time);

private:
    QList<EventRow> m_rows;
};

// The event rows in the form the print-out addresses them ("DtMov1").
ReportDataSet eventLogReportData(const QList<EventRow> &rows);

// The event log of one device (table K, 1 … 20): the rows in a grid, their
// number, "Imprimir" (print preview) and "Limpar" (deletes every row after
// the log-clear password was given).
//
// The window never reads the database on its own thread: every read is done
// by an EventTableReader (a thread and a connection of its own)
// and its rows are taken in when they come. When the window opens, and for
// "Imprimir", rows of the table still queued for the event writer are waited
// for briefly (at most queuedRowsWait, none while the writer cannot store):
// the count beside the grid and the print-out include them. The grid follows
// the table while rows are written: whenever a commit changed it, it is read
// again (at most every followInterval); a commit that cleared the table
// empties the grid at once, before the rows written after the clear are
// taken in. The count is the count of the opening: the rows the first read
// that worked after the window opened found, plus the rows of the table
// queued before the opening as they are done (never those queued after it),
// or 0 after a clear. The window manager's close closes
// the window whatever is open over it (see closeEvenWhenBlocked).
class TFEq1_monitor : public QDialog
{
    Q_OBJECT

public:
    static constexpr int followInterval = 100; // ms

    TFEq1_monitor(EventLog &log, int k, PasswordMatcher passwordMatches, QWidget *parent = nullptr);
    ~TFEq1_monitor() override;

    int table() const { return m_k; }
    EventLogModel *model() const { return m_model; }

    // Reads the table again into the grid (the count in EdNum stays); the
    // rows come once the read is done.
    void reload();
    // How long the window waits for its table's queued rows when it opens
    // and for "Imprimir"; EventLog::windowWait unless changed (tests).
    void setQueuedRowsWait(std::chrono::milliseconds wait);
    // How long "Limpar" waits for the writer to get the clear in before it
    // says that the clear waits for the database; EventLog::windowWait
    // unless changed (tests).
    void setClearWait(std::chrono::milliseconds wait) { m_clearWait = wait; }

    void BitImprimirClick();
    void BitlimparClick();

    QWidget *Panel1 = nullptr;
    QTableView *SGAgenda = nullptr;
    QLabel *Label1 = nullptr;   // "Número de registros:"
    QLineEdit *EdNum = nullptr; // row count
    QPushButton *BitImprimir = nullptr;
    QPushButton *Bitlimpar = nullptr;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // A read asked of the reader, with what the window knew when it asked.
    struct Asked {
        std::uint64_t request = 0;
        EventLog::TableChanges changes; // of the table, just before the read
        bool settled = false;           // the table's rows queued at opening (or at "Imprimir") are in
        bool openingRowsDone = true;    // the table's rows queued at opening were done when it was asked
        int openingRowsWaiting = 0;     // how many of those rows were not done then
    };
    // The table as the last read that worked found it.
    struct LastRead {
        bool valid = false;
        bool empty = false;
        EventLog::TableChanges changes;
    };

    // The construction's steps: the grid of rows; the label and field of the
    // count of rows; "Imprimir" and "Limpar"; the timers, the reader and the
    // listener that follow the table's commits.
    void buildGrid();
    void buildCountRow();
    void buildButtons();
    void startFollowing();
    void FormShow();
    void askRead();
    void waitForQueuedRows();
    void stopWaitingForQueuedRows();
    void rowsRead(const EventTableReader::Result &result);
    void takeCount();
    void countOpeningRowsDone();
    void print(const EventTableReader::Result &result);
    void reportError(const QString &what, const QString &detail);
    void tableCommitted(const EventCommit &commit);
    bool knownEmpty() const;

    EventLog &m_log;
    int m_k;
    PasswordMatcher m_passwordMatches;
    EventLogModel *m_model = nullptr;
    int m_commitListener = 0;
    QTimer *m_follow = nullptr;
    QTimer *m_queuedWait = nullptr;
    std::chrono::milliseconds m_clearWait = EventLog::windowWait;
    QList<Asked> m_asked;
    LastRead m_lastRead;
    QString m_loadError; // the opening's read failed: said once the window is up
    // Rows of the table were queued when the window opened or "Imprimir"
    // was clicked; reads asked before they are in (or the wait ended) do not
    // give the count or the print-out.
    bool m_waitingForQueued = false;
    bool m_countTaken = false;
    // The rows of the table queued at opening (up to the writer's mark then)
    // were not all in when the count was taken: the count was the rows that
    // read found, and the rows queued at opening are added as they are done,
    // never the rows queued after the opening that come with them.
    std::uint64_t m_openingMark = 0;
    bool m_countFollowsOpeningRows = false;
    int m_rowsAtCount = 0;          // the rows the read that gave the count found
    int m_openingRowsAtCount = 0;   // the rows queued at opening not done when it was asked
    bool m_loadFailureTold = false; // a read for the count failed, and it was said
    bool m_shown = false;
    bool m_printWanted = false;
    // A clear waits for the database: the count goes to 0 when it is done.
    bool m_clearWaiting = false;
    std::unique_ptr<EventTableReader> m_reader;
};

// What a dashboard's print button does: opens the log of device number
// `numero` ("01" … "20") in a new modal viewer and frees it when closed.
// Another number has no log: a message says so.
void openEventLogViewer(QWidget *parent, EventLog &log, const QString &numero, const PasswordMatcher &passwordMatches);

} // namespace zelto
