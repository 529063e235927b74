#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlitecode.h"

#include "logcapture.h"

#include <gtest/gtest.h>

using namespace zelto;

namespace {

const QString kReadOnly = QStringLiteral(
    "O banco de dados não pode ser alterado: o arquivo ou a pasta Dados é somente leitura. Verifique as permissões.");
const QString kBusy = QStringLiteral("O banco de dados está ocupado por outro programa; tente novamente.");
const QString kFull = QStringLiteral("O disco está cheio; libere espaço e tente novamente.");
const QString kDisk = QStringLiteral(
    "Erro de leitura ou gravação no disco do banco de dados; verifique o disco e tente novamente.");
const QString kGeneral = QStringLiteral("Erro no banco de dados; a operação não foi concluída.");
const QString kDamaged = QStringLiteral(
    "O arquivo do banco de dados está danificado; substitua-o por uma cópia de segurança.");
const QString kOwnWriter = QStringLiteral("O banco de dados está ocupado com a gravação de eventos deste programa, que "
                                          "o disco não concluiu a tempo; tente novamente.");

} // namespace

// Each SQLite result code, plain or extended (as the driver hands it over
// when extended codes are on), gets its sentence; the driver's text is only
// logged. A failure of our own (code 0) is already a sentence and is shown as
// it is, without a log line.
TEST(DatabaseErrorText, NamesTheCauseInPortugueseAndLogsTheDriverText)
{
    struct Case {
        const char *name;
        int code;
        QString shown;
        QString words; // the same cause inside a longer sentence
    };
    const Case cases[] = {
        {"SQLITE_READONLY", 8, kReadOnly, QStringLiteral("o arquivo ou a pasta Dados é somente leitura")},
        {"SQLITE_READONLY_DIRECTORY (read-only folder)", 8 | (6 << 8), kReadOnly,
         QStringLiteral("o arquivo ou a pasta Dados é somente leitura")},
        {"SQLITE_PERM", 3, kReadOnly, QStringLiteral("o arquivo ou a pasta Dados é somente leitura")},
        {"SQLITE_BUSY", 5, kBusy, QStringLiteral("o banco de dados está ocupado por outro programa")},
        {"SQLITE_BUSY_SNAPSHOT", 5 | (2 << 8), kBusy,
         QStringLiteral("o banco de dados está ocupado por outro programa")},
        {"SQLITE_LOCKED", 6, kBusy, QStringLiteral("o banco de dados está ocupado por outro programa")},
        // The program's own event writer held the lock past the wait for it.
        {"own writer's lock", 5 | (0x80 << 8), kOwnWriter,
         QStringLiteral("o banco de dados está ocupado com a gravação de eventos deste programa")},
        {"SQLITE_FULL", 13, kFull, QStringLiteral("o disco está cheio")},
        {"SQLITE_IOERR", 10, kDisk, QStringLiteral("erro de leitura ou gravação no disco do banco de dados")},
        {"SQLITE_IOERR_WRITE", 10 | (3 << 8), kDisk,
         QStringLiteral("erro de leitura ou gravação no disco do banco de dados")},
        {"SQLITE_ERROR", 1, kGeneral, QStringLiteral("erro no banco de dados")},
        {"SQLITE_CORRUPT (database disk image is malformed)", 11, kDamaged,
         QStringLiteral("o arquivo do banco de dados está danificado")},
        {"SQLITE_CORRUPT_INDEX", 11 | (3 << 8), kDamaged,
         QStringLiteral("o arquivo do banco de dados está danificado")},
        {"SQLITE_NOTADB (its first page overwritten)", 26, kDamaged,
         QStringLiteral("o arquivo do banco de dados está danificado")},
        {"SQLITE_CONSTRAINT", 19, kGeneral, QStringLiteral("erro no banco de dados")},
    };
    const QString driverText = QStringLiteral("Erro no banco de dados: driver says something Unable to fetch row");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelto::test::LogCapture log;
        EXPECT_EQ(databaseErrorText(StorageError(driverText, c.code)), c.shown);
        EXPECT_EQ(log.countWarnings(QStringLiteral("driver says something")), 1);
        EXPECT_EQ(databaseFailureCause(StorageError(driverText, c.code)), c.words);
    }
    {
        // A file found not to be a database as it is opened keeps the
        // sentence that names it.
        zelto::test::LogCapture log;
        const QString invalid = QStringLiteral("Arquivo de banco de dados inválido: Dados/VEK_equi.db");
        EXPECT_EQ(databaseErrorText(StorageError(invalid, 26, QStringLiteral("file is not a database"))), invalid);
        EXPECT_EQ(log.countWarnings(QStringLiteral("file is not a database")), 1);
    }

    zelto::test::LogCapture log;
    const QString own = QStringLiteral("Dispositivo já cadastrado!");
    EXPECT_EQ(databaseErrorText(StorageError(own)), own);
    EXPECT_TRUE(log.warnings().isEmpty());
}

