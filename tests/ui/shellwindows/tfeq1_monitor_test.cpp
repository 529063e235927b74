#include "shell/tfeq1_monitor.h"
#include "wait.h"

#include "modal.h"
#include "workfolder.h"

#include "platform/dialogs.h"
#include "report/reportpreview.h"
#include "scripteddialogs.h"
#include "storage/settings/configtable.h"
#include "storage/settings/password.h"
#include "storage/sqlite/database.h"

#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

using namespace zelto;
using zelto::test::whenModal;
using zelto::test::WorkFolder;

namespace {

const QDateTime kNow(QDate(2021, 7, 17), QTime(8, 30, 0));

class EventLogViewer : public ::testing::Test
{
protected:
    explicit EventLogViewer(WorkFolder::Options options = {}) : folder(options)
    {
        database.open(Database::defaultPath());
        log = std::make_unique<EventLog>(database, [] { return kNow; });
        setDialogs(&scripted);
    }
    ~EventLogViewer() override { setDialogs(nullptr); }

    void addRows(int k, int count)
    {
        for (int i = 0; i < count; ++i)
            log->GravaMov(k, QStringLiteral("Entrada"), QStringLiteral("PORTARIA: E01: SENSOR - ON"),
                          QStringLiteral("10.0.0.7"), 502, QStringLiteral("00042"), QStringLiteral("PORTARIA"));
    }

    // The rule of the main window: the entry must equal the stored password,
    // and without a stored password nothing matches.
    PasswordMatcher storedPasswordMatcher()
    {
        return [this](const QString &entry) {
            ConfigTable config(database);
            const QString stored = LogClearPassword(config).load();
            return !stored.isEmpty() && entry == stored ? PasswordCheck::Matches : PasswordCheck::Wrong;
        };
    }

    QString createPassword()
    {
        ConfigTable config(database);
        return LogClearPassword(config).create(QDate(2021, 7, 17));
    }

    WorkFolder folder;
    Database database;
    std::unique_ptr<EventLog> log;
    ScriptedDialogs scripted;
};

class EventLogViewerWithoutTemplate : public EventLogViewer
{
protected:
    EventLogViewerWithoutTemplate() : EventLogViewer(WorkFolder::Options{true, true, false, true}) {}
};

// Runs the event loop until `condition` holds; false after a generous
// while (a failed wait fails the test, unlike QTRY_ under GoogleTest).
bool eventually(const std::function<bool()> &condition)
{
    return zelto::test::waitUntil(condition, zelto::test::timeout::Background);
}

// Shows the viewer and runs the event loop until its first reads are in and
// the count is taken.
bool opened(TFEq1_monitor &viewer)
{
    viewer.show();
    return eventually([&] { return !viewer.EdNum->text().isEmpty(); });
}

// Opens a second connection to the database as the main window opens its own.
void openAsTheWindow(Database &window)
{
    DatabaseOptions options;
    options.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
    window.open(Database::defaultPath(), options);
}

// Clicks "Imprimir", runs `meanwhile`, and waits for the preview, which is
// closed at once: the report it showed, or nothing when none opened.
// `inspect` looks at the preview before it closes.
std::optional<PreparedReport> printPreview(TFEq1_monitor &viewer, const std::function<void()> &meanwhile = {},
                                           const std::function<void(ReportPreviewDialog *)> &inspect = {})
{
    auto shown = std::make_shared<std::optional<PreparedReport>>();
    whenModal<ReportPreviewDialog>(
        [shown, inspect](ReportPreviewDialog *preview) {
            *shown = preview->report();
            if (inspect)
                inspect(preview);
            preview->reject();
        },
        60000);
    viewer.BitImprimirClick();
    if (meanwhile)
        meanwhile();
    eventually([&] { return shown->has_value(); });
    return *shown;
}

// Answers the next password prompt.
void answerPrompt(const QString &typed, bool ok)
{
    whenModal<TFsenha>([typed, ok](TFsenha *prompt) {
        QTest::keyClicks(prompt->EdtSenha, typed);
        QTest::mouseClick(ok ? prompt->Button1 : prompt->Button2, Qt::LeftButton);
    });
}

} // namespace

TEST_F(EventLogViewer, ShowsTheDeviceTableInEightReadOnlyColumns)
{
    addRows(7, 3);
    addRows(3, 1);
    TFEq1_monitor viewer(*log, 7, storedPasswordMatcher());
    ASSERT_TRUE(opened(viewer));

    EXPECT_EQ(viewer.windowTitle(), QStringLiteral("Relatório de eventos do dispositivo Zelto"));
    EXPECT_EQ(viewer.size(), QSize(1050, 500));
    EXPECT_EQ(viewer.SGAgenda->geometry(), QRect(0, 0, 1050, 449));
    EXPECT_EQ(viewer.Label1->text(), QStringLiteral("Número de registros:"));
    EXPECT_EQ(viewer.EdNum->pos(), QPoint(136, 468));
    EXPECT_LE(viewer.Label1->x() + QFontMetrics(viewer.Label1->font()).horizontalAdvance(viewer.Label1->text()),
              viewer.EdNum->x()); // the label's text ends before the count
    EXPECT_EQ(viewer.BitImprimir->pos(), QPoint(848, 464));
    EXPECT_EQ(viewer.Bitlimpar->pos(), QPoint(944, 464));
    EXPECT_EQ(viewer.BitImprimir->text(), QStringLiteral("Imprimir"));
    EXPECT_EQ(viewer.Bitlimpar->text(), QStringLiteral("Limpar"));
    EXPECT_FALSE(viewer.BitImprimir->icon().isNull());
    EXPECT_FALSE(viewer.Bitlimpar->icon().isNull());

    const QAbstractItemModel *model = viewer.SGAgenda->model();
    const QStringList headers{"Indice", "Evento", "Status", "Data", "Hora", "IP", "Porta", "N.Serie"};
    const QList<int> widths{64, 100, 300, 100, 100, 100, 64, 64};
    ASSERT_EQ(model->columnCount(), 8);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(model->headerData(c, Qt::Horizontal).toString(), headers[c]);
        EXPECT_EQ(viewer.SGAgenda->columnWidth(c), widths[c]) << c;
        EXPECT_FALSE(model->flags(model->index(0, c)) & Qt::ItemIsEditable) << c;
    }

    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("3"));
    const QStringList first{"1",   "Entrada", "PORTARIA: E01: SENSOR - ON", "17/07/2021", "08:30:00", "10.0.0.7",
                            "502", "00042"};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(model->index(0, c).data().toString(), first[c]) << c;
    for (int r = 0; r < 3; ++r) // oldest first
        EXPECT_EQ(model->index(r, 0).data().toInt(), r + 1);
    EXPECT_TRUE(scripted.messages().isEmpty());
}

