#include "damagedfile.h"
#include "diskreads.h"
#include "sqlite/vfs/otherjournal.h"
#include "sqlite/vfs/vfs_fixture.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/settings/configtable.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/ownwriterhold.h"
#include "storage/sqlite/transaction.h"
#include "storage/sqlite/vfs/guardedvfs.h"
#include "storage/sqlite/vfs/journalvfs.h"
#include "storage/sqlite/vfs/timedvfs.h"
#include "storage_fixture.h"
#include "tellingwriter.h"
#include "unwritable.h"
#include "wait.h"

#include "logcapture.h"
#include "pipewatchdog.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QSqlQuery>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>

#include <sqlite3.h>
#include <sys/stat.h>

using namespace zelto;
using zelto::test::StorageFixture;
using zelto::test::TellingWriter;
using zelto::test::Unwritable;
using zelto::test::WorkFolder;

namespace {

struct DeclaredColumn {
    QString name;
    QString type;
};

// Vek_Equi as the system knows it: 13 leading columns, then five columns for
// each of the 20 inputs (ENTn_* at 14 + 5(n-1)), then three for each of the
// 20 outputs (SAIn_* at 114 + 3(n-1)).
QList<DeclaredColumn> expectedDeviceColumns()
{
    QList<DeclaredColumn> columns{
        {"Numero", "VarChar(2)"},   {"Local", "Varchar(50)"},       {"NumSerie", "Varchar(20)"},
        {"Modelo", "VarChar(30)"},  {"Modelo_desc", "Varchar(50)"}, {"NumExp_Ent8", "integer"},
        {"NumExp_Sai4", "integer"}, {"NumEnt", "Integer"},          {"NumSai", "Integer"},
        {"IP", "varchar(100)"},     {"Porta", "varchar(10)"},       {"Conectar_aut", "Boolean"},
        {"Ordem", "varchar(2)"},
    };
    QList<DeclaredColumn> inputs(100), outputs(60);
    const QStringList inputFields{"DESC", "NANF", "SOM", "PU", "PU_SILENCIAR"};
    const QStringList inputTypes{"varchar(50)", "Boolean", "Boolean", "Boolean", "Boolean"};
    const QStringList outputFields{"DESC", "PULSO", "TEMPO"};
    const QStringList outputTypes{"varchar(50)", "Boolean", "Float"};
    for (int n = 1; n <= 20; ++n) {
        for (int k = 0; k < 5; ++k)
            inputs[5 * (n - 1) + k] = {QStringLiteral("ENT%1_%2").arg(n).arg(inputFields[k]), inputTypes[k]};
        for (int k = 0; k < 3; ++k)
            outputs[3 * (n - 1) + k] = {QStringLiteral("SAI%1_%2").arg(n).arg(outputFields[k]), outputTypes[k]};
    }
    return columns + inputs + outputs;
}

const QList<DeclaredColumn> kEventColumns{
    {"Numero", "VarChar(2)"},  {"Sequencial", "Integer"},  {"NumSerie", "Varchar(20)"},
    {"Evento", "VarChar(20)"}, {"Status", "Varchar(30)"},  {"Data", "Date"},
    {"Hora", "Time"},          {"IP", "varchar(100)"},     {"Porta", "varchar(20)"},
    {"Obs", "varchar(100)"},   {"Apelido", "varchar(50)"},
};

} // namespace

class SchemaTest : public StorageFixture
{
protected:
    QList<DeclaredColumn> tableInfo(const QString &table)
    {
        QList<DeclaredColumn> columns;
        QSqlQuery q = run(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table));
        while (q.next())
            columns.append({q.value("name").toString(), q.value("type").toString()});
        return columns;
    }

    void expectColumns(const QString &table, const QList<DeclaredColumn> &expected)
    {
        const QList<DeclaredColumn> actual = tableInfo(table);
        ASSERT_EQ(actual.size(), expected.size()) << table.toStdString();
        for (qsizetype i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(actual[i].name, expected[i].name) << table.toStdString() << " column " << i + 1;
            // SQLite spells some declared types its own way ("INTEGER").
            EXPECT_EQ(actual[i].type.toLower(), expected[i].type.toLower())
                << table.toStdString() << " column " << i + 1;
        }
    }
};

TEST_F(SchemaTest, DeviceTableHasThe173ColumnsInOrder)
{
    const QList<DeclaredColumn> expected = expectedDeviceColumns();
    ASSERT_EQ(expected.size(), 173);
    expectColumns("Vek_Equi", expected);

    QStringList names;
    for (const DeclaredColumn &c : expected)
        names << c.name;
    EXPECT_EQ(DeviceTable::columnNames(), names);
}

TEST_F(SchemaTest, EveryEventTableHasTheElevenColumnsAndItsKey)
{
    for (int k = 1; k <= 20; ++k) {
        const QString table = EventLog::tableName(k);
        EXPECT_EQ(table, QStringLiteral("Vek_EquiMov%1").arg(k));
        expectColumns(table, kEventColumns);
        QSqlQuery q = run(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table));
        QStringList key;
        while (q.next())
            if (q.value("pk").toInt() > 0)
                key << q.value("name").toString();
        EXPECT_EQ(key, (QStringList{"Numero", "Sequencial"})) << table.toStdString();
    }
    expectColumns("VEK_CFG", {{"Dt_Inicio", "Char(8)"}});
}

TEST(DatabaseOpen, MissingFileIsReportedAndNeverCreated)
{
    WorkFolder folder(WorkFolder::Options{false, false, false, true});
    Database db;
    try {
        db.open(Database::defaultPath());
        FAIL() << "opened a missing database";
    } catch (const StorageError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Arquivo de Equipamentos não encontrado, favor verificar!"));
        EXPECT_STREQ(error.what(), "Arquivo de Equipamentos não encontrado, favor verificar!");
    }
    EXPECT_FALSE(db.isOpen());
    EXPECT_FALSE(QFileInfo::exists(Database::defaultPath()));
}

TEST(DatabaseOpen, OpensTheWorkingFoldersDatabase)
{
    WorkFolder folder;
    Database db;
    EXPECT_EQ(Database::defaultPath(), QStringLiteral("Dados/VEK_equi.db"));
    db.open(Database::defaultPath());
    EXPECT_TRUE(db.isOpen());
    EXPECT_TRUE(db.connection().isOpen());
    db.close();
    EXPECT_FALSE(db.isOpen());
    db.open(Database::defaultPath()); // opening again after a close works
    EXPECT_TRUE(db.isOpen());
}

