// The main window's start-up and exit, driven as the program does it, with
// scripted answers to its messages.
#include "bannerwords.h"
#include "damagedfile.h"
#include "diskreads.h"
#include "../../unit/storage/sqlite/vfs/otherjournal.h"
#include "engines/engine.h"
#include "filesizelimit.h"
#include "logcapture.h"
#include "panels/dashboard.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "platform/timer.h"
#include "rowsmade.h"
#include "scripteddialogs.h"
#include "shell/tfmenu.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/settings/configtable.h"
#include "storage/settings/modefile.h"
#include "storage/settings/password.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "unwritable.h"
#include "wait.h"
#include "workfolder.h"

#include <QPushButton>
#include <QScopeGuard>
#include <QApplication>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <functional>
#include <optional>

#include <QDate>
#include <QDir>
#include <QListWidget>
#include <QMessageBox>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace zelto;
using zelto::test::BannerWords;
using zelto::test::waitUntil;
using zelto::test::WorkFolder;

namespace {

const QString kMissingDatabase = QStringLiteral("Arquivo de Equipamentos não encontrado, favor verificar!");
const QString kNoDevice = QStringLiteral("Nenhum dispositivo Zelto cadastrado.");
const QString kConfirmExit = QStringLiteral("Deseja fechar o software VEK Zelto?");

// Overwrites every page of a database file but the first (the schema) with
// garbage, as a failing disk or a stray program would, and counts it as a
// change, so that a connection open on the file reads the pages again.
void overwritePages(const QString &path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray header = file.read(100);
    ASSERT_EQ(header.size(), 100);
    const int pageSize = (quint8(header[16]) << 8) | quint8(header[17]);
    ASSERT_GT(file.size(), pageSize);
    ASSERT_TRUE(file.seek(pageSize));
    file.write(QByteArray(int(file.size() - pageSize), char(0xA5)));
    header[27] = char(header[27] + 1); // the file change counter
    ASSERT_TRUE(file.seek(0));
    file.write(header);
}

class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override { setDialogs(&script); }
    void TearDown() override { setDialogs(nullptr); }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static void registerDevices(const QString &databaseFile, int count)
    {
        Database db;
        db.open(databaseFile);
        DeviceTable devices(db);
        for (int i = 1; i <= count; ++i) {
            DeviceRow row;
            row.Numero = QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0'));
            row.Local = QStringLiteral("DISP%1").arg(i);
            row.NumSerie = QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0'));
            row.Modelo = QStringLiteral("ZELTO44");
            row.NumEnt = 4;
            row.NumSai = 4;
            row.IP = QStringLiteral("127.0.0.1");
            row.Porta = QStringLiteral("5000");
            row.Ordem = row.Numero;
            devices.save(row);
        }
    }

    ScriptedDialogs script;
};

TEST_F(StartupTest, FirstStartCreatesTheModeFileAndReportsAnEmptyRegistry)
{
    WorkFolder folder;
    TFmenu menu;
    menu.FormShow();

    EXPECT_EQ(menu.windowTitle(), QStringLiteral("VEK Zelto  www.example.com "));
    EXPECT_TRUE(QFile::exists(QStringLiteral("Dados/config.xml")));
    EXPECT_EQ(menu.EdExp(), QStringLiteral("N"));
    EXPECT_EQ(menu.MenuItem2->text(), QStringLiteral("Com Expansão"));
    EXPECT_EQ(menu.MenuItem1->title(), QStringLiteral("Configurar"));
    EXPECT_EQ(menu.Dispositivos->text(), QStringLiteral("Dispositivos"));
    EXPECT_EQ(menu.MenuItem5->text(), QStringLiteral("Sair"));
    EXPECT_EQ(menu.MenuItem3->text(), QStringLiteral("Ajuda"));

    ASSERT_EQ(script.messages().size(), 1);
    EXPECT_EQ(script.messages().at(0).text, kNoDevice);
    EXPECT_EQ(menu.EdNumEq(), 0);
    EXPECT_TRUE(menu.Panel1->isHidden());
    EXPECT_FALSE(menu.terminated());
}

TEST_F(StartupTest, ModeFileDecidesTheMenuTextAndTheDashboardFamily)
{
    struct Case {
        QByteArray content;
        const char *caption;
        bool expansion;
    };
    const Case cases[] = {
        {"", "Com Expansão", false}, // zero bytes: mode "N", file untouched
        {"<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>S</Expansao></Parametro></Vek>",
         "Sem Expansão", true},
        {"<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>N</Expansao></Parametro></Vek>",
         "Com Expansão", false},
        {"<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>s</Expansao></Parametro></Vek>",
         "Com Expansão", false},
        {"<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao> S</Expansao></Parametro></Vek>",
         "Com Expansão", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        WorkFolder folder;
        registerDevices(folder.databasePath(), 3);
        writeFile(QStringLiteral("Dados/config.xml"), c.content);
        script.clearMessages();

        TFmenu menu;
        menu.FormShow();

        EXPECT_EQ(menu.MenuItem2->text(), QString::fromUtf8(c.caption));
        ASSERT_TRUE(menu.dashboardChoice().has_value());
        EXPECT_EQ(menu.dashboardChoice()->expansion, c.expansion);
        EXPECT_EQ(readFile(QStringLiteral("Dados/config.xml")), c.content);
        EXPECT_TRUE(script.messages().isEmpty());
    }
}

TEST_F(StartupTest, DeviceCountPicksTheDashboardAtTheTableBoundaries)
{
    struct Case {
        int devices;
        const char *plain;
        const char *expansion;
    };
    const Case cases[] = {
        {1, "TFcont_05", "TFcontrolar"},     {5, "TFcont_05", "TFcontrolar"},     {6, "TFcont_10", "TFcontrolar2"},
        {10, "TFcont_10", "TFcontrolar2"},   {11, "TFcont_15", "TFcontrolar_15"}, {15, "TFcont_15", "TFcontrolar_15"},
        {16, "TFcont_20", "TFcontrolar_20"}, {20, "TFcont_20", "TFcontrolar_20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.devices);
        for (const bool expansion : {false, true}) {
            WorkFolder folder;
            registerDevices(folder.databasePath(), c.devices);
            writeFile(QStringLiteral("Dados/config.xml"),
                      QByteArray("<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>")
                          + (expansion ? "S" : "N") + "</Expansao></Parametro></Vek>");
            TFmenu menu;
            menu.FormShow();
            ASSERT_TRUE(menu.dashboardChoice().has_value());
            EXPECT_STREQ(menu.dashboardChoice()->name, expansion ? c.expansion : c.plain);
            EXPECT_EQ(menu.EdNumEq(), c.devices);
            EXPECT_FALSE(menu.Panel1->isHidden());
            // The dashboard itself is built, bound to its engine and shown
            // inside the main window's panel.
            ASSERT_NE(menu.dashboard(), nullptr);
            EXPECT_STREQ(menu.dashboard()->config().name, expansion ? c.expansion : c.plain);
            EXPECT_EQ(menu.dashboard()->engine().model(), &menu.dashboard()->model());
            EXPECT_STREQ(menu.dashboard()->engine().config().name, menu.dashboard()->config().engine);
            ASSERT_NE(menu.dashboardView(), nullptr);
            EXPECT_TRUE(menu.Panel1->isAncestorOf(menu.dashboardView()));
            EXPECT_EQ(menu.dashboard()->model().slot(c.devices).nickname, QStringLiteral("DISP%1").arg(c.devices));
            EXPECT_EQ(menu.dashboardView()->cellList(c.devices)->count(), expansion ? 24 : 8);
        }
    }
}

TEST_F(StartupTest, PanelTakesTheSizeOfTheChosenDashboard)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 3);
    TFmenu menu;
    menu.resize(1400, 900);
    menu.FormShow();
    menu.show();
    QCoreApplication::processEvents();
    // Five plain devices: 1195 x 275, centred both ways in the scroll box.
    EXPECT_EQ(menu.Panel1->size(), QSize(1195, 275));
    const QWidget *area = menu.ScrollBox1->widget();
    EXPECT_NEAR(menu.Panel1->x(), (area->width() - 1195) / 2, 1);
    EXPECT_NEAR(menu.Panel1->y(), (area->height() - 275) / 2, 1);
}