TEST_F(EventLogViewer, ClearingFollowsThePasswordCheck)
{
    enum Password { Stored, NoneStored };
    struct Case {
        const char *name;
        Password password;
        const char *typed; // "*" types the stored password
        bool ok;
        bool cleared;
        QStringList messages;
    };
    const Case cases[] = {
        {"right password", Stored, "*", true, true, {}},
        {"wrong password", Stored, "01012000", true, false, {"Senha incorreta!"}},
        {"empty entry", Stored, "", true, false, {"Senha incorreta!"}},
        {"Sair", Stored, "*", false, false, {}},
        {"no password yet, empty entry", NoneStored, "", true, false, {"Senha incorreta!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder caseFolder;
        Database db;
        db.open(Database::defaultPath());
        EventLog caseLog(db, [] { return kNow; });
        for (int i = 0; i < 5; ++i)
            caseLog.GravaMov(4, QStringLiteral("Entrada"), QStringLiteral("X - ON"), QStringLiteral("h"), 1,
                             QStringLiteral("00001"), QStringLiteral("X"));
        caseLog.GravaMov(5, QStringLiteral("Conexao"), QStringLiteral("Y"), QStringLiteral("h"), 1,
                         QStringLiteral("00002"), QStringLiteral("Y"));
        ConfigTable config(db);
        LogClearPassword password(config);
        const QString stored = c.password == Stored ? password.create(QDate(2021, 7, 17)) : QString();
        const PasswordMatcher matches = [&](const QString &entry) {
            const QString current = password.load();
            return !current.isEmpty() && entry == current ? PasswordCheck::Matches : PasswordCheck::Wrong;
        };
        scripted.clearMessages();

        TFEq1_monitor viewer(caseLog, 4, matches);
        ASSERT_TRUE(opened(viewer));
        ASSERT_EQ(viewer.EdNum->text(), QStringLiteral("5"));
        answerPrompt(QString::fromUtf8(c.typed) == QLatin1String("*") ? stored : QString::fromUtf8(c.typed), c.ok);
        QTest::mouseClick(viewer.Bitlimpar, Qt::LeftButton);

        EXPECT_EQ(caseLog.count(4), c.cleared ? 0 : 5);
        EXPECT_EQ(viewer.model()->rowCount(), c.cleared ? 0 : 5);
        EXPECT_EQ(viewer.EdNum->text(), c.cleared ? QStringLiteral("0") : QStringLiteral("5"));
        EXPECT_EQ(caseLog.count(5), 1); // another device's log is never touched
        EXPECT_EQ(scripted.texts(Dialogs::Kind::Plain), c.messages);
        EXPECT_EQ(scripted.messages().size(), c.messages.size());
    }
}

TEST_F(EventLogViewer, ClearingAnEmptyLogDoesNothing)
{
    const QString password = createPassword();
    TFEq1_monitor viewer(*log, 9, storedPasswordMatcher());
    ASSERT_TRUE(opened(viewer));
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("0"));
    answerPrompt(password, true);
    viewer.BitlimparClick();
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("0"));
    EXPECT_EQ(log->changesOf(9).clears, 0u); // nothing was deleted
    EXPECT_TRUE(scripted.messages().isEmpty());

    // A row stored since the grid was read (which the grid has not taken in
    // yet) is not an empty log: it is cleared.
    addRows(9, 1);
    answerPrompt(password, true);
    viewer.BitlimparClick();
    EXPECT_EQ(log->count(9), 0);
    EXPECT_TRUE(scripted.messages().isEmpty());
}

TEST_F(EventLogViewer, PrintingAnEmptyLogSaysSo)
{
    TFEq1_monitor viewer(*log, 2, storedPasswordMatcher());
    viewer.show();
    viewer.BitImprimirClick();
    ASSERT_TRUE(eventually([&] { return !scripted.messages().isEmpty(); }));
    EXPECT_EQ(scripted.texts(Dialogs::Kind::Information),
              QStringList{QStringLiteral("Não existem registros para serem impressos!")});
    EXPECT_TRUE(viewer.findChildren<ReportPreviewDialog *>().isEmpty());

    // After a clear the log is empty too: rows written since the last read
    // are cleared with the rest.
    addRows(2, 3);
    const QString password = createPassword();
    answerPrompt(password, true);
    viewer.BitlimparClick();
    EXPECT_EQ(log->count(2), 0);
    scripted.clearMessages();
    viewer.BitImprimirClick();
    ASSERT_TRUE(eventually([&] { return !scripted.messages().isEmpty(); }));
    EXPECT_EQ(scripted.texts(Dialogs::Kind::Information),
              QStringList{QStringLiteral("Não existem registros para serem impressos!")});
}