TEST(DatabaseOpen, AMissingTableIsNamed)
{
    for (const QString table : {"Vek_Equi", "Vek_EquiMov1", "Vek_EquiMov13", "Vek_EquiMov20", "VEK_CFG"}) {
        WorkFolder folder;
        {
            Database setup;
            setup.open(Database::defaultPath());
            QSqlQuery(setup.connection()).exec(QStringLiteral("DROP TABLE \"%1\"").arg(table));
        }
        Database db;
        try {
            db.open(Database::defaultPath());
            ADD_FAILURE() << "opened without " << table.toStdString();
        } catch (const StorageError &error) {
            EXPECT_TRUE(error.message().contains(QStringLiteral("Tabela %1 não encontrada").arg(table)))
                << error.what();
        }
        EXPECT_FALSE(db.isOpen());
    }
}

TEST(DatabaseOpen, AFileThatIsNoDatabaseIsRefused)
{
    WorkFolder folder(WorkFolder::Options{false, false, false, true});
    QFile file(Database::defaultPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    Database db;
    EXPECT_THROW(db.open(Database::defaultPath()), StorageError);
    EXPECT_FALSE(db.isOpen());
}

// A damaged file is found before anything is written to it further: the
// start's opening checks it, and so does any opening that rolls back a
// journal left by a write cut short (a power cut, a program that died). It
// is refused as damaged, in the one sentence of that cause, and so it stays
// for every later opening of the program. A connection
// opened anew while the program runs on a file that was intact at the start
// does not check it again: a fault met there is the failure of the
// statement that meets it.
TEST(DatabaseOpen, ADamagedFileIsFoundAtTheStartAndAfterARollBack)
{
    struct Case {
        const char *name;
        DatabaseOptions::Check check;
        bool interrupted;
        bool damaged;
        bool refused;
    };
    const Case cases[] = {
        {"damaged, at the start", DatabaseOptions::Check::Installation, false, true, true},
        {"damaged, a write cut short before the start", DatabaseOptions::Check::Installation, true, true, true},
        {"damaged, opened anew after a write cut short", DatabaseOptions::Check::Database, true, true, true},
        {"damaged, opened anew", DatabaseOptions::Check::Database, false, true, false},
        {"intact, opened anew after a write cut short", DatabaseOptions::Check::Database, true, false, false},
        {"intact, at the start", DatabaseOptions::Check::Installation, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        // (The damage first: reading the file rolls its journal back.)
        if (c.damaged) {
            ASSERT_TRUE(zelto::test::damageFirstPage(Database::defaultPath(), QStringLiteral("Vek_EquiMov5")));
        }
        if (c.interrupted) {
            ASSERT_TRUE(zelto::test::leaveInterruptedWrite(Database::defaultPath()));
        }
        DatabaseOptions options;
        options.check = c.check;
        Database db;
        zelto::test::LogCapture log;
        try {
            db.open(Database::defaultPath(), options);
            EXPECT_FALSE(c.refused) << "opened";
        } catch (const StorageError &error) {
            EXPECT_TRUE(c.refused) << error.what();
            EXPECT_EQ(error.code(), sqlite::Corrupt) << error.what();
            EXPECT_EQ(databaseErrorText(error),
                      QStringLiteral("O arquivo do banco de dados está danificado; substitua-o por uma cópia de "
                                     "segurança."));
            EXPECT_FALSE(db.isOpen());
        }
        if (c.interrupted) {
            EXPECT_FALSE(QFile::exists(Database::defaultPath() + QStringLiteral("-journal"))) << "rolled back";
        }
        // Every later opening (the writer's next attempt finds no journal
        // any more) refuses the file found damaged, in the same sentence.
        for (const DatabaseOptions::Check later : {DatabaseOptions::Check::Database, c.check}) {
            DatabaseOptions again;
            again.check = later;
            try {
                db.open(Database::defaultPath(), again);
                EXPECT_FALSE(c.refused) << "opened again";
            } catch (const StorageError &error) {
                EXPECT_TRUE(c.refused) << error.what();
                EXPECT_EQ(error.code(), sqlite::Corrupt) << error.what();
                EXPECT_EQ(error.message(),
                          QStringLiteral("Arquivo de banco de dados danificado: ") + Database::defaultPath());
                EXPECT_FALSE(db.isOpen());
            }
        }
    }
}

namespace {

// Another program's own abs(), registered on its connection only: it never
// overflows, where SQLite's own does (on the smallest integer).
void abs64(sqlite3_context *context, int, sqlite3_value **values)
{
    sqlite3_result_value(context, values[0]);
}

// Interrupts the connection (`handle`) as it prepares a quick check: no
// stop of the program's asks for it.
int interruptTheQuickCheck(void *handle, int action, const char *pragma, const char *, const char *, const char *)
{
    if (action == SQLITE_PRAGMA && pragma && qstricmp(pragma, "quick_check") == 0)
        sqlite3_interrupt(static_cast<sqlite3 *>(handle));
    return SQLITE_OK;
}

// A connection of another program to `file` (closed with the pointer),
// with that program's own abs(), that runs `sql` on it first.
std::shared_ptr<sqlite3> anotherProgram(const QString &file, const char *sql)
{
    sqlite3 *other = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_create_function_v2(other, "abs", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &abs64, nullptr,
                                         nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    return std::shared_ptr<sqlite3>(other, [](sqlite3 *handle) { sqlite3_close(handle); });
}

} // namespace

// The check for damage fails for a cause that is no damage: another
// program's lock, the quick check failing as a statement (a generated column
// another program computed by a function of its own, which SQLite's of the
// same name fails to compute), an interrupt that no stop of the program
// asked for. None says anything of the file's soundness: the file is never
// told damaged (nor refused by a later opening), and the log says why the
// check could not be completed, in SQLite's words. Nor is the file's own
// part left unjudged: the quick check that fails as it runs is replaced by
// the check table by table, which passes; a check that cannot go on is
// thrown with the connection kept open, for the start to make it again.
TEST(DatabaseOpen, ACheckThatFailsForAnotherCauseThanDamageNeverFindsTheFileDamaged)
{
    struct Case {
        const char *name;
        // Run once the file is open for its check, on the check's
        // connection; what it returns is kept until the check has ended.
        std::function<std::shared_ptr<void>(sqlite3 *)> meanwhile;
        const char *sqliteWords;
        bool judged; // the check found the file sound all the same
    };
    const Case cases[] = {
        {"another program's lock", [](sqlite3 *) { return anotherProgram(Database::defaultPath(), "BEGIN EXCLUSIVE"); },
         "database is locked", false},
        {"the quick check fails as a statement",
         [](sqlite3 *) {
             return anotherProgram(Database::defaultPath(),
                                   "CREATE TABLE medidas (a INTEGER, b INTEGER AS (abs(a)));"
                                   "INSERT INTO medidas (a) VALUES (1), (-9223372036854775807 - 1);");
         },
         "integer overflow", true},
        {"an interrupt no stop asked for",
         [](sqlite3 *check) {
             sqlite3_set_authorizer(check, &interruptTheQuickCheck, check);
             return std::shared_ptr<void>(check,
                                          [](sqlite3 *handle) { sqlite3_set_authorizer(handle, nullptr, nullptr); });
         },
         "interrupted", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        DatabaseOptions options;
        options.check = DatabaseOptions::Check::InstallationCheckedApart;
        options.busyTimeoutMs = 200;
        Database db;
        db.open(Database::defaultPath(), options);
        std::shared_ptr<void> kept = c.meanwhile(zelto::sql::sqliteHandle(db.connection()));
        zelto::test::LogCapture log;
        QString unfinished;
        try {
            db.checkForDamage(nullptr);
        } catch (const StorageError &error) {
            unfinished = error.message() + QLatin1Char(' ') + error.detail();
        }
        kept.reset();
        EXPECT_TRUE(db.isOpen());
        if (c.judged) {
            EXPECT_TRUE(unfinished.isEmpty()) << unfinished.toStdString();
            const QString line = log.containing(QStringLiteral("A verificação do arquivo inteiro pelo SQLite não pôde "
                                                               "ser concluída"))
                                     .value(0);
            EXPECT_TRUE(line.contains(QLatin1String(c.sqliteWords))) << log.lines().join('\n').toStdString();
            EXPECT_TRUE(line.endsWith(QStringLiteral("; o arquivo é verificado tabela a tabela.")))
                << line.toStdString();
        } else {
            EXPECT_TRUE(unfinished.contains(QLatin1String(c.sqliteWords))) << unfinished.toStdString();
        }
        EXPECT_TRUE(log.notLogged(QStringLiteral("danificado")));
        db.close();
        DatabaseOptions again;
        again.check = DatabaseOptions::Check::Database;
        EXPECT_NO_THROW(db.open(Database::defaultPath(), again)) << "refused as found damaged";
    }
}

// A table whose primary key's index misses rows, or two tables whose
// indexes another program swapped (each as many entries as its table's
// rows), pass SQLite's quick check, which never compares a table with its
// indexes; the start finds either as it finds any other damage, and a file
// left alone passes.
TEST(DatabaseOpen, AnIndexUnlikeItsTableIsFoundAtTheStart)
{
    struct Case {
        const char *name;
        std::function<bool()> spoil; // null: left alone
    };
    const Case cases[] = {
        {"intact", nullptr},
        {"the index misses rows",
         [] { return zelto::test::loseIndexRows(Database::defaultPath(), QStringLiteral("Vek_EquiMov7"), 40); }},
        {"two tables' indexes swapped",
         [] {
             return zelto::test::swapKeyIndexes(Database::defaultPath(), QStringLiteral("Vek_EquiMov3"),
                                                QStringLiteral("Vek_EquiMov4"), 300);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool damaged = bool(c.spoil);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        if (damaged) {
            ASSERT_TRUE(c.spoil());
        }
        {
            QSqlDatabase plain = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("quick-check"));
            plain.setDatabaseName(Database::defaultPath());
            ASSERT_TRUE(plain.open());
            QSqlQuery q(plain);
            ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA quick_check")) && q.next());
            EXPECT_EQ(q.value(0).toString(), QStringLiteral("ok")) << "what the quick check finds";
            q = QSqlQuery();
            plain.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("quick-check"));
        Database db;
        try {
            db.open(Database::defaultPath());
            EXPECT_FALSE(damaged) << "opened";
        } catch (const StorageError &error) {
            EXPECT_TRUE(damaged) << error.what();
            EXPECT_EQ(error.code(), sqlite::Corrupt) << error.what();
            EXPECT_EQ(databaseErrorText(error),
                      QStringLiteral("O arquivo do banco de dados está danificado; substitua-o por uma cópia de "
                                     "segurança."));
            EXPECT_FALSE(db.isOpen());
        }
    }
}

// A database the system refuses to write (a read-only mount, an immutable
// file, a file or folder without write permission) is one cause with one
// sentence, however SQLite learns of it: when it opens the file, on a write
// to a file already open (the system answers "operation not permitted",
// which SQLite reports as a disk I/O error), or when the journal beside the
// file cannot be made. A write cut short that way leaves its journal behind;
// then even opening the database fails until it can be written, and that is
// the same cause, not an invalid file. Once writable, the database is as it
// was before the refused write.
TEST(DatabaseUnwritable, IsNamedReadOnlyHoweverSQLiteLearnsIt)
{
    const QString readOnly = QStringLiteral("O banco de dados não pode ser alterado: o arquivo ou a pasta Dados é "
                                            "somente leitura. Verifique as permissões.");
    struct Case {
        const char *name;
        const char *path; // made unwritable
        bool whileOpen;   // after the connection was opened
    };
    const Case cases[] = {
        {"file, before opening", "Dados/VEK_equi.db", false},
        {"file, while open", "Dados/VEK_equi.db", true},
        {"folder, before opening", "Dados", false},
        {"folder, while open", "Dados", true},
    };
    int tried = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        Database db;
        {
            db.open(Database::defaultPath());
            ConfigTable(db).setDtInicio(QStringLiteral("antes"));
            db.close();
        }
        // The journal a commit leaves beside the file lets later commits go
        // on in a folder that became read-only; the folder's cases begin
        // without one, as another program's commit in DELETE mode leaves it.
        QFile::remove(Database::defaultPath() + QStringLiteral("-journal"));
        std::optional<Unwritable> unwritable;
        if (c.whileOpen)
            db.open(Database::defaultPath());
        unwritable.emplace(folder.file(QString::fromLatin1(c.path)));
        // Permissions do not hold a file already open for writing; only the
        // immutable flag does.
        if (!unwritable->refused() || (c.whileOpen && !unwritable->immutable()))
            continue;
        ++tried;
        if (!c.whileOpen)
            db.open(Database::defaultPath());

        zelto::test::LogCapture log;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            try {
                if (!db.isOpen())
                    db.open(Database::defaultPath());
                ConfigTable(db).setDtInicio(QStringLiteral("depois"));
                ADD_FAILURE() << "written";
            } catch (const StorageError &error) {
                EXPECT_EQ(error.code() & 0xff, 8) << error.what();
                EXPECT_EQ(databaseErrorText(error), readOnly) << error.what();
                EXPECT_EQ(databaseFailureCause(error), QStringLiteral("o arquivo ou a pasta Dados é somente leitura"));
            }
            // The event writer opens its connection afresh after a failure.
            db.close();
        }

        unwritable->restore();
        db.open(Database::defaultPath());
        EXPECT_EQ(ConfigTable(db).dtInicio(), QStringLiteral("antes"));
        ConfigTable(db).setDtInicio(QStringLiteral("depois"));
        EXPECT_EQ(ConfigTable(db).dtInicio(), QStringLiteral("depois"));
    }
    if (tried == 0)
        GTEST_SKIP() << "the system lets this user write anything here";
}

// A folder that has gone while the database was open (removed, or its disk
// unmounted) refuses no permission: the file cannot be opened where it was.
// The operator is told that, never "somente leitura … Verifique as
// permissões", which nothing could mend; and so is he when a connection is
// opened anew (the event writer's after a failure, the viewer's), where
// SQLite says only that the file cannot be opened and the gone folder must
// be found. The file is never created again.
TEST(DatabaseFolderGone, IsNamedAFileThatCannotBeOpened)
{
    const QString cannotOpen = QStringLiteral(
        "O arquivo do banco de dados não pode ser aberto; verifique o arquivo e a pasta Dados.");
    struct Case {
        const char *name;
        std::function<bool(const QString &folder)> remove;
    };
    const Case cases[] = {
        {"moved away", [](const QString &dados) { return QDir().rename(dados, dados + QStringLiteral(".fora")); }},
        {"removed", [](const QString &dados) { return QDir(dados).removeRecursively(); }},
        {"file moved away, folder kept",
         [](const QString &dados) {
             return QDir(dados).rename(QStringLiteral("VEK_equi.db"), QStringLiteral("VEK_equi.db.fora"));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        Database db;
        db.open(Database::defaultPath());
        ConfigTable(db).setDtInicio(QStringLiteral("antes"));
        ASSERT_TRUE(c.remove(folder.file(QStringLiteral("Dados"))));

        zelto::test::LogCapture log;
        try {
            ConfigTable(db).setDtInicio(QStringLiteral("depois"));
            ADD_FAILURE() << "written";
        } catch (const StorageError &error) {
            EXPECT_EQ(databaseErrorText(error), cannotOpen) << error.what();
            EXPECT_EQ(databaseFailureCause(error), QStringLiteral("o arquivo do banco de dados não pode ser aberto"));
            EXPECT_FALSE(QString::fromUtf8(error.what()).contains(QStringLiteral("não aceita gravação")))
                << error.what();
        }
        db.close();

        DatabaseOptions anew;
        anew.check = DatabaseOptions::Check::Database;
        try {
            db.open(Database::defaultPath(), anew);
            ADD_FAILURE() << "opened anew";
        } catch (const StorageError &error) {
            EXPECT_EQ(error.code(), 14) << error.what();
            EXPECT_EQ(databaseErrorText(error), cannotOpen) << error.what();
            EXPECT_EQ(databaseFailureCause(error), QStringLiteral("o arquivo do banco de dados não pode ser aberto"));
        }
        EXPECT_FALSE(db.isOpen());
        EXPECT_FALSE(QFileInfo::exists(Database::defaultPath()));
    }
}

// What stands at a name beside the file is told with "por" joined to its
// article, as Portuguese says it.
TEST(CompanionTaken, WhatStandsThereIsToldWithItsArticle)
{
    const struct {
        const char *thing;
        const char *told;
    } cases[] = {
        {"o próprio arquivo do banco de dados, com outro nome (um link)",
         "está ocupado pelo próprio arquivo do banco de dados, com outro nome (um link); nada"},
        {"um pipe nomeado de outro programa", "está ocupado por um pipe nomeado de outro programa; nada"},
        {"uma pasta de outro programa", "está ocupado por uma pasta de outro programa; nada"},
    };
    for (const auto &c : cases)
        for (const QString &suffix : {QStringLiteral("-journal"), QStringLiteral("-wal")}) {
            const QString text = sql::companionTakenText(QStringLiteral("Dados/VEK_equi.db"), suffix,
                                                         QString::fromUtf8(c.thing));
            EXPECT_TRUE(text.contains(QString::fromUtf8(c.told))) << text.toStdString();
        }
}

// Whatever stands at the journal's name but is not a regular file (a named
// pipe, a folder, a device) is refused without waiting, whenever it turns up:
// before the opening, or while the connection is open, where each statement
// looks for a journal to roll back (SQLite opens one it finds read-only, and
// an ordinary open of a pipe waits for its writer forever) and each write
// makes one. The database is one that cannot be opened; once the thing is
// gone, the connection works again.
TEST(DatabaseOpen, AJournalThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    const QString journal = Database::defaultPath() + QStringLiteral("-journal");
    const QByteArray name = QFile::encodeName(journal);
    struct Made {
        const char *name;
        std::function<bool()> make;
        const char *words;
    };
    const Made things[] = {
        {"a named pipe", [&] { return ::mkfifo(name.constData(), 0644) == 0; }, "um pipe nomeado de outro programa"},
        {"a folder", [&] { return QDir().mkdir(journal); }, "uma pasta de outro programa"},
        {"a device", [&] { return ::symlink("/dev/zero", name.constData()) == 0; },
         "um link simbólico de outro programa"},
    };
    const char *const statements[] = {"the opening", "a read", "a write"};
    for (const Made &thing : things) {
        for (const char *statement : statements) {
            SCOPED_TRACE(std::string(thing.name) + ", " + statement);
            WorkFolder folder(WorkFolder::Options{true, false, false, true});
            const bool opening = std::strcmp(statement, "the opening") == 0;
            Database db;
            DatabaseOptions options;
            options.check = DatabaseOptions::Check::Database;
            if (!opening)
                db.open(Database::defaultPath(), options);
            ASSERT_TRUE(thing.make());
            std::optional<StorageError> refusal;
            EXPECT_FALSE(zelto::test::hadToUnblock(journal, [&] {
                try {
                    if (opening) {
                        db.open(Database::defaultPath(), options);
                    } else if (std::strcmp(statement, "a read") == 0) {
                        (void)EventLog(db).count(1);
                    } else {
                        Transaction t(db);
                        QSqlQuery(db.connection())
                            .exec(QStringLiteral("INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('01', 1)"));
                        t.commit();
                    }
                } catch (const StorageError &error) {
                    refusal = error;
                }
            }));
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(sqlite::primary(refusal->code()), sqlite::CantOpen) << refusal->what();
            // The sentence names the name and what stands there.
            EXPECT_EQ(databaseErrorText(*refusal),
                      sql::companionTakenText(Database::defaultPath(), QStringLiteral("-journal"),
                                              QString::fromUtf8(thing.words)));
            EXPECT_EQ(db.isOpen(), !opening);

            ASSERT_TRUE(QFileInfo(journal).isDir() ? QDir().rmdir(journal) : QFile::remove(journal));
            if (opening)
                db.open(Database::defaultPath(), options);
            EXPECT_EQ(EventLog(db).count(1), 0);
        }
    }
}

// A connection opened anew while the program runs (the event writer's, the
// viewer's) asks only for a database: a table another program dropped is the
// failure of that table's own statements, named; the other tables work. A
// file that is no database is still refused. The start's opening asks for
// every table.
TEST(DatabaseOpenedAnew, AMissingTableFailsOnlyItsOwnStatements)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    {
        Database setup;
        setup.open(Database::defaultPath());
        ASSERT_TRUE(QSqlQuery(setup.connection()).exec(QStringLiteral("DROP TABLE Vek_EquiMov1")));
    }
    DatabaseOptions anew;
    anew.check = DatabaseOptions::Check::Database;
    Database db;
    EXPECT_THROW(db.open(Database::defaultPath()), StorageError);
    ASSERT_NO_THROW(db.open(Database::defaultPath(), anew));

    EventLog log(db);
    log.GravaMov(2, "Entrada", "E01 - ON", "10.0.0.2", 5002, "00002", "PORTARIA");
    EXPECT_EQ(log.count(2), 1);
    const QString missing = QStringLiteral("Tabela Vek_EquiMov1 não encontrada no banco de dados ")
                            + Database::defaultPath();
    for (const auto &[name, statement] : std::initializer_list<std::pair<const char *, std::function<void()>>>{
             {"read", [&] { (void)log.rows(1); }},
             {"clear", [&] { log.clear(1); }},
         }) {
        SCOPED_TRACE(name);
        zelto::test::LogCapture warnings;
        try {
            statement();
            ADD_FAILURE() << "done without its table";
        } catch (const StorageError &error) {
            EXPECT_EQ(databaseErrorText(error), missing) << error.what();
            EXPECT_EQ(databaseFailureCause(error),
                      QStringLiteral("tabela Vek_EquiMov1 não encontrada no banco de dados ")
                          + Database::defaultPath());
            EXPECT_EQ(warnings.countWarnings(QStringLiteral("no such table")), 1)
                << "the driver's text goes to the log";
        }
    }
    db.close();

    QFile file(Database::defaultPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(4096, 'x'));
    file.close();
    try {
        db.open(Database::defaultPath(), anew);
        ADD_FAILURE() << "opened a file that is no database";
    } catch (const StorageError &error) {
        EXPECT_EQ(databaseErrorText(error),
                  QStringLiteral("Arquivo de banco de dados inválido: ") + Database::defaultPath());
    }
    EXPECT_FALSE(db.isOpen());
}

// The event writer, finding the database unwritable while it runs, opens its
// connection afresh after each failure: SQLite then learns the same cause
// another way. The operator is told it once, as the window names it.
TEST(DatabaseUnwritable, TheEventWriterTellsTheCauseOnce)
{
    int tried = 0;
    for (const char *path : {"Dados/VEK_equi.db", "Dados"}) {
        SCOPED_TRACE(path);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        Database db;
        db.open(Database::defaultPath());
        TellingWriter writer(db);
        EventLog &log = writer.log;
        const QStringList &told = writer.told;
        const auto stored = [&] { return log.rows(3).size(); };
        ASSERT_TRUE(writer.firstRowStored());

        // (No journal kept beside the file: see DatabaseUnwritable.IsNamedReadOnlyHoweverSQLiteLearnsIt.)
        QFile::remove(Database::defaultPath() + QStringLiteral("-journal"));
        Unwritable unwritable(folder.file(QString::fromLatin1(path)));
        // Permissions do not hold a file already open for writing; only the
        // immutable flag does.
        const bool file = QFileInfo(folder.file(QString::fromLatin1(path))).isFile();
        if (!unwritable.refused() || (file && !unwritable.immutable()))
            continue;
        ++tried;
        writer.logNextRow();
        ASSERT_TRUE(
            zelto::test::waitUntil([&] { return log.failedAttempts() >= 4; }, zelto::test::timeout::Background));
        QCoreApplication::processEvents();
        EXPECT_EQ(told,
                  QStringList{QStringLiteral("Eventos do dispositivo 03 aguardam gravação (arquivo somente "
                                             "leitura). ")
                              + eventsWaitingSentences(QStringLiteral("o arquivo ou a pasta Dados é somente leitura"))
                                    .join(QLatin1Char(' '))});

        unwritable.restore();
        ASSERT_TRUE(zelto::test::waitUntil([&] { return told.size() == 2; }, zelto::test::timeout::Background));
        EXPECT_EQ(told.last(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados."));
        EXPECT_EQ(stored(), 2);
        EXPECT_EQ(log.stopBackgroundWriter().rows, 0);
    }
    if (tried == 0)
        GTEST_SKIP() << "the system lets this user write anything here";
}

// A named pipe made at the journal's name while the event writer runs never
// holds the writer: each attempt finds the database one that cannot be
// opened, told once, and the rows wait; once the pipe is gone they are
// stored, and the writer stops when asked.
TEST(DatabaseOpen, TheEventWriterIsNeverHeldByAPipeAtTheJournalsName)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    const QString journal = Database::defaultPath() + QStringLiteral("-journal");
    Database db;
    db.open(Database::defaultPath());
    TellingWriter writer(db);
    EventLog &log = writer.log;
    const QStringList &told = writer.told;
    ASSERT_TRUE(writer.firstRowStored());

    QFile::remove(journal); // the emptied journal kept beside the file, as another program may
    ASSERT_EQ(::mkfifo(QFile::encodeName(journal).constData(), 0644), 0);
    EXPECT_FALSE(zelto::test::hadToUnblock(journal, [&] {
        writer.logNextRow();
        EXPECT_TRUE(
            zelto::test::waitUntil([&] { return log.failedAttempts() >= 4; }, zelto::test::timeout::Background));
    }));
    QCoreApplication::processEvents();
    EXPECT_EQ(told,
              QStringList{QStringLiteral("Eventos do dispositivo 03 aguardam gravação (arquivo inacessível). ")
                          + eventsWaitingSentences(
                                QStringLiteral("o banco de dados não pode ser usado: o nome Dados/VEK_equi.db-journal, "
                                               "do diário que o SQLite mantém ao lado do arquivo, está ocupado por um "
                                               "pipe nomeado de outro programa; nada foi alterado no arquivo"))
                                .join(QLatin1Char(' '))});

    ASSERT_TRUE(QFile::remove(journal));
    ASSERT_TRUE(zelto::test::waitUntil([&] { return told.size() == 2; }, zelto::test::timeout::Background));
    EXPECT_EQ(told.last(), QStringLiteral("Os eventos pendentes foram gravados no banco de dados."));
    EXPECT_EQ(log.rows(3).size(), 2);
    EXPECT_EQ(log.stopBackgroundWriter().rows, 0);
}

// Rows committed into a file that another program cut or replaced while the
// transaction was open are not in the file at the database's name: the
// commit fails as the whole file's, and a file cut so is found damaged,
// refused by every later opening. A commit into the file left alone, however
// many pages it adds or frees, is kept.
TEST(DatabaseCommit, RowsCommittedIntoAFileCutOrReplacedMeanwhileAreNeverCountedStored)
{
    enum class Meanwhile { Nothing, Cut, Replaced };
    struct Case {
        const char *name;
        int rows;
        Meanwhile meanwhile;
        int code; // 0: committed
        const char *told;
    };
    const char *const damaged = "O arquivo do banco de dados está danificado; substitua-o por uma cópia de segurança.";
    const Case cases[] = {
        {"left alone, a row", 1, Meanwhile::Nothing, 0, nullptr},
        {"left alone, rows on new pages and freed ones", 3000, Meanwhile::Nothing, 0, nullptr},
        {"cut to nothing, a row", 1, Meanwhile::Cut, sqlite::FileDamaged, damaged},
        {"cut to nothing, rows on new pages", 3000, Meanwhile::Cut, sqlite::FileDamaged, damaged},
        {"replaced by a copy", 1, Meanwhile::Replaced, sqlite::CantOpen,
         "O arquivo do banco de dados não pode ser aberto; verifique o arquivo e a pasta Dados."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        const QString file = Database::defaultPath();
        const QString copy = file + QStringLiteral(".copy");
        ASSERT_TRUE(QFile::copy(file, copy));
        DatabaseOptions options;
        options.check = DatabaseOptions::Check::Database;
        Database db;
        db.open(file, options);
        const auto insert = [&](int first, int rows) {
            QSqlQuery q(db.connection());
            ASSERT_TRUE(
                q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT %1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                      "%2) INSERT INTO Vek_EquiMov1 (Numero, Sequencial, Obs) "
                                      "SELECT '01', i, hex(randomblob(40)) FROM n")
                           .arg(first)
                           .arg(first + rows - 1)))
                << q.lastError().text().toStdString();
        };
        {
            // Pages freed by an earlier commit, for this one to take.
            Transaction earlier(db);
            insert(1, 2 * c.rows);
            ASSERT_TRUE(
                QSqlQuery(db.connection()).exec(QStringLiteral("DELETE FROM Vek_EquiMov1 WHERE Sequencial % 2 = 0")));
            earlier.commit();
        }
        std::optional<StorageError> failure;
        try {
            Transaction t(db);
            insert(100000, c.rows);
            if (c.meanwhile == Meanwhile::Cut) {
                ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), 0), 0);
            } else if (c.meanwhile == Meanwhile::Replaced) {
                ASSERT_EQ(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()), 0);
            }
            t.commit();
        } catch (const StorageError &error) {
            failure = error;
        }
        if (c.code == 0) {
            EXPECT_FALSE(failure.has_value()) << failure->what();
            EXPECT_EQ(EventLog(db).count(1), 2 * c.rows);
            continue;
        }
        ASSERT_TRUE(failure.has_value()) << "counted stored";
        EXPECT_EQ(failure->code(), c.code) << failure->what();
        EXPECT_EQ(databaseErrorText(*failure), QString::fromUtf8(c.told));
        db.close();
        if (c.meanwhile == Meanwhile::Cut) {
            EXPECT_THROW(db.open(file, options), StorageError) << "found damaged";
        } else {
            db.open(file, options);
            EXPECT_EQ(EventLog(db).count(1), 0) << "the copy, as it was";
        }
    }
}