// The log line gives the code SQLite gave, never one with the program's mark
// on it, and names the program's own cause in words.
TEST(DatabaseErrorText, LogsSQLitesOwnCodeAndTheProgramsCauseInWords)
{
    const QString locked = QStringLiteral("database is locked");
    struct Case {
        const char *name;
        StorageError error;
        QString logged;
    };
    const Case cases[] = {
        {"another program's lock", StorageError(StorageError::busyText(), sqlite::Busy, locked),
         QStringLiteral("Banco de dados (código 5 do SQLite): database is locked")},
        {"the program's own event writer's lock", StorageError(StorageError::busyText(), sqlite::BusyOwnWriter, locked),
         QStringLiteral("Banco de dados (código 5 do SQLite; o bloqueio é da gravação de eventos deste programa, que o "
                        "disco não concluiu a tempo): database is locked")},
        {"an extended code of SQLite's (SQLITE_IOERR_WRITE)",
         StorageError(QStringLiteral("disk I/O error"), 10 | (3 << 8)),
         QStringLiteral("Banco de dados (código 778 do SQLite): disk I/O error")},
        {"a missing table",
         StorageError(QStringLiteral("Tabela X não encontrada"), sqlite::NoSuchTable,
                      QStringLiteral("no such table: X")),
         QStringLiteral("Banco de dados (código 1 do SQLite): no such table: X")},
        {"a check's report over several lines: one line of the log",
         StorageError(QStringLiteral("Arquivo de banco de dados danificado"), sqlite::Corrupt,
                      QStringLiteral("*** in database main ***\nPage 2: btreeInitPage() returns error code 11\n")),
         QStringLiteral("Banco de dados (código 11 do SQLite): *** in database main *** Page 2: btreeInitPage() "
                        "returns error code 11")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelto::test::LogCapture log;
        logDatabaseFailure(c.error);
        EXPECT_EQ(log.warnings(), QStringList{c.logged});
    }
}

// One fault, one wording: the few words a notice or a longer message gives
// for a failure (databaseFailureCause) are the words of the sentence an
// error box shows for it (databaseErrorText), for every usual cause and for
// a sentence of ours; also where only the message and the code of the
// failure were kept (the event writer keeps no more), as for a missing table.
TEST(DatabaseFailureCause, IsTheSentencesOwnWords)
{
    const QString driverText = QStringLiteral("Erro no banco de dados: driver says something Unable to fetch row");
    const QString missingTable = missingTablesText({QStringLiteral("Vek_EquiMov1")},
                                                   QStringLiteral("Dados/VEK_equi.db"));
    struct Case {
        const char *name;
        StorageError error;
        QString words;
    };
    const Case cases[] = {
        {"SQLITE_READONLY", StorageError(driverText, 8), "o arquivo ou a pasta Dados é somente leitura"},
        {"SQLITE_PERM", StorageError(driverText, 3), "o arquivo ou a pasta Dados é somente leitura"},
        {"SQLITE_BUSY", StorageError(StorageError::busyText(), 5, driverText),
         "o banco de dados está ocupado por outro programa"},
        {"SQLITE_LOCKED", StorageError(driverText, 6), "o banco de dados está ocupado por outro programa"},
        {"SQLITE_FULL", StorageError(driverText, 13), "o disco está cheio"},
        {"SQLITE_IOERR_WRITE", StorageError(driverText, 10 | (3 << 8)),
         "erro de leitura ou gravação no disco do banco de dados"},
        {"SQLITE_CANTOPEN", StorageError(driverText, 14), "o arquivo do banco de dados não pode ser aberto"},
        {"SQLITE_CORRUPT", StorageError(driverText, 11), "o arquivo do banco de dados está danificado"},
        {"a missing table", StorageError(missingTable, sqlite::NoSuchTable, driverText),
         "tabela Vek_EquiMov1 não encontrada no banco de dados Dados/VEK_equi.db"},
        {"a missing table, message and code kept", StorageError(missingTable, sqlite::NoSuchTable),
         "tabela Vek_EquiMov1 não encontrada no banco de dados Dados/VEK_equi.db"},
        {"a file that is no database",
         StorageError(QStringLiteral("Arquivo de banco de dados inválido: x.db"), 26, driverText),
         "arquivo de banco de dados inválido: x.db"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelto::test::LogCapture log;
        EXPECT_EQ(databaseFailureCause(c.error), c.words);
        const QString sentence = databaseErrorText(c.error);
        EXPECT_TRUE(sentence.contains(c.words, Qt::CaseInsensitive)) << sentence.toStdString();
        EXPECT_FALSE(sentence.contains(QStringLiteral("driver says"))) << sentence.toStdString();
    }
}