TEST_F(EventLogViewer, PrintingPreviewsEveryRowOfTheTableWithTheTemplate)
{
    addRows(12, 50);
    TFEq1_monitor viewer(*log, 12, storedPasswordMatcher());
    ASSERT_TRUE(opened(viewer));
    addRows(12, 10); // written while the window is open: printed as well

    const std::optional<PreparedReport> printed = printPreview(
        viewer, {}, [](ReportPreviewDialog *preview) { EXPECT_NE(preview->exportPdfAction(), nullptr); });
    ASSERT_TRUE(printed.has_value());
    const PreparedReport &shown = *printed;

    EXPECT_TRUE(shown.fromTemplate);
    EXPECT_EQ(shown.data.name, QStringLiteral("DtMov1"));
    ASSERT_EQ(shown.data.rowCount(), 60);
    EXPECT_EQ(shown.pageCount(), 2);
    EXPECT_EQ(shown.data.rows.at(59).at(shown.data.fieldIndex(QStringLiteral("Sequencial"))).toInt(), 60);
    EXPECT_EQ(shown.data.rows.at(0).at(shown.data.fieldIndex(QStringLiteral("data"))).toDate(), kNow.date());
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("50")); // the count taken when the window opened
    EXPECT_TRUE(scripted.messages().isEmpty());
}

TEST_F(EventLogViewerWithoutTemplate, PrintingWithoutTemplateUsesTheBuiltInLayout)
{
    ASSERT_FALSE(QFile::exists(QStringLiteral("Relatorio/RL_mov1.fr3")));
    addRows(1, 2);
    TFEq1_monitor viewer(*log, 1, storedPasswordMatcher());
    viewer.show();
    const std::optional<PreparedReport> printed = printPreview(viewer);
    ASSERT_TRUE(printed.has_value());
    const PreparedReport &shown = *printed;
    EXPECT_FALSE(shown.fromTemplate);
    EXPECT_EQ(shown.data.rowCount(), 2);
    EXPECT_EQ(shown.pageCount(), 1);
    EXPECT_TRUE(scripted.messages().isEmpty()); // a missing template is not reported
}

TEST_F(EventLogViewer, AnUnreadableTableIsReportedPlainly)
{
    addRows(6, 2);
    {
        QSqlQuery drop(database.connection());
        ASSERT_TRUE(drop.exec(QStringLiteral("DROP TABLE Vek_EquiMov6")));
    }
    const QString password = createPassword();
    TFEq1_monitor viewer(*log, 6, storedPasswordMatcher());
    viewer.show();
    ASSERT_TRUE(eventually([&] { return scripted.texts(Dialogs::Kind::Error).size() == 1; }));
    EXPECT_TRUE(scripted.texts(Dialogs::Kind::Error)
                    .at(0)
                    .startsWith(QStringLiteral("Não foi possível ler os registros de eventos deste dispositivo.")));
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("0"));

    scripted.clearMessages();
    viewer.BitImprimirClick();
    ASSERT_TRUE(eventually([&] { return !scripted.messages().isEmpty(); }));
    EXPECT_EQ(scripted.texts(Dialogs::Kind::Error).size(), 1);

    scripted.clearMessages();
    answerPrompt(password, true);
    viewer.BitlimparClick();
    ASSERT_EQ(scripted.texts(Dialogs::Kind::Error).size(), 1);
    EXPECT_TRUE(scripted.texts(Dialogs::Kind::Error).at(0).startsWith(QStringLiteral("Não foi possível")));
}