// The event writer whose commit went into a file another program cut while
// the transaction was open counts none of its rows stored: the band tells a
// damaged file (the whole file's fault), the writer's next attempts find it
// refused, and the rows are given up at the stop.
TEST(DatabaseCommit, TheEventWriterCountsNothingStoredIntoAFileCutMeanwhile)
{
    using namespace std::chrono_literals;
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    const QByteArray file = QFile::encodeName(Database::defaultPath());
    Database db;
    db.open(Database::defaultPath());
    QObject context;
    QStringList told;
    EventLog log(db);
    log.setStoreListener(&context, [&](const StoreState &state) {
        if (const QString text = storeWords(state).text(); told.isEmpty() || told.last() != text)
            told << text;
    });
    std::atomic<bool> cut{false};
    EventWriterSettings settings;
    settings.firstPause = 10ms;
    settings.longestPause = 20ms;
    settings.stopWait = 100ms;
    settings.beforeCommit = [&](int) {
        if (cut.exchange(false)) {
            ASSERT_EQ(::truncate(file.constData(), 0), 0);
        }
    };
    log.startBackgroundWriter(settings);
    log.GravaMov(3, "Entrada", "antes", "10.0.0.1", 5000, "00001", "Portaria");
    ASSERT_TRUE(zelto::test::waitUntil([&] { return log.pendingRows() == 0; }, zelto::test::timeout::Background));
    const int failedBefore = log.failedAttempts();

    cut = true;
    log.GravaMov(3, "Entrada", "depois", "10.0.0.1", 5000, "00001", "Portaria");
    ASSERT_TRUE(zelto::test::waitUntil([&] { return log.failedAttempts() >= failedBefore + 3; },
                                       zelto::test::timeout::Background));
    QCoreApplication::processEvents();
    EXPECT_EQ(told.last(), QStringLiteral("Eventos do dispositivo 03 aguardam gravação (arquivo danificado). ")
                               + eventsWaitingSentences(QStringLiteral("o arquivo do banco de dados está danificado"))
                                     .join(QLatin1Char(' ')));
    EXPECT_EQ(log.pendingRows(), 1) << "counted stored";
    EXPECT_EQ(log.stopBackgroundWriter().rows, 1);
}