TEST_F(StartupTest, MoreThanTwentyDevicesBuildNoDashboard)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 20);
    {
        // A 21st row written behind the registry's back.
        Database db;
        db.open(folder.databasePath());
        QSqlQuery q(db.connection());
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO Vek_Equi (Numero, Local, Ordem) VALUES ('21', 'EXTRA', '21')")));
    }
    TFmenu menu;
    menu.FormShow();
    EXPECT_EQ(menu.EdNumEq(), 21);
    EXPECT_FALSE(menu.dashboardChoice().has_value());
    EXPECT_FALSE(menu.Panel1->isHidden());
    EXPECT_TRUE(script.messages().isEmpty());
}

TEST_F(StartupTest, MissingDatabaseShowsTheMessageAndEndsTheProgram)
{
    WorkFolder folder(WorkFolder::Options{.database = false});
    TFmenu menu;
    QSignalSpy ended(&menu, &TFmenu::terminateRequested);
    menu.FormShow();

    ASSERT_EQ(script.messages().size(), 1);
    EXPECT_EQ(script.messages().at(0).text, kMissingDatabase);
    EXPECT_EQ(ended.count(), 1);
    EXPECT_TRUE(menu.terminated());
    EXPECT_EQ(menu.database(), nullptr);
    EXPECT_EQ(menu.exitStatus(), 1);
}

TEST_F(StartupTest, DatabaseWithoutATableIsReportedByName)
{
    WorkFolder folder;
    {
        Database db;
        db.open(folder.databasePath());
        QSqlQuery q(db.connection());
        ASSERT_TRUE(q.exec(QStringLiteral("DROP TABLE Vek_EquiMov7")));
    }
    TFmenu menu;
    QSignalSpy ended(&menu, &TFmenu::terminateRequested);
    menu.FormShow();
    ASSERT_EQ(script.messages().size(), 1);
    EXPECT_TRUE(script.messages().at(0).text.contains(QStringLiteral("Vek_EquiMov7"), Qt::CaseInsensitive))
        << script.messages().at(0).text.toStdString();
    EXPECT_EQ(ended.count(), 1);
    EXPECT_EQ(menu.exitStatus(), 1);
}

// What the program writes to standard error while it lives.
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 2);
    }
    ~StandardErrorCapture()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::fclose(m_file);
    }
    QString text() const
    {
        std::fflush(stderr);
        QFile file;
        if (!file.open(::dup(::fileno(m_file)), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            return {};
        file.seek(0);
        return QString::fromUtf8(file.readAll());
    }

private:
    int m_saved = -1;
    std::FILE *m_file = nullptr;
};

const QString kDamaged = QStringLiteral(
    "O arquivo do banco de dados está danificado; substitua-o por uma cópia de segurança.");

// Leaves the database as a write cut short leaves it (the program or the
// machine stopped in the middle of a transaction): changed pages in the
// file, the pages they replaced in its journal. Whoever reads it next must
// first put the old pages back.
void leaveCutWrite(const QString &file)
{
    const QString copy = file + QStringLiteral(".cut");
    const QString name = QStringLiteral("cut-write");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // A small page cache spills the changes into the file before commit.
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA cache_size = 1")));
        ASSERT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE")));
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE Vek_Equi SET Local = Local")));
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE cut(x)")));
        ASSERT_TRUE(
            q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                  "INSERT INTO cut SELECT randomblob(300) FROM n")));
        ASSERT_TRUE(QFile::copy(file, copy));
        ASSERT_TRUE(QFile::copy(file + QStringLiteral("-journal"), copy + QStringLiteral("-journal")));
        q.exec(QStringLiteral("ROLLBACK"));
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QFile::rename(copy, file));
    ASSERT_TRUE(QFile::rename(copy + QStringLiteral("-journal"), file + QStringLiteral("-journal")));
    ASSERT_GT(QFileInfo(file + QStringLiteral("-journal")).size(), 0);
}

// A database that cannot be opened is named by its cause in the same
// Portuguese sentence as any other refusal of the database, shown and
// written to standard error; the driver's text goes to the log only. A
// database the system refuses to write, left with the journal of a cut
// write, cannot even be read: that is a read-only database, not an invalid
// one. The program ends with a failed start.
TEST_F(StartupTest, ADatabaseThatCannotBeOpenedIsNamedByItsCause)
{
    struct Case {
        const char *name;
        std::function<void(WorkFolder &)> spoil;
        QString shown;
    };
    std::optional<zelto::test::Unwritable> unwritable;
    const Case cases[] = {
        {"cut write in a file the system refuses to write",
         [&](WorkFolder &folder) {
             leaveCutWrite(folder.databasePath());
             unwritable.emplace(folder.databasePath());
         },
         QStringLiteral("O banco de dados não pode ser alterado: o arquivo ou a pasta Dados é somente leitura. "
                        "Verifique as permissões.")},
        {"not a database", [](WorkFolder &folder) { writeFile(folder.databasePath(), QByteArray(4096, 'x')); },
         QStringLiteral("Arquivo de banco de dados inválido: Dados/VEK_equi.db")},
        {"a damaged page",
         [](WorkFolder &folder) {
             ASSERT_TRUE(zelto::test::damageFirstPage(folder.databasePath(), QStringLiteral("Vek_EquiMov5")));
         },
         kDamaged},
        {"an index that misses its table's rows",
         [](WorkFolder &folder) {
             ASSERT_TRUE(zelto::test::loseIndexRows(folder.databasePath(), QStringLiteral("Vek_EquiMov2"), 30));
         },
         kDamaged},
    };
    // The checks made by the start itself, or before the window shows (as
    // the program makes them): what they find is told the same way.
    for (const Case &c : cases)
        for (const bool checkedBefore : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (checkedBefore ? ", checked before the window shows" : ""));
            WorkFolder folder;
            registerDevices(folder.databasePath(), 2);
            c.spoil(folder);
            if (HasFatalFailure())
                return;
            if (unwritable && !unwritable->refused()) {
                unwritable.reset();
                continue; // the system lets this user write anything
            }
            script.clearMessages();
            zelto::test::LogCapture log;
            StandardErrorCapture standardError;
            TFmenu menu;
            QSignalSpy ended(&menu, &TFmenu::terminateRequested);
            if (checkedBefore)
                menu.checkDatabaseBeforeShowing();
            EXPECT_TRUE(script.texts(Dialogs::Kind::Error).isEmpty()) << "told by the start, over the window";
            menu.FormShow();

            EXPECT_EQ(script.texts(Dialogs::Kind::Error).join(QLatin1Char('\n')).toStdString(), c.shown.toStdString());
            EXPECT_TRUE(standardError.text().contains(c.shown)) << standardError.text().toStdString();
            EXPECT_GE(log.countWarnings(QStringLiteral("SQLite")) + log.countWarnings(QStringLiteral("database")), 1)
                << "the driver's text is logged: " << log.warnings().join('\n').toStdString();
            EXPECT_EQ(ended.count(), 1);
            EXPECT_EQ(menu.exitStatus(), 1);
            unwritable.reset();
        }
}

// Checked before the window shows, an intact file is opened by the start
// without a second check, and the dashboard shows its devices.
TEST_F(StartupTest, AFileCheckedBeforeTheWindowShowsIsOpenedByTheStart)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 2);
    script.clearMessages();
    TFmenu menu;
    menu.checkDatabaseBeforeShowing();
    EXPECT_FALSE(menu.terminated());
    menu.FormShow();
    EXPECT_TRUE(script.texts(Dialogs::Kind::Error).isEmpty())
        << script.texts(Dialogs::Kind::Error).join('\n').toStdString();
    ASSERT_NE(menu.dashboardView(), nullptr);
    ASSERT_NE(menu.database(), nullptr);
    EXPECT_TRUE(menu.database()->isOpen());
    EXPECT_EQ(menu.exitStatus(), 0);
}

// Runs `sql` on `file` as another program would, on a connection of its own.
void runOn(const QString &file, const QString &sql)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other-program"));
    db.setDatabaseName(file);
    ASSERT_TRUE(db.open());
    for (const QString &statement : sql.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString();
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("other-program"));
}