// Another program holds the database locked: the window's connection waits
// only briefly and the viewer says the database is busy, while the rows
// queued for the writer wait.
TEST_F(EventLogViewer, ALockedDatabaseIsReportedAsBusy)
{
    addRows(6, 2);
    Database window;
    openAsTheWindow(window);
    EventLog windowLog(window);
    EventWriterSettings writing;
    writing.busyTimeoutMs = 200;
    windowLog.startBackgroundWriter(writing);
    ASSERT_TRUE(QSqlQuery(database.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE")));
    windowLog.GravaMov(6, QStringLiteral("Entrada"), QStringLiteral("PORTARIA: E01 - ON"), QStringLiteral("10.0.0.7"),
                       502, QStringLiteral("00042"), QStringLiteral("PORTARIA"));

    TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
    viewer.show();
    ASSERT_TRUE(eventually([&] { return scripted.texts(Dialogs::Kind::Error).size() == 1; }));
    EXPECT_TRUE(scripted.texts(Dialogs::Kind::Error).at(0).endsWith(StorageError::busyText()))
        << scripted.texts(Dialogs::Kind::Error).at(0).toStdString();

    ASSERT_TRUE(QSqlQuery(database.connection()).exec(QStringLiteral("ROLLBACK")));
    ASSERT_TRUE(windowLog.flush(std::chrono::seconds(60)));
    viewer.reload();
    EXPECT_TRUE(eventually([&] { return viewer.model()->rowCount() == 3; }));
}

// Another program holds the database exclusively for longer than the
// reader's lock wait: the read fails as busy and is said once, in one
// message also when "Imprimir" was clicked while the opening's read waited
// (its read took that one's place: one fault). The read is asked again
// until the lock goes; the rows then come, and the count is taken from that
// first read that works.
TEST_F(EventLogViewer, AReadFailedOnALockIsAskedAgainAndTheCountComesFromTheFirstThatWorks)
{
    addRows(6, 3);
    for (const bool print : {false, true}) {
        SCOPED_TRACE(print ? "Imprimir while the opening's read waits" : "opening");
        scripted.clearMessages();
        QSqlQuery locker(database.connection());
        ASSERT_TRUE(locker.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        TFEq1_monitor viewer(*log, 6, storedPasswordMatcher());
        viewer.show();
        if (print)
            viewer.BitImprimirClick();
        ASSERT_TRUE(eventually([&] { return !scripted.messages().isEmpty(); }));
        // Any further message of the same fault comes with the first one.
        QTest::qWait(50);
        ASSERT_TRUE(locker.exec(QStringLiteral("ROLLBACK")));

        EXPECT_TRUE(eventually([&] { return viewer.EdNum->text() == QStringLiteral("3"); }))
            << viewer.EdNum->text().toStdString();
        EXPECT_EQ(viewer.model()->rowCount(), 3);
        ASSERT_EQ(scripted.messages().size(), 1) << scripted.texts(Dialogs::Kind::Error).join('|').toStdString();
        EXPECT_EQ(scripted.messages().at(0).kind, Dialogs::Kind::Error);
        EXPECT_TRUE(scripted.messages().at(0).text.endsWith(StorageError::busyText()));
        EXPECT_TRUE(viewer.findChildren<ReportPreviewDialog *>().isEmpty());
    }
}

// Once the count is taken, a read that follows the table fails on another
// program's lock just after a row was committed: it is asked again until
// the lock goes, and the row then shows, though nothing is committed after
// it. The count stays and nothing is said.
TEST_F(EventLogViewer, AFollowingReadFailedOnALockIsAskedAgain)
{
    addRows(6, 3);
    TFEq1_monitor viewer(*log, 6, storedPasswordMatcher());
    ASSERT_TRUE(opened(viewer));
    ASSERT_EQ(viewer.model()->rowCount(), 3);

    addRows(6, 1);
    Database other;
    other.open(Database::defaultPath());
    QSqlQuery locker(other.connection());
    ASSERT_TRUE(locker.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    viewer.reload();
    // Reads of the test's own, one after the other: the viewer's read began
    // its wait before the first, so it has failed on the lock before the
    // second's wait even began.
    QList<EventTableReader::Result> witnessed;
    QObject context;
    EventTableReader witness(Database::defaultPath(), 6, &context,
                             [&](const EventTableReader::Result &result) { witnessed.append(result); });
    for (const qsizetype read : {1, 2}) {
        witness.read();
        ASSERT_TRUE(eventually([&] { return witnessed.size() == read; }));
        ASSERT_TRUE(witnessed.last().busy) << witnessed.last().error.toStdString();
    }
    EXPECT_EQ(viewer.model()->rowCount(), 3);
    ASSERT_TRUE(locker.exec(QStringLiteral("ROLLBACK")));

    EXPECT_TRUE(eventually([&] { return viewer.model()->rowCount() == 4; })) << viewer.model()->rowCount();
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("3"));
    EXPECT_TRUE(scripted.messages().isEmpty()) << scripted.texts(Dialogs::Kind::Error).join('|').toStdString();
}

// "Limpar" on a log whose read failed on another program's lock: nothing is
// known to be there, and the operator is not told of rows that will be
// deleted, only that whatever is there will be, once the database allows it.
TEST_F(EventLogViewer, AClearOfALogNeverReadDoesNotSpeakOfItsRows)
{
    addRows(6, 3);
    const QString password = createPassword();
    Database window;
    openAsTheWindow(window);
    EventLog windowLog(window, [] { return kNow; });
    EventWriterSettings writing;
    writing.busyTimeoutMs = 600000; // the first attempt outlasts the test
    windowLog.startBackgroundWriter(writing);
    QSqlQuery locker(database.connection());
    ASSERT_TRUE(locker.exec(QStringLiteral("BEGIN EXCLUSIVE")));

    TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
    viewer.show();
    ASSERT_TRUE(eventually([&] { return scripted.texts(Dialogs::Kind::Error).size() == 1; }));
    ASSERT_EQ(viewer.model()->rowCount(), 0);
    answerPrompt(password, true);
    scripted.clearMessages();
    viewer.BitlimparClick();
    EXPECT_EQ(scripted.texts(Dialogs::Kind::Information),
              QStringList{QStringLiteral("Os registros de eventos deste dispositivo, se houver, serão apagados "
                                         "assim que o banco de dados permitir.")});

    ASSERT_TRUE(locker.exec(QStringLiteral("ROLLBACK")));
    ASSERT_TRUE(windowLog.flush(std::chrono::seconds(60)));
    EXPECT_EQ(windowLog.count(6), 0);
    EXPECT_TRUE(eventually([&] { return viewer.EdNum->text() == QStringLiteral("0"); }));
    EXPECT_FALSE(windowLog.stopBackgroundWriter().any());
}

// "Limpar" while the event writer cannot write (a read-only database): the
// clear waits in the queue, the rows stay on screen and the operator is told
// so; once the database allows it, the log is cleared.
TEST_F(EventLogViewer, AClearTheDatabaseRefusesWaitsAndSaysSo)
{
    addRows(6, 4);
    const QString password = createPassword();
    Database window;
    window.open(Database::defaultPath());
    EventLog windowLog(window);
    std::atomic<bool> readOnly{true};
    EventWriterSettings writing;
    writing.busyTimeoutMs = 200;
    writing.firstPause = std::chrono::milliseconds(10);
    writing.longestPause = std::chrono::milliseconds(50);
    writing.open = [&](Database &opened, const QString &file, const DatabaseOptions &options) {
        DatabaseOptions o = options;
        o.readOnly = readOnly;
        opened.open(file, o);
    };
    windowLog.startBackgroundWriter(writing);
    windowLog.GravaMov(6, QStringLiteral("Entrada"), QStringLiteral("PORTARIA: E01 - ON"), QStringLiteral("10.0.0.7"),
                       502, QStringLiteral("00042"), QStringLiteral("PORTARIA"));
    ASSERT_TRUE(eventually([&] { return windowLog.failedAttempts() > 0; }));

    TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
    ASSERT_TRUE(opened(viewer));
    scripted.clearMessages();
    answerPrompt(password, true);
    QTest::mouseClick(viewer.Bitlimpar, Qt::LeftButton);
    EXPECT_EQ(scripted.texts(Dialogs::Kind::Information),
              QStringList{QStringLiteral(
                  "Os registros de eventos deste dispositivo serão apagados assim que o banco de dados permitir.")});
    EXPECT_EQ(scripted.messages().size(), 1);
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("4"));
    EXPECT_EQ(log->count(6), 4);

    readOnly = false;
    ASSERT_TRUE(windowLog.flush(std::chrono::seconds(60)));
    EXPECT_EQ(log->count(6), 0) << "the queued row and the clear, in order";
    windowLog.stopBackgroundWriter();
}

// The writer cannot store (another program holds the write lock; reading
// still works) and rows of the table are queued: the clear is queued after
// them, so they never land in the cleared log, whether the table on disk is
// empty or not; the window does not wait for the lock and says the clear waits.
TEST_F(EventLogViewer, ClearingWhileRowsWaitForTheWriterClearsThemToo)
{
    for (int stored : {0, 3}) {
        SCOPED_TRACE(stored);
        WorkFolder caseFolder;
        Database db;
        db.open(Database::defaultPath());
        ConfigTable config(db);
        const QString password = LogClearPassword(config).create(QDate(2021, 7, 17));
        Database window;
        openAsTheWindow(window);
        EventLog windowLog(window);
        const auto queueRows = [&](int count) {
            for (int i = 0; i < count; ++i)
                windowLog.GravaMov(6, QStringLiteral("Entrada"), QStringLiteral("PORTARIA: E01 - ON"),
                                   QStringLiteral("10.0.0.7"), 502, QStringLiteral("00042"),
                                   QStringLiteral("PORTARIA"));
        };
        queueRows(stored);
        EventWriterSettings writing;
        writing.busyTimeoutMs = 200;
        windowLog.startBackgroundWriter(writing);
        QSqlQuery locker(db.connection());
        ASSERT_TRUE(locker.exec(QStringLiteral("BEGIN IMMEDIATE")));
        ASSERT_TRUE(locker.exec(QStringLiteral("DELETE FROM VEK_CFG WHERE 0")));
        queueRows(2);
        ASSERT_TRUE(eventually([&] { return windowLog.failedAttempts() > 0; }));

        TFEq1_monitor viewer(windowLog, 6, [&](const QString &entry) {
            return entry == password ? PasswordCheck::Matches : PasswordCheck::Wrong;
        });
        ASSERT_TRUE(opened(viewer));
        ASSERT_EQ(viewer.model()->rowCount(), stored);
        answerPrompt(password, true);
        scripted.clearMessages();
        viewer.BitlimparClick();
        EXPECT_EQ(
            scripted.texts(Dialogs::Kind::Information),
            QStringList{QStringLiteral(
                "Os registros de eventos deste dispositivo serão apagados assim que o banco de dados permitir.")});
        EXPECT_EQ(viewer.model()->rowCount(), stored);

        ASSERT_TRUE(locker.exec(QStringLiteral("ROLLBACK")));
        ASSERT_TRUE(windowLog.flush(std::chrono::seconds(60)));
        EXPECT_EQ(windowLog.count(6), 0);
        EXPECT_FALSE(windowLog.stopBackgroundWriter().any());
    }
}

// Another device's table refuses its rows, which wait for its next try: the
// clear of this device's log is answered by this table alone, done at once,
// and the window shows the empty log without a word.
TEST_F(EventLogViewer, AClearIsAnsweredByItsOwnTableWhileAnotherRefuses)
{
    addRows(6, 3);
    const QString password = createPassword();
    ASSERT_TRUE(QSqlQuery(database.connection())
                    .exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 "
                                         "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    EventWriterSettings writing;
    writing.busyTimeoutMs = 200;
    writing.firstPause = writing.longestPause = std::chrono::minutes(10);
    log->startBackgroundWriter(writing);
    addRows(1, 2);
    ASSERT_TRUE(eventually([&] { return log->failedAttempts() > 0; }));

    TFEq1_monitor viewer(*log, 6, storedPasswordMatcher());
    // A wait for the clear long enough for any machine and disk: the answer
    // is the table's own, never the time the writer took.
    viewer.setClearWait(std::chrono::seconds(20));
    viewer.show();
    ASSERT_TRUE(eventually([&] { return viewer.model()->rowCount() == 3; }));
    scripted.clearMessages();
    answerPrompt(password, true);
    QTest::mouseClick(viewer.Bitlimpar, Qt::LeftButton);
    EXPECT_EQ(scripted.messages().size(), 0) << scripted.texts(Dialogs::Kind::Information).join(' ').toStdString();
    EXPECT_EQ(viewer.model()->rowCount(), 0);
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("0"));
    EXPECT_EQ(log->storedCount(6), 0);
    EXPECT_EQ(log->pendingRows(), 2);
    log->stopBackgroundWriter(std::chrono::milliseconds(0));
}

// An input change as the dashboard writes it, one row of device number k.
void writeInputChange(EventLog &log, int k, bool on)
{
    const QString numero = QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0'));
    log.GravaMov(
        k, QStringLiteral("Entrada"),
        EventLog::statusText(QStringLiteral("DISP ") + numero, QStringLiteral(": E01"), QStringLiteral("SENSOR"), on),
        QStringLiteral("10.0.0.%1").arg(k), 502, QStringLiteral("000") + numero, QStringLiteral("DISP ") + numero);
}

// While the viewer is open the dashboard goes on writing: the grid follows
// the device's table (new rows join at the bottom, rows the trim deleted
// leave at the top, the row the operator chose stays chosen), the count
// stays the one taken at opening, and another device's rows never show.
TEST_F(EventLogViewer, TheGridFollowsTheTableWhileTheCountStays)
{
    struct Case {
        const char *name;
        bool background; // through the event writer, as the program writes
        int rowsBefore;
    };
    const Case cases[] = {
        {"writer, rows appended", true, 2},
        {"writer, full table trimmed", true, EventLog::maxRows},
        {"direct, rows appended", false, 2},
        {"direct, full table trimmed", false, EventLog::maxRows},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder caseFolder;
        Database db;
        db.open(Database::defaultPath());
        {
            QList<EventLog::PendingRow> rows;
            for (int i = 0; i < c.rowsBefore; ++i)
                rows.append({7, QStringLiteral("Entrada"), QStringLiteral("ANTIGO - ON"), QStringLiteral("10.0.0.7"),
                             502, QStringLiteral("00007"), QStringLiteral("DISP 07"), kNow});
            EventLog::append(db, rows);
        }
        EventLog caseLog(db, [] { return kNow; });
        if (c.background)
            caseLog.startBackgroundWriter();

        TFEq1_monitor viewer(caseLog, 7, [](const QString &) { return PasswordCheck::Wrong; });
        ASSERT_TRUE(opened(viewer));
        const QAbstractItemModel *model = viewer.SGAgenda->model();
        ASSERT_EQ(model->rowCount(), c.rowsBefore);
        const QString count = QString::number(c.rowsBefore);
        EXPECT_EQ(viewer.EdNum->text(), count);
        viewer.SGAgenda->selectRow(1);
        ASSERT_EQ(viewer.SGAgenda->currentIndex().siblingAtColumn(0).data().toInt(), 2);

        writeInputChange(caseLog, 3, true);
        writeInputChange(caseLog, 7, true);
        writeInputChange(caseLog, 3, false);
        const QString on = EventLog::statusText(QStringLiteral("DISP 07"), QStringLiteral(": E01"),
                                                QStringLiteral("SENSOR"), true);
        ASSERT_TRUE(eventually([&] { return model->index(model->rowCount() - 1, 2).data().toString() == on; }));

        const int trimmed = c.rowsBefore == EventLog::maxRows ? 1 : 0;
        EXPECT_EQ(model->rowCount(), c.rowsBefore + 1 - trimmed);
        EXPECT_EQ(model->index(0, 0).data().toInt(), 1 + trimmed);
        EXPECT_EQ(model->index(model->rowCount() - 1, 0).data().toInt(), c.rowsBefore + 1);
        EXPECT_EQ(viewer.SGAgenda->currentIndex().siblingAtColumn(0).data().toInt(), 2);
        EXPECT_EQ(viewer.EdNum->text(), count);
        // Another device's rows, written before and after, never show.
        writeInputChange(caseLog, 7, false);
        ASSERT_TRUE(
            eventually([&] { return model->index(model->rowCount() - 1, 0).data().toInt() == c.rowsBefore + 2; }));
        for (int r = 0; r < model->rowCount(); ++r)
            ASSERT_EQ(model->index(r, 7).data().toString(), QStringLiteral("00007")) << r;
        EXPECT_EQ(viewer.EdNum->text(), count);
        EXPECT_TRUE(scripted.messages().isEmpty());
    }
}

// "Limpar" while another program holds the write lock and the writer's
// first attempt still waits for it: the operator is told the clear waits,
// the rows stay; once the lock goes the clear and the rows queued behind it
// are committed together. The grid then shows exactly the rows written
// after the clear, though they are numbered from 1 again like the rows that
// were shown, and the count reads 0.
TEST_F(EventLogViewer, AClearHeldBackByALockIsShownDoneWhenTheLockGoes)
{
    addRows(6, 3);
    const QString password = createPassword();
    Database window;
    openAsTheWindow(window);
    EventLog windowLog(window, [] { return kNow; });
    EventWriterSettings writing;
    writing.busyTimeoutMs = 600000; // the first attempt outlasts the test
    windowLog.startBackgroundWriter(writing);
    QSqlQuery locker(database.connection());
    ASSERT_TRUE(locker.exec(QStringLiteral("BEGIN IMMEDIATE")));
    writeInputChange(windowLog, 6, true);

    TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
    ASSERT_TRUE(opened(viewer));
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("3"));
    answerPrompt(password, true);
    scripted.clearMessages();
    viewer.BitlimparClick();
    EXPECT_EQ(scripted.texts(Dialogs::Kind::Information),
              QStringList{QStringLiteral(
                  "Os registros de eventos deste dispositivo serão apagados assim que o banco de dados permitir.")});
    EXPECT_EQ(viewer.model()->rowCount(), 3);
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("3"));
    EXPECT_EQ(windowLog.failedAttempts(), 0);
    for (int i = 0; i < 4; ++i)
        writeInputChange(windowLog, 6, false);

    ASSERT_TRUE(locker.exec(QStringLiteral("ROLLBACK")));
    ASSERT_TRUE(windowLog.flush(std::chrono::seconds(60)));
    ASSERT_EQ(windowLog.count(6), 4);
    const auto showsTheNewRows = [&] {
        const QAbstractItemModel *model = viewer.model();
        if (model->rowCount() != 4)
            return false;
        for (int r = 0; r < 4; ++r)
            if (model->index(r, 0).data().toInt() != r + 1
                || !model->index(r, 2).data().toString().endsWith(QStringLiteral(" - OFF")))
                return false;
        return true;
    };
    EXPECT_TRUE(eventually(showsTheNewRows));
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("0"));
    EXPECT_EQ(scripted.messages().size(), 1);
    EXPECT_FALSE(windowLog.stopBackgroundWriter().any());
}

