#include "storage/database.h"

#include "storage/dberror.h"
#include "storage/eventlog.h"
#include "storage/sqlitecode.h"
#include "storage/sqlutil.h"

#include <QAtomicInteger>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>

namespace zelto {

StorageError::StorageError(const QString &message, int code, const QString &detail)
    : std::runtime_error(message.toStdString()), m_message(message), m_code(code), m_detail(detail)
{
}

bool StorageError::isBusyCode(int code)
{
    return sqlite::primary(code) == sqlite::Busy || sqlite::primary(code) == sqlite::Locked;
}

QString StorageError::busyText()
{
    return QStringLiteral("O banco de dados está ocupado por outro programa; tente novamente.");
}

namespace {

// A database that could not be opened or read. The cause is named by its
// code (databaseErrorText()); `sentence` says what failed when the code names
// none of the usual causes. The driver's text is kept for the log.
[[noreturn]] void failedOpening(const QString &sentence, const QSqlError &error, const QString &file)
{
    const StorageError failure = sql::failure(error, file);
    if (failure.isBusy())
        throw failure;
    throw StorageError(sentence, failure.code(), failure.message());
}

QString nextConnectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("zelto-storage-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
}

// Every table the system reads or writes, in the order the data layer opened them.
QStringList requiredTables()
{
    QStringList tables{QStringLiteral("Vek_Equi")};
    for (int k = 1; k <= EventLog::tableCount; ++k)
        tables << EventLog::tableName(k);
    tables << QStringLiteral("VEK_CFG");
    return tables;
}

// The file as an SQLite URI that opens it without creating it ("rw" opens a
// file the system will not let us write read-only, as a plain name does).
QString openingUri(const QString &file, bool readOnly)
{
    return QStringLiteral("file:%1?mode=%2")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(file, "/")),
             readOnly ? QStringLiteral("ro") : QStringLiteral("rw"));
}

} // namespace

Database::Database() : m_connectionName(nextConnectionName()) {}

Database::~Database()
{
    close();
}

QString Database::defaultPath()
{
    return QStringLiteral("Dados/VEK_equi.db");
}

void Database::open(const QString &file, const DatabaseOptions &options)
{
    close();
    const bool installation = options.check == DatabaseOptions::Check::Installation;
    if (installation) {
        const QFileInfo info(file);
        if (!info.exists() || !info.isFile())
            throw StorageError(QStringLiteral("Arquivo de Equipamentos não encontrado, favor verificar!"));
    }

    m_file = file;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        // Named as a URI with its mode, so that SQLite never creates the
        // file: one gone since it was looked for (or since the start) fails
        // to open as SQLITE_CANTOPEN instead of turning up empty.
        db.setDatabaseName(openingUri(file, options.readOnly));
        // The event writer works on its own connection: wait for each other's
        // locks instead of failing at once.
        QString connectOptions =
            QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1;QSQLITE_OPEN_URI").arg(options.busyTimeoutMs);
        if (options.readOnly)
            connectOptions += QStringLiteral(";QSQLITE_OPEN_READONLY");
        db.setConnectOptions(connectOptions);
        sql::setDatabaseFile(db, file);
        if (!db.open()) {
            const QSqlError error = db.lastError();
            db = QSqlDatabase();
            close();
            failedOpening(QStringLiteral("Não foi possível abrir o banco de dados %1.").arg(file), error, file);
        }
    }

    // SQLite names are matched without regard to letter case.
    QSet<QString> present;
    {
        QSqlQuery query(connection());
        if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')"))) {
            const QSqlError error = query.lastError();
            query = QSqlQuery();
            close();
            failedOpening(QStringLiteral("Arquivo de banco de dados inválido: %1").arg(file), error, file);
        }
        while (query.next())
            present.insert(query.value(0).toString().toLower());
    }
    if (!installation)
        return;
    QStringList missing;
    for (const QString &table : requiredTables())
        if (!present.contains(table.toLower()))
            missing << table;
    if (!missing.isEmpty()) {
        close();
        throw StorageError(missingTablesText(missing, file));
    }
}

bool Database::isOpen() const
{
    return QSqlDatabase::contains(m_connectionName) && connection().isOpen();
}

void Database::close()
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

QSqlDatabase Database::connection() const
{
    return QSqlDatabase::database(m_connectionName, false);
}

Transaction::Transaction(Database &database) : m_connection(database.connection())
{
    if (!m_connection.isOpen())
        throw StorageError(QStringLiteral("O banco de dados não está aberto."));
    // IMMEDIATE takes the write lock at once: a transaction that reads
    // before it writes could otherwise find the other connection (the event
    // writer's, or the window's) writing and fail without waiting.
    QSqlQuery begin(m_connection);
    if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
        throw sql::failure(begin.lastError(), sql::databaseFile(m_connection.driver()));
    m_active = true;
}

Transaction::~Transaction()
{
    if (m_active) {
        QSqlQuery rollback(m_connection);
        rollback.exec(QStringLiteral("ROLLBACK"));
    }
}

void Transaction::commit()
{
    if (!m_active)
        return;
    QSqlQuery commit(m_connection);
    if (!commit.exec(QStringLiteral("COMMIT")))
        throw sql::failure(commit.lastError(), sql::databaseFile(m_connection.driver()));
    m_active = false;
}

} // namespace zelto