// A file whose checks outlast the window's wait before it shows (a large
// file, a slow disk) is checked on after it shows: the dashboard is built
// and the rows queued meanwhile are held, unwritten, under a notice the
// operator cannot put away that tells how far the checks have got. A sound
// file then takes the rows held. A file whose page map finds a page of a
// system table damaged is refused before anything is written to it (the
// rows held are told given up); one whose damage lies in the system's
// tables' rows (two tables' indexes swapped), read once the rows are
// written, is refused as well when it is found: the file's damage, refused
// by any later opening.
TEST_F(StartupTest, AFileCheckedAfterTheWindowShowsIsOpenedOrRefusedThen)
{
    enum class Outcome { Sound, RefusedUnwritten, RefusedOnceWritten };
    struct Case {
        const char *name;
        std::function<bool(const QString &)> spoil; // null: left alone
        Outcome outcome;
    };
    const Case cases[] = {
        {"sound", nullptr, Outcome::Sound},
        // (The table's first leaf, which SQLite's check, from the right,
        // reads last of it.)
        {"a system table's page of no kind",
         [](const QString &file) {
             int pageSize = 0;
             const QList<qint64> last = zelto::test::selectedPages(
                 file,
                 QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'Vek_EquiMov1' AND pagetype = 'leaf' "
                                "ORDER BY path LIMIT 1"),
                 {}, &pageSize);
             QFile f(file);
             return !last.isEmpty() && pageSize > 0 && f.open(QIODevice::ReadWrite) && f.seek((last[0] - 1) * pageSize)
                    && f.write("\x00", 1) == 1;
         },
         Outcome::RefusedUnwritten},
        {"two tables' indexes swapped",
         [](const QString &file) {
             return zelto::test::swapKeyIndexes(file, QStringLiteral("Vek_EquiMov3"), QStringLiteral("Vek_EquiMov4"),
                                                300);
         },
         Outcome::RefusedOnceWritten},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder;
        registerDevices(folder.databasePath(), 2);
        ASSERT_GT(zelto::test::fillEventTable(folder.databasePath(), 20000), 0);
        if (c.spoil) {
            ASSERT_TRUE(c.spoil(folder.databasePath()));
        }
        const QByteArray fileBefore = readFile(folder.databasePath());
        script.clearMessages();
        TFmenu menu;
        // As the notice shows: the dashboard built, the writes held, and a
        // row queued as a device's would be.
        bool dashboardWhileChecking = false;
        bool heldWhileChecking = false;
        bool rowQueued = false;
        script.onNotice = [&](int) {
            dashboardWhileChecking = menu.dashboardView() != nullptr;
            heldWhileChecking = menu.eventLog() && menu.eventLog()->writesHeld();
            if (menu.eventLog() && !std::exchange(rowQueued, true))
                menu.eventLog()->GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("Porta - ON"),
                                          QStringLiteral("10.0.0.1"), 2000, QStringLiteral("S1"),
                                          QStringLiteral("held"));
        };
        // As the refusal is shown: whether the writer was still held.
        std::optional<bool> heldAtRefusal;
        script.onModal = [&](const ScriptedDialogs::Message &message) {
            if (message.kind == Dialogs::Kind::Error && !heldAtRefusal)
                heldAtRefusal = menu.eventLog() && menu.eventLog()->writesHeld();
        };
        const auto noHook = qScopeGuard([this] {
            script.onNotice = nullptr;
            script.onModal = nullptr;
        });
        // Every read of the file 64 ms longer (the checks read 16 pages in
        // one): the checks take seconds.
        zelto::test::diskreads::slowDown(folder.databasePath(), 64);
        const long long before = zelto::test::diskreads::count();
        menu.checkDatabaseBeforeShowing();
        const long long readBeforeShowing = zelto::test::diskreads::count() - before;
        menu.FormShow();
        const long long read = zelto::test::diskreads::count() - before;
        zelto::test::diskreads::endSlowing();
        EXPECT_LT(readBeforeShowing, read / 2) << "the window waited for the checks to end";
        // The checks' notice, lasting, with their progress, closed once they
        // have ended.
        ASSERT_GE(script.notices.count(), 1);
        EXPECT_TRUE(script.notices.isLasting(0));
        const QStringList texts = script.notices.texts(0);
        for (const QString &text : texts)
            EXPECT_TRUE(text.startsWith(QStringLiteral("Verificando o banco de dados; aguarde.")))
                << text.toStdString();
        EXPECT_TRUE(texts.last().contains(QStringLiteral(" partes verificadas."))) << texts.last().toStdString();
        EXPECT_FALSE(script.notices.isOpen(0));
        EXPECT_TRUE(dashboardWhileChecking) << "the dashboard waited for the checks";
        EXPECT_TRUE(rowQueued);
        if (c.outcome == Outcome::Sound) {
            EXPECT_TRUE(script.texts(Dialogs::Kind::Error).isEmpty())
                << script.texts(Dialogs::Kind::Error).join('\n').toStdString();
            ASSERT_NE(menu.dashboardView(), nullptr);
            EXPECT_EQ(menu.EdNumEq(), 2);
            EXPECT_TRUE(menu.menuBar()->isEnabled()) << "the menu works again";
            ASSERT_NE(menu.eventLog(), nullptr);
            EXPECT_FALSE(menu.eventLog()->writesHeld());
            EXPECT_TRUE(menu.eventLog()->flush(std::chrono::seconds(10)));
            QSqlQuery q(menu.database()->connection());
            ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*) FROM Vek_EquiMov1 WHERE Apelido = 'held'")));
            ASSERT_TRUE(q.next());
            EXPECT_EQ(q.value(0).toInt(), 1) << "the row held was not stored";
            continue;
        }
        EXPECT_EQ(menu.exitStatus(), 1);
        EXPECT_TRUE(menu.terminated());
        Database later;
        EXPECT_THROW(later.open(folder.databasePath()), StorageError) << "a later opening took the file";
        ASSERT_TRUE(heldAtRefusal.has_value());
        if (c.outcome == Outcome::RefusedUnwritten) {
            // The refusal, then the row held told given up.
            EXPECT_TRUE(heldWhileChecking);
            EXPECT_TRUE(*heldAtRefusal);
            EXPECT_EQ(script.texts(Dialogs::Kind::Error).join(QLatin1Char('\n')),
                      kDamaged + QStringLiteral("\n1 evento não pôde ser gravado no banco de dados."))
                << script.texts(Dialogs::Kind::Error).join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(readFile(folder.databasePath()), fileBefore) << "written after it was found damaged";
        } else {
            // The rows were written once the pages the writer takes and the
            // schema were found sound, before the indexes were compared.
            EXPECT_FALSE(*heldAtRefusal) << "the rows waited for the system's tables to be checked";
            EXPECT_TRUE(script.texts(Dialogs::Kind::Error).value(0) == kDamaged)
                << script.texts(Dialogs::Kind::Error).join('\n').toStdString();
        }
    }
}

// Another program's table past the size checked in one statement, in a
// table of its own: `rows` rows of 900 bytes.
void addAnotherProgramsTable(const QString &file, int rows)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other-program"));
    db.setDatabaseName(file);
    ASSERT_TRUE(db.open());
    {
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE audit (n INTEGER PRIMARY KEY, what BLOB)")));
        ASSERT_TRUE(q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                          "%1) INSERT INTO audit (what) SELECT randomblob(900) FROM n")
                               .arg(rows)));
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("other-program"));
}