// Holds the writer's commits while closed (on the writer's thread, through
// EventWriterSettings::beforeCommit).
class CommitGate
{
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = true;
};

// Rows of the device queued for the writer when the viewer opens, or when
// "Imprimir" is clicked, are waited for: the count and the print-out include
// them once the writer has them in. The wait is brief: while the writer
// cannot get them in, the count is taken without them.
TEST_F(EventLogViewer, RowsQueuedForTheTableAreWaitedForBriefly)
{
    addRows(6, 3);
    Database window;
    window.open(Database::defaultPath());
    const auto held = std::make_shared<CommitGate>();
    EventLog windowLog(window, [] { return kNow; });
    CommitGate &gate = *held;
    const auto letTheWriterStop = qScopeGuard([held] { held->open(); });
    EventWriterSettings writing;
    writing.beforeCommit = [held](int) { held->pass(); };
    windowLog.startBackgroundWriter(writing);
    gate.close();
    writeInputChange(windowLog, 6, true);
    writeInputChange(windowLog, 6, false);
    writeInputChange(windowLog, 3, true);

    {
        // A wait long enough for any machine: the rows come in when the
        // gate opens.
        TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
        viewer.setQueuedRowsWait(std::chrono::minutes(1));
        viewer.show();
        ASSERT_TRUE(eventually([&] { return viewer.model()->rowCount() == 3; }));
        EXPECT_EQ(viewer.EdNum->text(), QString()); // not yet taken
        gate.open();
        ASSERT_TRUE(eventually([&] { return !viewer.EdNum->text().isEmpty(); }));
        EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("5"));
        EXPECT_EQ(viewer.model()->rowCount(), 5);

        gate.close();
        writeInputChange(windowLog, 6, true);
        const std::optional<PreparedReport> printed = printPreview(viewer, [&] {
            QTest::qWait(50);
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr); // no preview before the row is in
            gate.open();
        });
        ASSERT_TRUE(printed.has_value());
        EXPECT_EQ(printed->data.rowCount(), 6);
        EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("5"));
    }
    {
        // The usual brief wait, with the writer held longer.
        gate.close();
        writeInputChange(windowLog, 6, false);
        TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
        ASSERT_TRUE(opened(viewer));
        EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("6"));
        gate.open();
    }
    EXPECT_TRUE(scripted.messages().isEmpty());
    EXPECT_FALSE(windowLog.stopBackgroundWriter().any());
}