TEST_F(StorageFixture, TransactionRollsBackUnlessCommitted)
{
    {
        Transaction t(db);
        run("INSERT INTO VEK_CFG (Dt_Inicio) VALUES ('A')");
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM VEK_CFG").toInt(), 0);
    {
        Transaction t(db);
        run("INSERT INTO VEK_CFG (Dt_Inicio) VALUES ('B')");
        t.commit();
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM VEK_CFG").toInt(), 1);
}

namespace {

// The program's own event writer on a connection of its own, on a thread of
// its own: a transaction that appends one row and waits, still open, until
// it is told to commit.
class HeldWriterTransaction
{
public:
    HeldWriterTransaction(const QString &file, const std::shared_ptr<OwnWriterLock> &lock)
        : m_thread([this, file, lock] {
              Database writer;
              writer.announceTransactionsTo(lock);
              writer.open(file);
              {
                  Transaction transaction(writer);
                  QSqlQuery insert(writer.connection());
                  insert.exec(
                      QStringLiteral("INSERT INTO \"Vek_EquiMov1\" (\"Numero\", \"Sequencial\") VALUES ('01', 77)"));
                  tell(m_begun);
                  waitFor(m_go);
                  transaction.commit();
              }
              writer.close();
          })
    {
        waitFor(m_begun);
    }
    ~HeldWriterTransaction()
    {
        commit();
        m_thread.join();
    }
    void commit() { tell(m_go); }

private:
    void tell(bool &flag)
    {
        std::lock_guard lock(m_mutex);
        flag = true;
        m_changed.notify_all();
    }
    void waitFor(bool &flag)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&flag] { return flag; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_begun = false;
    bool m_go = false;
    std::thread m_thread;
};

} // namespace

// A step of the window's connection under OwnWriterHold waits for the
// writer's transaction in progress in slices, answering its events between
// them, and meets no lock of the writer's once it runs. A transaction that
// outlasts the hold's limit (the connection's wait for the writer unless one
// is given) refuses the step as the program's own (never as another
// program's).
TEST_F(StorageFixture, AStepHeldApartFromTheWriterWaitsOutsideSQLite)
{
    auto lock = std::make_shared<OwnWriterLock>();
    db.waitForOwnWriter(lock);
    {
        HeldWriterTransaction writer(db.fileName(), lock);
        int slices = 0;
        {
            const OwnWriterHold hold(db, {std::chrono::milliseconds(0), std::chrono::milliseconds(1), [&] {
                                              if (++slices == 1)
                                                  writer.commit();
                                          }});
            EXPECT_GE(slices, 1) << "the events answered while the writer's transaction lasted";
            EXPECT_FALSE(lock->held());
            EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM \"Vek_EquiMov1\" WHERE \"Sequencial\" = 77")).toInt(),
                      1);
        }
        EXPECT_EQ(lock->waitsForRelease(), 0) << "nothing waited inside SQLite";
    }

    DatabaseOptions shortWait;
    shortWait.ownWriterWaitMs = 30;
    db.open(Database::defaultPath(), shortWait);
    HeldWriterTransaction writer(db.fileName(), lock);
    try {
        const OwnWriterHold hold(db, {});
        ADD_FAILURE() << "the hold outlasted by the writer's transaction";
    } catch (const StorageError &error) {
        EXPECT_EQ(error.code(), sqlite::BusyOwnWriter);
    }
    writer.commit();

    // A limit given to the hold is its own, shorter or longer than the
    // connection's. The writer's transaction ends after 60 slices of at
    // least 1 ms each: past 30 ms.
    struct LimitCase {
        const char *name;
        int connectionWaitMs;
        std::chrono::milliseconds limit;
        bool refused;
    };
    for (const LimitCase &c : {LimitCase{"shorter than the connection's", 60000, std::chrono::milliseconds(30), true},
                               LimitCase{"longer than the connection's", 30, std::chrono::minutes(1), false}}) {
        SCOPED_TRACE(c.name);
        DatabaseOptions options;
        options.ownWriterWaitMs = c.connectionWaitMs;
        db.open(Database::defaultPath(), options);
        HeldWriterTransaction held(db.fileName(), lock);
        int slices = 0;
        OwnWriterHold::Waiting waiting;
        waiting.firstBlock = std::chrono::milliseconds(0);
        waiting.slice = std::chrono::milliseconds(1);
        waiting.betweenSlices = [&] {
            if (++slices == 60)
                held.commit();
        };
        waiting.limit = c.limit;
        bool refused = false;
        try {
            const OwnWriterHold hold(db, waiting);
        } catch (const StorageError &error) {
            refused = true;
            EXPECT_EQ(error.code(), sqlite::BusyOwnWriter);
        }
        EXPECT_EQ(refused, c.refused);
    }
}