// A large file whose size is another program's rows, in a table of its own
// or in one of the system's: the rows are stored as soon as the pages the
// writer may take and the schema are found sound, while the tables are read
// on under the notice and the menu waits; the notice says so, and its count
// of the pages read moves on past the file's size (the indexes read the
// tables again). Damage found in another program's table afterwards is told
// as that table's, and the program goes on.
TEST_F(StartupTest, TheRowsAreStoredWhileTheTablesAreChecked)
{
    struct Case {
        const char *name;
        bool systemTable; // the other program's rows in Vek_EquiMov20
        bool damaged;     // the other program's table's last page
    };
    const Case cases[] = {
        {"another program's table", false, false},
        {"another program's table damaged", false, true},
        {"another program's rows in a system table", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder;
        registerDevices(folder.databasePath(), 2);
        if (c.systemTable) {
            runOn(folder.databasePath(),
                  QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
                                 "INSERT INTO Vek_EquiMov20 (Numero, Sequencial, Obs) SELECT '20', i, "
                                 "hex(randomblob(150)) FROM n"));
        } else {
            addAnotherProgramsTable(folder.databasePath(), 12000);
        }
        if (c.damaged) {
            // The file's last page, one of that table's last rows: found
            // once the table has been read.
            QFile file(folder.databasePath());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.seek(file.size() - 4096));
            ASSERT_EQ(file.write("\x00", 1), 1);
        }
        const qint64 pages = QFileInfo(folder.databasePath()).size() / 4096;
        ASSERT_GT(pages * 4096, 8 * 1024 * 1024) << "a file the check reads in one piece";
        script.clearMessages();
        TFmenu menu;
        // While the checks read: a row queued as a device's would be, then
        // looked for in the file.
        bool storedWhileChecking = false;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            if (!menu.eventLog() || menu.menuBar()->isEnabled() || storedWhileChecking)
                return;
            QSqlQuery q(menu.database()->connection());
            storedWhileChecking = q.exec(QStringLiteral("SELECT count(*) FROM Vek_EquiMov1 WHERE Apelido = 'held'"))
                                  && q.next() && q.value(0).toInt() == 1;
        });
        int checkingNotice = -1;
        script.onNotice = [&](int index) {
            if (checkingNotice < 0)
                checkingNotice = index;
            if (!menu.eventLog() || look.isActive())
                return;
            menu.eventLog()->GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("Porta - ON"),
                                      QStringLiteral("10.0.0.1"), 2000, QStringLiteral("S1"), QStringLiteral("held"));
            look.start(50);
        };
        const auto noHook = qScopeGuard([this] { script.onNotice = nullptr; });
        zelto::test::diskreads::slowDown(folder.databasePath(), 16);
        menu.checkDatabaseBeforeShowing();
        menu.FormShow();
        zelto::test::diskreads::endSlowing();
        ASSERT_TRUE(look.isActive()) << "no notice of the checks";
        ASSERT_TRUE(script.notices.isLasting(checkingNotice));
        EXPECT_TRUE(storedWhileChecking) << "the row waited for the tables to be read";
        EXPECT_TRUE(script.texts(Dialogs::Kind::Error).isEmpty())
            << script.texts(Dialogs::Kind::Error).join('\n').toStdString();
        EXPECT_FALSE(menu.terminated());
        EXPECT_TRUE(menu.menuBar()->isEnabled());
        EXPECT_EQ(menu.exitStatus(), 0);
        // The checks' notice: the rows told written, the pages read counted
        // on past the file's.
        const QStringList checking = script.notices.texts(checkingNotice);
        EXPECT_TRUE(checking.last().contains(QStringLiteral("Os eventos estão sendo gravados")))
            << checking.last().toStdString();
        if (c.systemTable) {
            const QRegularExpression count(QStringLiteral("\\n([0-9.]+) páginas lidas, num arquivo de ([0-9.]+);"));
            const auto number = [](const QString &text) { return QString(text).remove(QLatin1Char('.')).toLongLong(); };
            const QRegularExpressionMatch last = count.match(checking.last());
            ASSERT_TRUE(last.hasMatch()) << checking.last().toStdString();
            EXPECT_GT(number(last.captured(1)), number(last.captured(2))) << checking.last().toStdString();
        }
        const QStringList told = script.notices.texts(script.notices.count() - 1);
        EXPECT_EQ(!told.isEmpty() && told.first().contains(QStringLiteral("tabela de outro programa está danificada")),
                  c.damaged)
            << told.join('\n').toStdString();
    }
}

// Damage in another program's table is told however the check ends: one
// that has ended before the window's own opening (a fast disk) is told as
// one that ends after it, and damage found before an exit during the check
// (a signal while a later table is read) is in the log. Each is logged once.
TEST_F(StartupTest, DamageInAnotherProgramsTableIsToldHoweverTheCheckEnds)
{
    for (const bool exitDuringTheCheck : {false, true}) {
        SCOPED_TRACE(exitDuringTheCheck ? "an exit during the check" : "the check ended before the window opened");
        WorkFolder folder;
        registerDevices(folder.databasePath(), 2);
        addAnotherProgramsTable(folder.databasePath(), 12000);
        {
            // That table's last page; then a table read after it.
            QFile file(folder.databasePath());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.seek(file.size() - 4096));
            ASSERT_EQ(file.write("\x00", 1), 1);
        }
        if (exitDuringTheCheck) {
            runOn(folder.databasePath(),
                  QStringLiteral("CREATE TABLE zlater (what BLOB);"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                                 "INSERT INTO zlater SELECT randomblob(900) FROM n"));
        }
        const zelto::test::LogCapture log;
        const QString damagedLine = QStringLiteral("Tabela de outro programa danificada no arquivo do banco de dados");
        script.clearMessages();
        TFmenu menu;
        // The exit, once only the later table is left to read.
        int checkingNotice = -1;
        script.onNotice = [&](int index) {
            if (script.notices.isLasting(index))
                checkingNotice = index;
        };
        const auto noHook = qScopeGuard([this] { script.onNotice = nullptr; });
        QTimer exitWhenLast;
        QObject::connect(&exitWhenLast, &QTimer::timeout, [&] {
            static const QRegularExpression parts(QStringLiteral("([0-9]+) de ([0-9]+) partes verificadas"));
            const QStringList texts = script.notices.texts(checkingNotice);
            const QRegularExpressionMatch m = parts.match(texts.value(texts.size() - 1));
            if (m.hasMatch() && m.captured(1).toInt() == m.captured(2).toInt() - 1) {
                exitWhenLast.stop();
                menu.exitOnSignal();
            }
        });
        if (exitDuringTheCheck) {
            zelto::test::diskreads::slowDown(folder.databasePath(), 16);
            exitWhenLast.start(20);
        }
        menu.checkDatabaseBeforeShowing();
        if (!exitDuringTheCheck) {
            EXPECT_TRUE(zelto::test::waitUntil([&] { return !log.containing(damagedLine).isEmpty(); },
                                               std::chrono::seconds(10)))
                << "the damage found waits for the window";
        }
        menu.FormShow();
        zelto::test::diskreads::endSlowing();
        EXPECT_TRUE(log.logged(damagedLine));
        EXPECT_TRUE(log.logged(QStringLiteral("table audit:")));
        if (exitDuringTheCheck) {
            EXPECT_FALSE(exitWhenLast.isActive()) << "the check ended before the exit: the test shows nothing";
            EXPECT_TRUE(menu.terminated());
            continue;
        }
        EXPECT_FALSE(menu.terminated());
        const QStringList told = script.notices.texts(script.notices.count() - 1);
        EXPECT_TRUE(!told.isEmpty()
                    && told.first().contains(QStringLiteral("tabela de outro programa está danificada")))
            << told.join('\n').toStdString();
    }
}

// Under SQLite's own journal handling (a SQLite whose journal the journal
// layer does not know) the start says so once on screen, beside the log's
// line, and goes on; with the journal layer it says nothing.
TEST_F(StartupTest, SQLitesOwnJournalHandlingIsToldOnScreenOnce)
{
    for (const bool ownHandling : {false, true}) {
        SCOPED_TRACE(ownHandling ? "SQLite's own journal handling" : "the journal layer");
        WorkFolder folder;
        registerDevices(folder.databasePath(), 1);
        std::optional<zelto::test::ProbedThrough> probed;
        if (ownHandling)
            probed.emplace(zelto::test::otherJournalVfs(zelto::test::OtherJournal::OtherSectorSize));
        const zelto::test::LogCapture log;
        const int noticesBefore = script.notices.count();
        TFmenu menu;
        menu.checkDatabaseBeforeShowing();
        menu.FormShow();
        EXPECT_FALSE(menu.terminated());
        int told = 0;
        for (int i = noticesBefore; i < script.notices.count(); ++i)
            told += script.notices.text(i).contains(QStringLiteral("tratamento do diário do próprio SQLite")) ? 1 : 0;
        EXPECT_EQ(told, ownHandling ? 1 : 0);
        EXPECT_EQ(log.containing(QStringLiteral("o programa usa o tratamento do diário do próprio SQLite")).size(),
                  ownHandling ? 1 : 0)
            << log.lines().join('\n').toStdString();
    }
}