// While the writer cannot store (every attempt fails), the rows it holds for
// the table are not waited for at all: the count and the print-out come with
// the rows stored, however long the wait for queued rows is set.
TEST_F(EventLogViewer, RowsAreNotWaitedForWhileTheWriterCannotStore)
{
    addRows(6, 4);
    Database window;
    window.open(Database::defaultPath());
    EventLog windowLog(window, [] { return kNow; });
    EventWriterSettings writing;
    writing.firstPause = std::chrono::milliseconds(10);
    writing.longestPause = std::chrono::milliseconds(50);
    writing.open = [](Database &opened, const QString &file, const DatabaseOptions &options) {
        DatabaseOptions readOnly = options;
        readOnly.readOnly = true;
        opened.open(file, readOnly);
    };
    windowLog.startBackgroundWriter(writing);
    writeInputChange(windowLog, 6, true);
    ASSERT_TRUE(eventually([&] { return windowLog.failedAttempts() > 0; }));

    TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
    viewer.setQueuedRowsWait(std::chrono::hours(1));
    ASSERT_TRUE(opened(viewer));
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("4"));
    const std::optional<PreparedReport> printed = printPreview(viewer);
    ASSERT_TRUE(printed.has_value());
    EXPECT_EQ(printed->data.rowCount(), 4);
    EXPECT_TRUE(windowLog.hasPendingRows(6));
    windowLog.stopBackgroundWriter(std::chrono::milliseconds(0));
}