// The writer holds no lock of the file while its lock says it is out of it:
// its opening reads the file holding the lock, and the lock is let go only
// once a commit is done with the file, the check after it included (the
// file's first pages read again by the first commit on a connection). A
// write of the window's made as a step (once the writer is out of the file)
// never meets the writer's lock and takes it for another program's, however
// long the writer's thread is held off the processor in either.
TEST_F(StorageFixture, TheWriterHoldsNoLockOfTheFileWhileItsLockSaysItIsOut)
{
    const struct {
        const char *name;
        bool heldInTheOpening; // else in the check after the commit
    } cases[] = {{"its opening", true}, {"the check after its first commit", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = std::make_shared<OwnWriterLock>();
        DatabaseOptions window;
        window.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
        db.open(Database::defaultPath(), window);
        db.waitForOwnWriter(lock);
        std::promise<void> written;
        std::shared_future<void> writtenSeen = written.get_future().share();
        std::atomic<bool> heldOff{false};
        std::atomic<bool> begun{false};
        // A read the writer makes holding a lock of the file while its lock
        // says it is out (neither held nor being taken): held there until
        // the window has written.
        const auto holdOffTheProcessor = [&](int fd) {
            struct flock shared = {};
            shared.l_type = F_WRLCK;
            shared.l_whence = SEEK_SET;
            shared.l_start = 0x40000002; // SQLite's SHARED range (os_unix.c)
            shared.l_len = 510;
            const bool out = lock->waitForQuiet(std::chrono::steady_clock::now());
            if (out && ::fcntl(fd, F_OFD_GETLK, &shared) == 0 && shared.l_type != F_UNLCK && !heldOff.exchange(true))
                writtenSeen.wait_for(std::chrono::seconds(10));
        };
        std::thread writerThread([&] {
            Database writer;
            writer.announceTransactionsTo(lock);
            if (c.heldInTheOpening)
                test::diskreads::beforeReadsOfThisThread(holdOffTheProcessor);
            writer.open(db.fileName());
            test::diskreads::beforeReadsOfThisThread({});
            Transaction transaction(writer);
            QSqlQuery(writer.connection())
                .exec(QStringLiteral("INSERT INTO \"Vek_EquiMov1\" (\"Numero\", \"Sequencial\") VALUES ('01', 78)"));
            begun = true;
            if (!c.heldInTheOpening)
                test::diskreads::beforeReadsOfThisThread(holdOffTheProcessor);
            transaction.commit();
            test::diskreads::beforeReadsOfThisThread({});
        });
        const auto joined = qScopeGuard([&] {
            written.set_value();
            writerThread.join();
        });
        // The window's write comes once the writer holds its lock, or is
        // held reading the file without it.
        ASSERT_TRUE(
            test::waitUntil([&] { return heldOff.load() || (c.heldInTheOpening ? lock->held() : begun.load()); }));

        try {
            const OwnWriterHold hold(db, {});
            Transaction transaction(db);
            run(QStringLiteral("INSERT INTO VEK_CFG (Dt_Inicio) VALUES ('W')"));
            transaction.commit();
        } catch (const StorageError &error) {
            ADD_FAILURE() << "the window's write refused: " << error.message().toStdString();
        }
        EXPECT_FALSE(heldOff.load()) << "the writer read the file holding a lock of it, its lock let go";
    }
}

// Another connection's commits make and remove the journal all the while:
// an opening beside them is never refused for a journal that was there as
// it looked and gone a moment later.
TEST(DatabaseOpen, AnOpeningBesideAnotherConnectionsCommitsIsNotRefused)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    std::atomic<bool> done{false};
    std::thread committer([&] {
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(Database::defaultPath()).constData(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 5000);
        sqlite3_exec(other, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
        while (!done)
            sqlite3_exec(other, "INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('99', 1)", nullptr, nullptr,
                         nullptr);
        sqlite3_close(other);
    });
    int refused = 0;
    QString first;
    for (int i = 0; i < 300; ++i) {
        Database db;
        try {
            db.open(Database::defaultPath());
        } catch (const StorageError &error) {
            if (!error.isBusy() && refused++ == 0)
                first = QString::fromUtf8(error.what());
        }
    }
    done = true;
    committer.join();
    EXPECT_EQ(refused, 0) << first.toStdString();
}

// Openings leave no file open behind them: a process that opens the
// database again and again (a viewer read after read) never runs out.
TEST(DatabaseOpen, OpeningsLeaveNoFileOpen)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    const auto openFiles = [] { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot).size(); };
    {
        Database warm;
        warm.open(Database::defaultPath());
    }
    const auto before = openFiles();
    for (int i = 0; i < 200; ++i) {
        Database db;
        db.open(Database::defaultPath());
        EventLog(db).rows(1);
    }
    EXPECT_LE(openFiles(), before + 2);
}