// Unattended (on the virtual X server of scripts/run) nobody can answer a
// message box: a message of the start-up is written to standard error only;
// a start-up that fails, whatever the database's fault, ends at once with
// status 1, and one that can go on (a mode file that cannot be read, no
// device registered) goes on.
TEST_F(StartupTest, UnattendedTheStartUpShowsNoBoxAndAFailedStartEnds)
{
    struct Case {
        const char *name;
        std::function<void(WorkFolder &)> spoil;
        QString told;
        bool fails;
        bool dashboard = !fails;
    };
    std::optional<Database> locker;
    const Case cases[] = {
        {"missing database", [](WorkFolder &folder) { QFile::remove(folder.databasePath()); }, kMissingDatabase, true},
        {"not a database", [](WorkFolder &folder) { writeFile(folder.databasePath(), QByteArray(4096, 'x')); },
         QStringLiteral("Arquivo de banco de dados inválido: Dados/VEK_equi.db"), true},
        {"a damaged page",
         [](WorkFolder &folder) {
             ASSERT_TRUE(zelto::test::damageFirstPage(folder.databasePath(), QStringLiteral("Vek_EquiMov5")));
         },
         kDamaged, true},
        {"database held by another program",
         [&](WorkFolder &folder) {
             locker.emplace();
             locker->open(folder.databasePath());
             ASSERT_TRUE(QSqlQuery(locker->connection()).exec(QStringLiteral("BEGIN EXCLUSIVE")));
         },
         databaseErrorText(StorageError(QStringLiteral("database is locked"), 5)), true},
        // Opened, but a table cannot be read: attended, the operator may try
        // again; unattended the start has failed.
        {"table that cannot be read",
         [](WorkFolder &folder) {
             Database db;
             db.open(folder.databasePath());
             QSqlQuery q(db.connection());
             ASSERT_TRUE(q.exec(QStringLiteral("DROP TABLE VEK_CFG")));
             ASSERT_TRUE(q.exec(QStringLiteral("CREATE VIEW VEK_CFG AS SELECT * FROM gone")));
         },
         QString(), true},
        {"mode file that cannot be read",
         [](WorkFolder &) { writeFile(QStringLiteral("Dados/config.xml"), "<Vek><Parametro>"); },
         QStringLiteral("Arquivo de configuração inválido: Dados/config.xml"), false},
        {"no device registered",
         [](WorkFolder &folder) {
             Database db;
             db.open(folder.databasePath());
             ASSERT_TRUE(DeviceTable(db).remove(QStringLiteral("01")));
         },
         kNoDevice, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder;
        registerDevices(folder.databasePath(), 1);
        c.spoil(folder);
        if (HasFatalFailure())
            return;
        script.clearMessages();
        StandardErrorCapture standardError;
        TFmenu menu;
        menu.unattended = true;
        menu.FormShow();

        EXPECT_TRUE(script.messages().isEmpty()) << script.messages().value(0).text.toStdString();
        EXPECT_TRUE(standardError.text().contains(QStringLiteral("VEK Zelto: ") + c.told))
            << standardError.text().toStdString();
        EXPECT_EQ(menu.terminated(), c.fails);
        EXPECT_EQ(menu.exitStatus(), c.fails ? 1 : 0);
        EXPECT_EQ(menu.dashboard() != nullptr, c.dashboard);
        if (locker) {
            QSqlQuery(locker->connection()).exec(QStringLiteral("ROLLBACK"));
            locker.reset();
        }
    }
}

// A mode file that cannot be read as one is reported once, at start-up, and
// left as it is; the program runs without expansion boards. The next mode
// switch replaces it by a sound file and works as any other.
TEST_F(StartupTest, MalformedModeFileIsReportedAndReplacedByTheNextSwitch)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 2);
    writeFile(QStringLiteral("Dados/config.xml"), "<Vek><Parametro>");
    TFmenu menu;
    menu.FormShow();
    EXPECT_EQ(script.texts(Dialogs::Kind::Error),
              QStringList{QStringLiteral("Arquivo de configuração inválido: Dados/config.xml")});
    EXPECT_EQ(menu.EdExp(), QStringLiteral("N"));
    EXPECT_EQ(readFile(QStringLiteral("Dados/config.xml")), QByteArray("<Vek><Parametro>"));
    ASSERT_TRUE(menu.dashboardChoice().has_value());
    EXPECT_FALSE(menu.terminated());

    script.clearMessages();
    menu.MenuItem2->trigger();
    EXPECT_TRUE(script.messages().isEmpty()) << script.messages().value(0).text.toStdString();
    EXPECT_EQ(menu.EdExp(), QStringLiteral("S"));
    EXPECT_EQ(menu.MenuItem2->text(), QStringLiteral("Sem Expansão"));
    EXPECT_EQ(readFile(QStringLiteral("Dados/config.xml")), ModeFile::createdContent(QStringLiteral("S")));
    ASSERT_NE(menu.dashboard(), nullptr);
    EXPECT_STREQ(menu.dashboard()->config().name, "TFcontrolar");
}

TEST_F(StartupTest, ExitAsksAndOnlyYesEndsTheProgramAndStoresThePassword)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    TFmenu menu;
    menu.FormShow();
    menu.show();

    script.queueConfirm(false);
    EXPECT_FALSE(menu.close());
    EXPECT_FALSE(menu.terminated());
    EXPECT_EQ(script.messages().last().text, kConfirmExit);

    script.queueConfirm(true);
    EXPECT_TRUE(menu.close());
    EXPECT_TRUE(menu.terminated());

    Database db;
    db.open(folder.databasePath());
    const QString stored = ConfigTable(db).dtInicio();
    EXPECT_EQ(stored.size(), 8);
}

TEST_F(StartupTest, PasswordCreatedAtExitIsLoadedAtTheNextStartAndNeverReplaced)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    QString first;
    {
        TFmenu menu;
        menu.FormShow();
        script.queueConfirm(true);
        ASSERT_TRUE(menu.close());
        Database db;
        db.open(folder.databasePath());
        first = ConfigTable(db).dtInicio();
    }
    {
        TFmenu menu;
        menu.FormShow();
        // The clear password is the date of its creation, day first.
        const QString today = QDate::currentDate().toString(QStringLiteral("ddMMyyyy"));
        EXPECT_TRUE(menu.passwordMatches(today));
        EXPECT_FALSE(menu.passwordMatches(QString()));
        EXPECT_FALSE(menu.passwordMatches(today + QLatin1Char(' ')));
        script.queueConfirm(true);
        ASSERT_TRUE(menu.close());
    }
    Database db;
    db.open(folder.databasePath());
    EXPECT_EQ(ConfigTable(db).dtInicio(), first);
}

TEST_F(StartupTest, WithoutAPasswordAnEmptyEntryIsRefused)
{
    WorkFolder folder;
    TFmenu menu;
    menu.FormShow();
    EXPECT_FALSE(menu.passwordMatches(QString()));
}

TEST_F(StartupTest, ClearingALogCreatesTheMissingPasswordFirst)
{
    WorkFolder folder;
    TFmenu menu;
    menu.FormShow();
    EXPECT_EQ(menu.checkLogClearEntry(QString()), PasswordCheck::Wrong);
    {
        Database db;
        db.open(folder.databasePath());
        EXPECT_EQ(ConfigTable(db).dtInicio().size(), 8);
    }
    const QString today = QDate::currentDate().toString(QStringLiteral("ddMMyyyy"));
    EXPECT_EQ(menu.checkLogClearEntry(today), PasswordCheck::Matches);
}