// The count takes in the rows queued at opening whenever they come in: the
// viewer opens under another program's exclusive lock (its read fails and
// is asked again), a row of the device waits for the writer, and the first
// read that works once the lock goes comes before the writer's commit. When
// the row is in, the count matches the rows shown, and it stays so as rows
// come after it.
TEST_F(EventLogViewer, TheCountTakesInTheRowsQueuedAtOpeningThatComeAfterItsFirstRead)
{
    addRows(6, 3);
    Database window;
    openAsTheWindow(window);
    EventLog windowLog(window, [] { return kNow; });
    const auto held = std::make_shared<CommitGate>();
    const auto letTheWriterStop = qScopeGuard([held] { held->open(); });
    EventWriterSettings writing;
    writing.beforeCommit = [held](int) { held->pass(); };
    windowLog.startBackgroundWriter(writing);
    held->close();
    QSqlQuery locker(database.connection());
    ASSERT_TRUE(locker.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    writeInputChange(windowLog, 6, true);

    TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
    viewer.show();
    ASSERT_TRUE(eventually([&] { return scripted.texts(Dialogs::Kind::Error).size() == 1; }));
    ASSERT_TRUE(locker.exec(QStringLiteral("ROLLBACK")));
    ASSERT_TRUE(eventually([&] { return viewer.EdNum->text() == QStringLiteral("3"); }))
        << viewer.EdNum->text().toStdString();
    EXPECT_TRUE(windowLog.hasPendingRows(6));

    held->open();
    EXPECT_TRUE(eventually([&] { return viewer.model()->rowCount() == 4; }));
    EXPECT_TRUE(eventually([&] { return viewer.EdNum->text() == QStringLiteral("4"); }))
        << viewer.EdNum->text().toStdString();

    writeInputChange(windowLog, 6, false);
    ASSERT_TRUE(eventually([&] { return viewer.model()->rowCount() == 5; }));
    QTest::qWait(50);
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("4"));
    EXPECT_EQ(scripted.messages().size(), 1);
    EXPECT_FALSE(windowLog.stopBackgroundWriter().any());
}

// The count is the count of the opening, not of the grid: under another
// program's write lock (reads allowed) the viewer opens with 3 rows stored
// and 1 queued, and 2 more are queued once it is open. When the lock goes
// they are all stored, the grid shows 6, and the count says 4: the rows
// stored at the opening and the one queued before it.
TEST_F(EventLogViewer, TheCountIsTheOpeningsNotTheRowsStoredWithItsQueuedOnes)
{
    addRows(6, 3);
    Database window;
    openAsTheWindow(window);
    EventLog windowLog(window, [] { return kNow; });
    EventWriterSettings writing;
    writing.busyTimeoutMs = 50;
    writing.firstPause = std::chrono::milliseconds(10);
    writing.longestPause = std::chrono::milliseconds(50);
    windowLog.startBackgroundWriter(writing);
    QSqlQuery locker(database.connection());
    ASSERT_TRUE(locker.exec(QStringLiteral("BEGIN IMMEDIATE")));
    const auto letGo = qScopeGuard([&] { locker.exec(QStringLiteral("ROLLBACK")); });
    writeInputChange(windowLog, 6, true);
    ASSERT_TRUE(eventually([&] { return windowLog.failedAttempts() > 0; }));

    TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
    ASSERT_TRUE(opened(viewer));
    EXPECT_EQ(viewer.model()->rowCount(), 3);
    writeInputChange(windowLog, 6, false);
    writeInputChange(windowLog, 6, true);
    ASSERT_TRUE(locker.exec(QStringLiteral("ROLLBACK")));
    ASSERT_TRUE(eventually([&] { return viewer.model()->rowCount() == 6; })) << viewer.model()->rowCount();
    EXPECT_TRUE(eventually([&] { return viewer.EdNum->text() == QStringLiteral("4"); }))
        << viewer.EdNum->text().toStdString();
    // Read again, it stays the opening's.
    viewer.reload();
    QTest::qWait(2 * TFEq1_monitor::followInterval);
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("4"));
    EXPECT_FALSE(windowLog.stopBackgroundWriter().any());
}