namespace {

// The name of the file system `db`'s connection opened its file through.
std::string vfsOf(const Database &db)
{
    sqlite3_vfs *vfs = nullptr;
    sqlite3_file_control(sql::sqliteHandle(db.connection()), "main", SQLITE_FCNTL_VFS_POINTER, &vfs);
    return vfs ? vfs->zName : "";
}

} // namespace

// Whatever the SQLite's version, the file is opened; through the journal
// layer only where that SQLite keeps its journal as the layer relies on (as
// the probe finds it, once, before the first opening). The SQLite here
// does, and nothing is told; with one that keeps it otherwise (a file
// system standing for it), or where the probe could not look (no temporary
// folder), every opening goes through the guards alone, under SQLite's own
// journal handling, and the log tells it once. Either way the commits are
// stored, another connection reads them back, and a pipe at the journal's
// name is never opened.
TEST(DatabaseOpen, GoesThroughTheJournalLayerOnlyWithASqliteThatKeepsTheJournalAsItReliesOn)
{
    using zelto::test::OtherJournal;
    const QString version = QString::fromLatin1(sqlite3_libversion());
    struct Case {
        const char *sqlite;
        const char *probedThrough;
        bool noTemporaryFolder;
        std::string openedThrough;
        QString told;
    };
    const Case cases[] = {
        {"the SQLite here", nullptr, false, journalVfsName(), QString()},
        {"one whose journal headers are of another size", zelto::test::otherJournalVfs(OtherJournal::OtherSectorSize),
         false, timedvfs::name(),
         QStringLiteral("O SQLite %1 grava o diário de um modo que esta versão do programa não conhece").arg(version)},
        {"the SQLite here, with no temporary folder", nullptr, true, timedvfs::name(),
         QStringLiteral("Não foi possível verificar como o SQLite %1 grava o diário").arg(version)},
    };
    const QString journal = Database::defaultPath() + QStringLiteral("-journal");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sqlite);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        const zelto::test::ProbedThrough probed(c.probedThrough);
        const zelto::test::LogCapture log;
        Database db;
        {
            std::optional<zelto::test::TemporaryFolderAt> at; // (a file: no folder can be made in it)
            if (c.noTemporaryFolder)
                at.emplace(folder.databasePath());
            db.open(Database::defaultPath(), zelto::test::checked());
        }
        EXPECT_EQ(vfsOf(db), c.openedThrough);
        zelto::test::insertRow(db, 1);
        zelto::test::insertRow(db, 2);
        {
            Database other;
            other.open(Database::defaultPath(), db.siblingOptions());
            EXPECT_EQ(vfsOf(other), c.openedThrough);
            EXPECT_EQ(EventLog(other).count(1), 2);
        }

        ASSERT_TRUE(!QFile::exists(journal) || QFile::remove(journal));
        ASSERT_EQ(::mkfifo(QFile::encodeName(journal).constData(), 0644), 0);
        EXPECT_FALSE(zelto::test::hadToUnblock(journal, [&] {
            const std::optional<StorageError> refusal = zelto::test::refusalOf([&] { zelto::test::insertRow(db, 3); });
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(sqlite::primary(refusal->code()), sqlite::CantOpen) << refusal->what();
        }));
        ASSERT_TRUE(QFile::remove(journal));
        zelto::test::insertRow(db, 3);
        EXPECT_EQ(EventLog(db).count(1), 3);
        EXPECT_TRUE(c.told.isEmpty() ? log.notLogged(QStringLiteral("grava o diário")) : log.logged(c.told));
    }
}