TEST_F(StartupTest, RegistryClickCreatesThePasswordAndRebuildsForTheNewCount)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 5);
    TFmenu menu;
    menu.FormShow();
    ASSERT_NE(menu.dashboard(), nullptr);
    EXPECT_STREQ(menu.dashboard()->config().name, "TFcont_05");

    int opened = 0;
    menu.openRegistry = [&](TFmenu &m) {
        ++opened;
        // While the registry window is open the old dashboard is stopped.
        EXPECT_FALSE(m.dashboard()->TimerConectar(1).enabled());
        DeviceRow row;
        row.Numero = QStringLiteral("06");
        row.Local = QStringLiteral("SEXTO");
        row.NumSerie = QStringLiteral("00006");
        row.Modelo = QStringLiteral("ZELTO22");
        row.IP = QStringLiteral("127.0.0.1");
        row.Porta = QStringLiteral("5006");
        row.Ordem = QStringLiteral("06");
        DeviceTable(*m.database()).save(row);
    };
    menu.Dispositivos->trigger();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(menu.EdNumEq(), 6);
    ASSERT_NE(menu.dashboard(), nullptr);
    EXPECT_STREQ(menu.dashboard()->config().name, "TFcont_10");
    EXPECT_EQ(menu.dashboard()->model().slot(6).nickname, QStringLiteral("SEXTO"));

    // The password now exists and matches the day it was made.
    const QString today = QDate::currentDate().toString(QStringLiteral("ddMMyyyy"));
    EXPECT_TRUE(menu.passwordMatches(today));
    EXPECT_TRUE(script.messages().isEmpty());

    // Deleting every device leaves no dashboard and no message.
    menu.openRegistry = [](TFmenu &m) {
        for (const DeviceRow &row : DeviceTable(*m.database()).rows(DeviceTable::Ordering::Numero))
            DeviceTable(*m.database()).remove(row.Numero);
    };
    menu.Dispositivos->trigger();
    EXPECT_EQ(menu.dashboard(), nullptr);
    EXPECT_EQ(menu.EdNumEq(), 0);
    EXPECT_TRUE(menu.Panel1->isHidden());
    EXPECT_TRUE(script.messages().isEmpty());
}

// Every opening of "Dispositivos" reads the log password as stored then:
// one another program changed is the one a clear takes; one it removed is
// made again from today's date and stored.
TEST_F(StartupTest, EachRegistryOpeningReadsTheStoredPassword)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 1);
    TFmenu menu;
    menu.FormShow();
    menu.openRegistry = [](TFmenu &) {};
    const QString today = QDate::currentDate().toString(QStringLiteral("ddMMyyyy"));
    menu.Dispositivos->trigger();
    ASSERT_TRUE(menu.passwordMatches(today));

    Database other;
    other.open(folder.databasePath());
    ConfigTable(other).setDtInicio(QString());
    {
        ConfigTable config(other);
        LogClearPassword(config, PasswordSettings{}).create(QDate(2024, 2, 1));
    }
    menu.Dispositivos->trigger();
    EXPECT_TRUE(menu.passwordMatches(QStringLiteral("01022024")));
    EXPECT_FALSE(menu.passwordMatches(today));

    ConfigTable(other).setDtInicio(QString());
    menu.Dispositivos->trigger();
    EXPECT_TRUE(menu.passwordMatches(today));
    EXPECT_EQ(ConfigTable(other).dtInicio().size(), ConfigTable::dtInicioSize);
    EXPECT_TRUE(script.messages().isEmpty());
}

// The log password is written the first time it is needed: opening
// "Dispositivos", checking a "Limpar" entry, "Sair". When the database refuses
// that write, or the read before it, the operator reads what was not done
// ("Dispositivos": the registration window does not open; "Limpar": the
// clear; "Sair": the password itself), once, and the cause in a Portuguese
// sentence; the driver's text goes to the log only.
TEST_F(StartupTest, ADatabaseRefusingThePasswordIsExplainedInPortuguese)
{
    std::optional<zelto::test::FileSizeLimit> failingDisk;
    std::optional<Database> locker; // another program's connection
    struct Cause {
        const char *name;
        QString sentence; // shown to the operator
        QString logged;   // part of the driver's text
        QString words;    // the cause in a few words, as a closing program says it
        std::function<void(TFmenu &, const QString &file)> arm;
        std::function<void()> release;
    };
    const Cause causes[] = {
        {"read-only",
         QStringLiteral("O banco de dados não pode ser alterado: o arquivo ou a pasta Dados é somente leitura. "
                        "Verifique as permissões."),
         "readonly", QStringLiteral("o arquivo ou a pasta Dados é somente leitura"),
         [](TFmenu &menu, const QString &file) {
             menu.database()->open(file, DatabaseOptions{200, true});
         },
         [] {}},
        {"disk I/O error",
         QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; verifique o disco e tente novamente."),
         "disk I/O error", QStringLiteral("erro de leitura ou gravação no disco do banco de dados"),
         [&](TFmenu &, const QString &) { failingDisk.emplace(0); }, [&] { failingDisk.reset(); }},
        {"file damaged while the program runs",
         QStringLiteral("O arquivo do banco de dados está danificado; substitua-o por uma cópia de segurança."),
         "malformed", QStringLiteral("o arquivo do banco de dados está danificado"),
         [](TFmenu &, const QString &file) { overwritePages(file); }, [] {}},
        {"locked by another program",
         QStringLiteral("O banco de dados está ocupado por outro programa; tente novamente."), "locked",
         QStringLiteral("o banco de dados está ocupado por outro programa"),
         [&](TFmenu &, const QString &file) {
             locker.emplace();
             locker->open(file);
             ASSERT_TRUE(QSqlQuery(locker->connection()).exec(QStringLiteral("BEGIN EXCLUSIVE")));
         },
         [&] { locker.reset(); }},
    };
    struct Action {
        const char *name;
        std::function<void(TFmenu &)> press;
        QString notDone; // what the operator is told before the cause
        // What a program that is closing tells instead, around the cause in
        // a few words (%1): it asks for nothing to be tried again.
        QString closing = {};
    };
    int registryOpened = 0;
    const Action actions[] = {
        {"Dispositivos",
         [&](TFmenu &menu) {
             menu.openRegistry = [&](TFmenu &) { ++registryOpened; };
             menu.Dispositivos->trigger();
         },
         QStringLiteral("Não foi possível abrir o cadastro de dispositivos.\n")},
        {"Limpar's password",
         [](TFmenu &menu) { EXPECT_EQ(menu.checkLogClearEntry(QString()), PasswordCheck::Unchecked); },
         QStringLiteral("Os registros de eventos não foram apagados: não foi possível criar a senha de limpeza dos "
                        "registros.\n")},
        {"Sair",
         [this](TFmenu &menu) {
             script.queueConfirm(true);
             menu.close();
         },
         {},
         QStringLiteral("Não foi possível criar a senha de limpeza dos registros (%1); ela será criada na próxima vez "
                        "que o programa for usado.")},
    };
    for (const Cause &cause : causes) {
        for (const Action &action : actions) {
            SCOPED_TRACE(std::string(action.name) + ", " + cause.name);
            WorkFolder folder;
            registerDevices(folder.databasePath(), 1);
            TFmenu menu;
            menu.FormShow();
            ASSERT_NE(menu.database(), nullptr);
            script.clearMessages();
            {
                zelto::test::LogCapture warnings;
                cause.arm(menu, folder.databasePath());
                action.press(menu);
                cause.release();
                const QString told = action.closing.isEmpty() ? action.notDone + cause.sentence
                                                              : action.closing.arg(cause.words);
                EXPECT_EQ(script.texts(Dialogs::Kind::Error), QStringList{told});
                EXPECT_GE(warnings.countWarnings(cause.logged), 1) << warnings.warnings().join('\n').toStdString();
            }
            EXPECT_EQ(registryOpened, 0) << "nothing is torn down when the password cannot be made";
        }
    }
}

TEST_F(StartupTest, ModeSwitchStoresTheModeFirstAndRebuilds)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 7);
    TFmenu menu;
    menu.FormShow();
    ASSERT_NE(menu.dashboard(), nullptr);
    EXPECT_STREQ(menu.dashboard()->config().name, "TFcont_10");
    EXPECT_EQ(menu.MenuItem2->text(), QStringLiteral("Com Expansão"));

    menu.MenuItem2->trigger();
    EXPECT_EQ(menu.EdExp(), QStringLiteral("S"));
    EXPECT_EQ(menu.MenuItem2->text(), QStringLiteral("Sem Expansão"));
    EXPECT_EQ(ModeFile::readOrCreate(QStringLiteral("Dados/config.xml")), QStringLiteral("S"));
    ASSERT_NE(menu.dashboard(), nullptr);
    EXPECT_STREQ(menu.dashboard()->config().name, "TFcontrolar2");

    menu.MenuItem2->trigger();
    EXPECT_EQ(menu.EdExp(), QStringLiteral("N"));
    EXPECT_EQ(ModeFile::readOrCreate(QStringLiteral("Dados/config.xml")), QStringLiteral("N"));
    ASSERT_NE(menu.dashboard(), nullptr);
    EXPECT_STREQ(menu.dashboard()->config().name, "TFcont_10");
    EXPECT_TRUE(script.messages().isEmpty());
}