// Another program holds the database exclusively (no connection can even
// read) while the viewer opens and lets it go soon after: the viewer's
// read waits for it away from the window and the rows come without an error.
TEST_F(EventLogViewer, AShortExclusiveLockAtOpeningOnlyDelaysTheRows)
{
    addRows(6, 3);
    Database window;
    openAsTheWindow(window);
    EventLog windowLog(window);
    QSqlQuery locker(database.connection());
    ASSERT_TRUE(locker.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    TFEq1_monitor viewer(windowLog, 6, storedPasswordMatcher());
    viewer.show();
    ASSERT_TRUE(locker.exec(QStringLiteral("ROLLBACK")));
    ASSERT_TRUE(opened(viewer));
    EXPECT_EQ(viewer.EdNum->text(), QStringLiteral("3"));
    EXPECT_EQ(viewer.model()->rowCount(), 3);
    EXPECT_TRUE(scripted.messages().isEmpty());
}

TEST_F(EventLogViewer, OpenerBindsTheTableOfTheDeviceNumber)
{
    addRows(7, 4);
    addRows(3, 1);
    int table = 0;
    QString count;
    whenModal<TFEq1_monitor>([&](TFEq1_monitor *viewer) {
        table = viewer->table();
        eventually([&] { return !viewer->EdNum->text().isEmpty(); });
        count = viewer->EdNum->text();
        viewer->close();
    });
    openEventLogViewer(nullptr, *log, QStringLiteral("07"), storedPasswordMatcher());
    EXPECT_EQ(table, 7);
    EXPECT_EQ(count, QStringLiteral("4"));
    EXPECT_TRUE(scripted.messages().isEmpty());

    for (const char *numero : {"21", "7", "", "00"}) {
        scripted.clearMessages();
        openEventLogViewer(nullptr, *log, QString::fromLatin1(numero), storedPasswordMatcher());
        EXPECT_EQ(scripted.texts(Dialogs::Kind::Information).size(), 1) << numero;
    }
}

namespace {

// Rows `first` … `last` of a table as the grid takes them, their texts
// marked with `mark` so that rows numbered alike can be told apart.
QList<EventRow> numberedRows(int first, int last, const QString &mark)
{
    QList<EventRow> rows;
    for (int s = first; s <= last; ++s) {
        EventRow r;
        r.Numero = QStringLiteral("07");
        r.Sequencial = s;
        r.NumSerie = QStringLiteral("00007");
        r.Evento = s % 3 ? QStringLiteral("Entrada") : QStringLiteral("Saida");
        r.Status =
            QStringLiteral("DISP 07: E%1: SENSOR %2 - %3").arg(s % 20 + 1, 2, 10, QLatin1Char('0')).arg(s).arg(mark);
        r.Data = QDate(2021, 7, 17);
        r.Hora = QTime(8, 30, 0).addSecs(s);
        r.IP = QStringLiteral("10.0.0.7");
        r.Porta = QStringLiteral("502");
        rows.append(r);
    }
    return rows;
}

} // namespace

// The grid lays out each cell's text once and draws it from then on. After
// every change of the rows (a trim at the top with new rows at the bottom, a
// selection, a clear whose new rows are numbered from 1 again with other
// texts, the window scrolled, a column narrowed so that texts are cut or
// wrapped, rows that show one line of a wrapped text or two lines) it
// must show what the style draws for the rows it holds now: the viewport is
// compared with the same grid drawn by the plain delegate.
TEST_F(EventLogViewer, TheGridShowsWhatTheStyleDrawsAfterEveryChange)
{
    TFEq1_monitor viewer(*log, 7, [](const QString &) { return PasswordCheck::Wrong; });
    ASSERT_TRUE(opened(viewer));
    EventLogModel *model = viewer.model();
    QTableView *grid = viewer.SGAgenda;
    QStyledItemDelegate plain;
    const auto drawnAsTheStyleDraws = [&] {
        QCoreApplication::processEvents();
        const QImage kept = grid->viewport()->grab().toImage();
        QAbstractItemDelegate *own = grid->itemDelegate();
        grid->setItemDelegate(&plain);
        const QImage reference = grid->viewport()->grab().toImage();
        grid->setItemDelegate(own);
        return kept == reference;
    };

    struct Step {
        const char *name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"first rows", [&] { model->setRows(numberedRows(1, 40, QStringLiteral("ON"))); }},
        {"trimmed at the top, rows at the bottom", [&] { model->follow(numberedRows(3, 42, QStringLiteral("ON"))); }},
        {"a row selected", [&] { grid->selectRow(2); }},
        {"trimmed again with the selection", [&] { model->follow(numberedRows(4, 44, QStringLiteral("ON"))); }},
        {"cleared, rows numbered from 1 again", [&] { model->setRows(numberedRows(1, 40, QStringLiteral("OFF"))); }},
        {"scrolled down", [&] { grid->scrollToBottom(); }},
        {"a column made narrower", [&] { grid->setColumnWidth(2, 120); }},
        // Less than half the next line shows: the first line and an ellipsis.
        {"rows one line tall, their texts wrapped",
         [&] { grid->verticalHeader()->setDefaultSectionSize(QFontMetrics(grid->font()).height() + 3); }},
        {"rows made tall enough for two lines", [&] { grid->verticalHeader()->setDefaultSectionSize(44); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_TRUE(drawnAsTheStyleDraws());
    }
}