TEST_F(StartupTest, ModeSwitchReplacesAnEmptyModeFile)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 2);
    writeFile(QStringLiteral("Dados/config.xml"), "");
    TFmenu menu;
    menu.FormShow();
    menu.MenuItem2->trigger();
    EXPECT_EQ(ModeFile::readOrCreate(QStringLiteral("Dados/config.xml")), QStringLiteral("S"));
}

TEST_F(StartupTest, ModeThatCannotBeStoredChangesNothing)
{
    WorkFolder folder;
    registerDevices(folder.databasePath(), 2);
    TFmenu menu;
    menu.FormShow();
    Dashboard *before = menu.dashboard();
    ASSERT_NE(before, nullptr);
    // A folder where the mode file should be: it cannot be written.
    QFile::remove(QStringLiteral("Dados/config.xml"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("Dados/config.xml")));

    menu.MenuItem2->trigger();
    ASSERT_EQ(script.messages().size(), 1);
    EXPECT_EQ(script.messages().at(0).kind, Dialogs::Kind::Error);
    EXPECT_EQ(menu.EdExp(), QStringLiteral("N"));
    EXPECT_EQ(menu.MenuItem2->text(), QStringLiteral("Com Expansão"));
    EXPECT_EQ(menu.dashboard(), before);
}

} // namespace

// The operator hears once that event rows wait and once that they are all
// stored, the banner changing in place; rows the database still refuses at
// exit are counted for them, with the banner cleared.
TEST_F(StartupTest, EventStoreTroubleIsNoticedAndUnstoredRowsAreCountedAtExit)
{
    using namespace std::chrono_literals;
    WorkFolder folder;
    std::atomic<bool> readOnly{true};
    std::atomic<bool> commitFails{false};
    TFmenu menu;
    EventWriterSettings &writing = menu.eventWriterSettings;
    writing.busyTimeoutMs = 200;
    writing.firstPause = 10ms;
    writing.longestPause = 50ms;
    writing.stopWait = 300ms;
    writing.open = [&](Database &database, const QString &file, const DatabaseOptions &options) {
        DatabaseOptions o = options;
        o.readOnly = readOnly;
        database.open(file, o);
    };
    writing.beforeCommit = [&](int) {
        if (commitFails)
            throw StorageError(QStringLiteral("Erro no banco de dados: disk I/O error"), 10);
    };
    BannerWords banner(menu);
    menu.FormShow();
    ASSERT_NE(menu.eventLog(), nullptr);
    EventLog &log = *menu.eventLog();
    const auto event = [&log] {
        log.GravaMov(1, "Entrada", "PORTARIA: E01 - ON", "127.0.0.1", 5000, "00001", "PORTARIA");
    };

    for (int i = 0; i < 3; ++i)
        event();
    ASSERT_TRUE(waitUntil([&] { return banner.count() == 1; }));
    EXPECT_TRUE(banner.line().coloured());
    const int attempts = log.failedAttempts();
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= attempts + 3; }));
    readOnly = false;
    ASSERT_TRUE(waitUntil([&] { return banner.count() == 2; }));
    EXPECT_EQ(log.count(1), 3);
    // The new state replaces the one shown: they never contradict.
    EXPECT_EQ(banner.shown(), banner.texts().at(1));
    EXPECT_FALSE(banner.line().coloured());

    commitFails = true;
    event();
    event();
    ASSERT_TRUE(waitUntil([&] { return banner.count() == 3; }));
    EXPECT_EQ(banner.shown(), banner.texts().at(2));
    EXPECT_TRUE(banner.line().coloured());
    EXPECT_EQ(script.notices.count(), 0) << "no box tells the store's state";
    EXPECT_EQ(banner.texts(),
              (QStringList{
                  "Eventos do dispositivo 01 aguardam gravação (arquivo somente leitura). Não foi possível gravar "
                  "eventos no banco de dados (o arquivo ou a pasta Dados é somente leitura). Eles serão gravados "
                  "assim que o banco de dados permitir.",
                  "Os eventos pendentes foram gravados no banco de dados.",
                  "Eventos do dispositivo 01 aguardam gravação (erro de disco). Não foi possível gravar eventos no "
                  "banco de dados (erro de leitura ou gravação no disco do banco de dados). Eles serão gravados "
                  "assim que o banco de dados permitir.",
              }));

    // "Sair": the window says that the pending rows are being stored while it
    // waits, then tells how many were given up, and the status says so.
    // When the outcome is shown, no notice nor the banner says anything else.
    script.clearMessages();
    script.queueConfirm(true);
    int openAtOutcome = -1;
    script.onModal = [&](const ScriptedDialogs::Message &message) {
        if (message.kind == Dialogs::Kind::Error)
            openAtOutcome = script.notices.openCount() + (banner.shown().isEmpty() ? 0 : 1);
    };
    EXPECT_EQ(menu.exitStatus(), 0);
    EXPECT_TRUE(menu.close());
    script.onModal = nullptr;
    EXPECT_EQ(openAtOutcome, 0) << "a notice is left open under the outcome";
    EXPECT_TRUE(menu.terminated());
    EXPECT_EQ(script.texts(Dialogs::Kind::Error), QStringList{"2 eventos não puderam ser gravados no banco de dados."});
    ASSERT_EQ(script.notices.count(), 1);
    EXPECT_EQ(script.notices.text(0), TFmenu::eventsStoringText());
    EXPECT_EQ(menu.exitStatus(), 1);
}

namespace {

// The writer's settings of the main window's tests: short pauses and busy
// wait, the exit's wait short too.
void shortenWriting(EventWriterSettings &writing)
{
    using namespace std::chrono_literals;
    writing.busyTimeoutMs = 200;
    writing.firstPause = 10ms;
    writing.longestPause = 50ms;
    writing.stopWait = 300ms;
}

} // namespace

// One device's table refuses its "Saida" rows while input and output change
// in turn. The operator is told that the first row waits while nothing says
// the table stores others, and once it is given up that the table refuses
// its "Saida" rows, at every notice after, with the device, the database's
// own reason and the count the exit gives; never that the pending rows were
// all stored.
TEST_F(StartupTest, RowsGivenUpAreNoticedWithTheirDeviceCauseAndTheExitsCount)
{
    WorkFolder folder;
    {
        Database db;
        db.open(folder.databasePath());
        ASSERT_TRUE(QSqlQuery(db.connection())
                        .exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = "
                                             "'Saida' BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    }
    TFmenu menu;
    shortenWriting(menu.eventWriterSettings);
    BannerWords banner(menu);
    menu.FormShow();
    ASSERT_NE(menu.eventLog(), nullptr);
    EventLog &log = *menu.eventLog();
    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const int attempts = log.failedAttempts();
        log.GravaMov(1, "Saida", "PORTARIA: S01 - ON", "127.0.0.1", 5000, "00001", "PORTARIA");
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; })) << "the row did not wait";
        log.GravaMov(1, "Entrada", "PORTARIA: E01 - ON", "127.0.0.1", 5000, "00001", "PORTARIA");
        ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
    }
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    const QStringList notices = banner.texts();
    // (One occurrence: the table refuses its "Saida" rows all along.)
    const QString waiting = QStringLiteral("Eventos do dispositivo 01 aguardam gravação (recusa da tabela)");
    const QString refusing = QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"Saida\"; ");
    ASSERT_FALSE(notices.isEmpty());
    EXPECT_EQ(notices.first(),
              waiting + QStringLiteral(". Motivo da recusa da tabela do dispositivo 01: \"refused\"."));
    for (const QString &notice : notices.mid(1))
        EXPECT_TRUE(notice.startsWith(refusing)) << notice.toStdString();
    EXPECT_EQ(notices.last(),
              refusing
                  + QStringLiteral("4 eventos do dispositivo 01 descartados. Cada evento que a tabela do "
                                   "dispositivo 01 recusa é descartado assim que ela grava um evento "
                                   "seguinte. O banco de dados recusou 4 eventos \"Saida\" do "
                                   "dispositivo 01 (motivo: \"refused\"), que foram descartados "
                                   "nesta ocorrência."));
    EXPECT_EQ(notices.filter(QStringLiteral("Os eventos pendentes foram gravados no banco de dados.")), QStringList())
        << "nothing says the rows that waited were all stored";
    EXPECT_EQ(banner.shown(), notices.last());

    script.clearMessages();
    script.queueConfirm(true);
    EXPECT_TRUE(menu.close());
    EXPECT_TRUE(menu.terminated());
    EXPECT_EQ(script.texts(Dialogs::Kind::Error), QStringList{"4 eventos não puderam ser gravados no banco de dados."});
}

// One device's table refuses one channel's " - OFF" rows and accepts the
// others, with tries that refuse nothing between the OFF rows: it is told as
// refusing them all along, the rows given up counted; once it stores one the
// end counts them, and once "Fechar" put it away a later refusal counts its
// own row and the exit's count after it. The notice left up when "Sair" is
// chosen counts the rows the exit says were not stored.
TEST_F(StartupTest, TheLastNoticeCountsTheRowsGivenUpAsTheExitDoes)
{
    WorkFolder folder;
    {
        Database db;
        db.open(folder.databasePath());
        ASSERT_TRUE(QSqlQuery(db.connection())
                        .exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento "
                                             "LIKE '% - OFF' BEGIN SELECT RAISE(ABORT, 'desligado'); END")));
    }
    TFmenu menu;
    shortenWriting(menu.eventWriterSettings);
    BannerWords banner(menu);
    menu.FormShow();
    ASSERT_NE(menu.eventLog(), nullptr);
    EventLog &log = *menu.eventLog();
    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const int attempts = log.failedAttempts();
        log.GravaMov(1, "S01 - OFF", "PORTARIA: S01 - OFF", "127.0.0.1", 5000, "00001", "PORTARIA");
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; })) << "the row did not wait";
        for (const char *on : {"S01 - ON", "E01 - ON"}) {
            log.GravaMov(1, on, QStringLiteral("PORTARIA: %1").arg(QLatin1String(on)), "127.0.0.1", 5000, "00001",
                         "PORTARIA");
            ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
        }
    }
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    const QStringList notices = banner.texts();
    const QString refusing = QStringLiteral("A tabela do dispositivo 01 recusa os eventos \"S01 - OFF\"; ");
    const QString end = QStringLiteral("Os eventos pendentes foram gravados no banco de dados, exceto ");
    EXPECT_EQ(notices.filter(end), QStringList()) << "no end while the table refuses them";
    EXPECT_TRUE(notices.last().startsWith(refusing + QStringLiteral("3 eventos do dispositivo 01 descartados.")))
        << notices.last().toStdString();
    EXPECT_TRUE(menu.storeBanner()->dismissButton()->isHidden());
    EXPECT_EQ(banner.shown(), notices.last());
    // The refusal over (nothing is queued: the writer holds no lock), an OFF
    // row stored ends it, with the rows given up.
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
    const auto sql = [&](const QString &statement) {
        Database db;
        db.open(folder.databasePath());
        ASSERT_TRUE(QSqlQuery(db.connection()).exec(statement)) << statement.toStdString();
    };
    sql(QStringLiteral("DROP TRIGGER refuse"));
    log.GravaMov(1, "S01 - OFF", "PORTARIA: S01 - OFF", "127.0.0.1", 5000, "00001", "PORTARIA");
    const QString ended = end
                          + QStringLiteral("3 eventos do dispositivo 01 descartados (recusa da tabela). O banco "
                                           "de dados recusou 3 eventos \"S01 - OFF\" do dispositivo 01 (motivo: "
                                           "\"desligado\"), que foram descartados nesta ocorrência.");
    ASSERT_TRUE(waitUntil([&] { return banner.shown() == ended; })) << banner.shown().toStdString();
    // "Fechar" puts them away: the next refusal counts its own row, the
    // exit's count after it, with its noun.
    ASSERT_FALSE(menu.storeBanner()->dismissButton()->isHidden());
    menu.storeBanner()->dismissButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(1); }));
    sql(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento LIKE '% - OFF' BEGIN "
                       "SELECT RAISE(ABORT, 'desligado'); END"));
    const int attempts = log.failedAttempts();
    log.GravaMov(1, "S01 - OFF", "PORTARIA: S01 - OFF", "127.0.0.1", 5000, "00001", "PORTARIA");
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() > attempts; })) << "the row did not wait";
    log.GravaMov(1, "S01 - ON", "PORTARIA: S01 - ON", "127.0.0.1", 5000, "00001", "PORTARIA");
    const QString afterPutAway = refusing
                                 + QStringLiteral("1 evento do dispositivo 01 descartado, 4 eventos desde o início.");
    ASSERT_TRUE(waitUntil([&] { return banner.shown().startsWith(afterPutAway); })) << banner.shown().toStdString();

    script.clearMessages();
    script.queueConfirm(true);
    EXPECT_TRUE(menu.close());
    EXPECT_TRUE(menu.terminated());
    EXPECT_EQ(script.texts(Dialogs::Kind::Error), QStringList{"4 eventos não puderam ser gravados no banco de dados."});
}

// "Limpar" while another program holds the database: the notice says that
// the clear waits (no rows do), and once the lock goes, that the log was
// cleared; not that pending rows were stored.
TEST_F(StartupTest, AClearHeldBackByALockIsNoticedAsAClear)
{
    WorkFolder folder;
    TFmenu menu;
    shortenWriting(menu.eventWriterSettings);
    BannerWords banner(menu);
    menu.FormShow();
    ASSERT_NE(menu.eventLog(), nullptr);
    EventLog &log = *menu.eventLog();
    Database locker;
    locker.open(folder.databasePath());
    ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE")));
    log.clear(1);
    ASSERT_TRUE(waitUntil([&] { return banner.count() == 1; }));
    ASSERT_TRUE(QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK")));
    ASSERT_TRUE(waitUntil([&] { return banner.count() == 2; }));
    EXPECT_EQ(
        banner.texts(),
        (QStringList{
            "A limpeza dos eventos do dispositivo 01 aguarda o banco de dados (bloqueio de outro programa). Não foi "
            "possível apagar os registros de eventos do dispositivo 01 (o banco de dados está ocupado por outro "
            "programa). Eles serão apagados assim que o banco de dados permitir.",
            "O registro de eventos do dispositivo 01 foi apagado.",
        }));
    EXPECT_EQ(banner.shown(), banner.texts().value(1));
}

// Where the alarm tone cannot play, the main window tells the operator once,
// with a notice that does not block, however often the alarm beeps.
TEST_F(StartupTest, AnAlarmToneThatCannotPlayIsReportedOnce)
{
    WorkFolder folder;
    AlsaBeeper silent(QStringLiteral("zelto-no-such-device"));
    setBeeper(&silent);
    const std::unique_ptr<void, void (*)(void *)> restore(&silent, [](void *) { setBeeper(nullptr); });
    {
        TFmenu menu;
        for (int i = 0; i < 20; ++i)
            beeper().beep();
        ASSERT_TRUE(waitUntil([&] { return script.notices.count() == 1; }));
        for (int i = 0; i < 20; ++i)
            beeper().beep();
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(script.texts(Dialogs::Kind::Notice), QStringList{AlsaBeeper::noDeviceText()});
        EXPECT_FALSE(script.notices.isForemost(0));
        EXPECT_TRUE(script.texts(Dialogs::Kind::Error).isEmpty());
    }
}

// The alarm popups and notices speak for the main window: the window names
// itself their owner when it is made, and each popup is a dialog of it, which
// the window manager keeps above it. Once the window has gone they are
// windows of their own.
TEST_F(StartupTest, TheMainWindowOwnsTheAlarmPopupsAndNotices)
{
    WorkFolder folder;
    WidgetDialogs boxes;
    const auto shownBox = [](const QString &text) -> QMessageBox * {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(window);
            if (box && box->isVisible() && box->text() == text)
                return box;
        }
        return nullptr;
    };
    {
        TFmenu menu;
        EXPECT_EQ(popupOwner(), &menu);
        boxes.alarm(QStringLiteral("DISP1: E01: SENSOR - ON"));
        boxes.foremostNotice(TFmenu::eventsStoredText());
        for (const QString &text : {QStringLiteral("DISP1: E01: SENSOR - ON"), TFmenu::eventsStoredText()}) {
            SCOPED_TRACE(text.toStdString());
            QMessageBox *box = shownBox(text);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->parentWidget(), &menu);
            EXPECT_TRUE(box->isWindow());
            box->close();
        }
    }
    EXPECT_EQ(popupOwner(), nullptr);
}
