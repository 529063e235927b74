#include "storage/sqlite/database.h"

#include "core/logging.h"
#include "storage/schema/tables.h"
#include "storage/sqlite/check/committedfile.h"
#include "storage/sqlite/check/damagecheck.h"
#include "storage/sqlite/failure/damagedfiles.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/format/journalformat.h"
#include "storage/sqlite/locks/writelockline.h"
#include "storage/sqlite/vfs/guardedvfs.h"
#include "storage/sqlite/vfs/journalprobe.h"
#include "storage/sqlite/vfs/journalvfs.h"
#include "storage/sqlite/vfs/timedvfs.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace zelto {

namespace {

// A database that could not be opened or read. The cause is named by its
// code (databaseErrorText()); `sentence` says what failed when the code names
// none of the usual causes. The driver's text is kept for the log.
[[noreturn]] void failedOpening(const QString &sentence, const StorageError &failure)
{
    if (failure.isBusy() || failure.code() == sqlite::CompanionTaken)
        throw failure; // (the thing at a name beside the file: its own sentence says what failed)
    throw StorageError(sentence, failure.code(), failure.message());
}

// Whether a failure of the check for damage is the file's damage: SQLite
// met it reading the file (a page that is no page, a header that is no
// database's). Any other (a function the program does not have, a statement
// this SQLite lacks, a lock, an interrupt, the disk) leaves the file's
// soundness unknown, never refused.
bool damageMet(const StorageError &failure)
{
    const int primary = sqlite::primary(failure.code());
    return primary == sqlite::Corrupt || primary == sqlite::NotADb;
}

// The installation's database file must be there before anything opens it.
void requireInstallationFile(const QString &file)
{
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile())
        throw StorageError(QStringLiteral("Arquivo de Equipamentos não encontrado, favor verificar!"));
}

QString nextConnectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("zelto-storage-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
}

// The required tables not among `present` (lower-case names), in their order.
QStringList missingTables(const QSet<QString> &present)
{
    QStringList missing;
    for (const QString &table : schema::requiredTables())
        if (!present.contains(table.toLower()))
            missing << table;
    return missing;
}

// The file system every opening goes through: the journal layer, which
// opens a journal kept beside the file without making it again and syncs
// its pages before readers are kept out (journalvfs.h), where the SQLite
// the program runs with keeps its journal as the layer relies on
// (journalprobe.h); else the guards alone, under SQLite's own journal
// handling, with the syncs timed as the layer times them (timedvfs.h).
// Either way every open of a name beside the file is guarded (guardedvfs.h:
// its opens never wait for a pipe at the journal's name).
const char *openingVfsName()
{
    return journalprobe::layerHolds() ? journalVfsName() : timedvfs::name();
}

// The file as an SQLite URI that opens it without creating it ("rw" opens a
// file the system will not let us write read-only, as a plain name does),
// through openingVfsName().
QString openingUri(const QString &file, bool readOnly)
{
    return QStringLiteral("file:%1?mode=%2&vfs=%3")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(file, "/")),
             readOnly ? QStringLiteral("ro") : QStringLiteral("rw"), QString::fromLatin1(openingVfsName()));
}

using sql::sqliteHandle;

// What a commit of any connection of the program promises: once COMMIT has
// returned, a power cut no longer takes it back and damages nothing, on a
// disk that keeps its ordering promises (ext4 with data=ordered or
// stronger) and on one that keeps none among unsynced writes and tears
// sectors (tools/powercut's two models). The rollback journal stays beside
// the file between transactions (PERSIST): a commit ends by zeroing its
// header, synced, so the commit's end is on disk when COMMIT returns without
// a sync of the folder (the journal's name is not removed), and the journal
// is opened without being made again (journalVfsName()), so the folder is
// not synced before it either. FULL syncs the journal's pages before the
// header that counts them (NORMAL writes both before one sync, and a torn
// page of the journal can then be played back into the file). Four syncs
// per commit: the journal's pages, its header, the file, the zeroed header.
// The journal is cut back to kJournalLimit after a commit that made it
// larger. The file stays a rollback-journal file: another program that
// removes the journal (its commits in DELETE mode) removes an emptied one,
// which the next commit makes again (syncing the folder once more).
// A file another program keeps in WAL mode (its connection open: the
// journal mode cannot change meanwhile) is committed to through the WAL,
// which synchronous=FULL syncs at each commit: as durable; the rollback
// journal comes back after the first commit that finds no other connection.
constexpr qint64 kJournalLimit = qint64(4) << 20; // 4 MB
// Sets a pragma of the connection; the value it answers with.
QString pragma(const QSqlDatabase &connection, const QString &setting, std::optional<StorageError> *failure = nullptr)
{
    QSqlQuery query(connection);
    if (!query.exec(QStringLiteral("PRAGMA ") + setting)) {
        if (failure)
            *failure = sql::failure(query.lastError(), connection.driver());
        return {};
    }
    return query.next() ? query.value(0).toString().toLower() : QString();
}

// Whether a journal beside `file` holds pages to put back: an interrupted
// write's (a hot journal), or the live one of a transaction in progress.
// A journal emptied by its commit (a zeroed header) holds none, and so does
// what the guard does not let SQLite open there (guardedvfs.h: what is not
// a regular file, never waited for; the database itself, never opened by
// that name, whose descriptors the process does not close).
bool journalWithPages(const QString &file)
{
    const QByteArray database = QFile::encodeName(file);
    const int fd = guardedvfs::openCompanion((database + "-journal").constData(), O_RDONLY | O_CLOEXEC,
                                             database.constData());
    if (fd < 0)
        return false;
    const bool pages = journallayout::opensWithMark(fd).value_or(false);
    ::close(fd);
    return pages;
}

} // namespace

Database::Database() : m_connectionName(nextConnectionName()) {}

Database::~Database()
{
    close();
}

void Database::announceTransactionsTo(std::shared_ptr<OwnWriterLock> lock)
{
    m_announceTo = std::move(lock);
}

void Database::waitForOwnWriter(std::shared_ptr<const OwnWriterLock> writer)
{
    if (writer) {
        if (!m_lockWait)
            m_lockWait = std::make_unique<OwnWriterBusyWait>();
        m_lockWait->writer = std::move(writer);
    } else if (m_lockWait) {
        m_lockWait->writer.reset();
    }
    installLockWait();
}

DatabaseOptions Database::siblingOptions() const
{
    DatabaseOptions options;
    options.busyTimeoutMs = m_busyTimeoutMs;
    options.ownWriterWaitMs = m_ownWriterWaitMs;
    options.readOnly = m_readOnly;
    options.check = DatabaseOptions::Check::Database;
    return options;
}

std::shared_ptr<const OwnWriterLock> Database::ownWriter() const
{
    return m_lockWait ? m_lockWait->writer : nullptr;
}

void Database::failLocksAtOnce(bool atOnce) const
{
    if (m_lockWait)
        m_lockWait->atOnce = atOnce;
}

bool Database::failsLocksAtOnce() const
{
    return m_lockWait && m_lockWait->atOnce;
}

// The busy handler of a connection that waits in line
// (DatabaseOptions::waitsInLine), for at most the busy timeout a lock: as
// its transaction begins, holding no lock of the file, it waits in line
// for the write lock and tries again once it has its turn (a try that then
// meets its own place, lets go of it and tries again at once); otherwise,
// and where the lock it met was free already, it tries again after a
// millisecond.
struct Database::LineWait {
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds budget{0};
    WriteLockLine line;
    bool beginning = false; // a BEGIN is under way (Transaction)
    int *met = nullptr;     // counts the locks met (Database::locksMet)
    // The lock met now.
    Clock::time_point metAt;
    bool triedAfterTurn = false;

    LineWait(int descriptor, QByteArray journal) : line(descriptor, std::move(journal)) {}

    static int wait(void *self, int calls) { return static_cast<LineWait *>(self)->next(calls) ? 1 : 0; }

    bool next(int calls)
    {
        const auto now = Clock::now();
        if (calls == 0) {
            metAt = now;
            triedAfterTurn = false;
            ++*met;
        }
        if (line.holding()) {
            line.letGo();
            triedAfterTurn = true;
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget - (now - metAt));
        if (left.count() <= 0)
            return false;
        const bool freeAlready = std::exchange(triedAfterTurn, false) && line.hadAtOnce();
        if (beginning && !freeAlready && line.waitForTurn(left))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
};

void Database::installLockWait()
{
    if (!isOpen())
        return;
    sqlite3 *handle = sqliteHandle(connection());
    if (!handle)
        return;
    if (m_lockWait && m_lockWait->writer) {
        m_lockWait->budget = std::chrono::milliseconds(m_busyTimeoutMs);
        m_lockWait->writerBudget = std::chrono::milliseconds(m_ownWriterWaitMs);
        m_lockWait->driver = connection().driver();
        sqlite3_busy_handler(handle, &OwnWriterBusyWait::wait, m_lockWait.get());
    } else if (m_waitsInLine) {
        m_lineWait = std::make_unique<LineWait>(m_committed.descriptor(),
                                                QFile::encodeName(m_file + QStringLiteral("-journal")));
        m_lineWait->budget = std::chrono::milliseconds(m_busyTimeoutMs);
        m_lineWait->met = &m_locksMet;
        sqlite3_busy_handler(handle, &LineWait::wait, m_lineWait.get());
    } else {
        sqlite3_busy_timeout(handle, m_busyTimeoutMs);
    }
}

void Database::noteOthersCommits(sqlite3 *handle)
{
    // (PRAGMA data_version changes with a commit of any other connection to
    // the file, never with this one's own; it reads no page.)
    sqlite3_stmt *read = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA data_version", -1, &read, nullptr) == SQLITE_OK
        && sqlite3_step(read) == SQLITE_ROW) {
        const int version = sqlite3_column_int(read, 0);
        if (m_dataVersion && *m_dataVersion != version)
            ++m_othersCommitsSeen;
        m_dataVersion = version;
    }
    sqlite3_finalize(read);
}

void Database::interruptWhen(std::function<bool()> stop)
{
    m_interrupt = std::move(stop);
    installInterrupt();
}

int Database::progress(void *self)
{
    const auto *database = static_cast<const Database *>(self);
    return database->m_interrupt && database->m_interrupt() ? 1 : 0;
}

void Database::installInterrupt()
{
    if (!isOpen())
        return;
    sqlite3 *handle = sqliteHandle(connection());
    if (!handle)
        return;
    // A few thousand steps of SQLite's machine take well under a
    // millisecond; a page read from a slow disk is one step.
    constexpr int kStepsBetweenChecks = 1000;
    if (m_interrupt)
        sqlite3_progress_handler(handle, kStepsBetweenChecks, &Database::progress, this);
    else
        sqlite3_progress_handler(handle, 0, nullptr, nullptr);
}

QString Database::defaultPath()
{
    return QStringLiteral("Dados/VEK_equi.db");
}

bool Database::ownJournalHandling()
{
    return !journalprobe::layerHolds();
}

void Database::open(const QString &file, const DatabaseOptions &options)
{
    close();
    const bool installation = options.check != DatabaseOptions::Check::Database;
    const bool checked = options.check == DatabaseOptions::Check::Installed;
    if (installation)
        requireInstallationFile(file);
    requireNotFoundDamaged(file);

    m_file = file;
    m_busyTimeoutMs = options.busyTimeoutMs;
    m_waitsInLine = options.waitsInLine;
    m_ownWriterWaitMs = options.ownWriterWaitMs;
    m_readOnly = options.readOnly;
    m_journalInMemory = false;
    // The event writer's opening reads the file: like its transactions, it
    // waits for a step of the program's own (a save a slow disk drags out)
    // instead of meeting its lock, and holds the writer's lock while it
    // lasts, so that a step begun meanwhile meets no lock of its own.
    if (m_announceTo)
        m_announceTo->opening();
    const auto opened = qScopeGuard([this] {
        if (m_announceTo)
            m_announceTo->release();
    });
    const bool journalBefore = journalWithPages(file);
    openConnection(file, options);
    if (m_waitsInLine || (m_lockWait && m_lockWait->writer))
        installLockWait();
    installInterrupt();

    // The first read rolls back a journal left by an interrupted write.
    const QSet<QString> present = presentTables(file);
    commitDurably(file);
    if (options.spillKb > 0) {
        const qint64 pageBytes = std::max(512, pragma(connection(), QStringLiteral("page_size")).toInt());
        pragma(connection(), QStringLiteral("cache_spill = %1").arg(qint64(options.spillKb) * 1024 / pageBytes));
    }
    if (options.tempInMemory)
        pragma(connection(), QStringLiteral("temp_store = MEMORY"));
    // A damaged file is found before anything writes to it further: at the
    // start, and whenever a journal was rolled back (or committed by its
    // transaction meanwhile, which the check cannot tell apart).
    const bool apart = options.check == DatabaseOptions::Check::InstallationCheckedApart;
    if (!apart && ((installation && !checked) || (journalBefore && !journalWithPages(file))))
        requireUndamaged(file, options.checkStop.get());
    if (!installation)
        return;
    const QStringList missing = missingTables(present);
    if (!missing.isEmpty()) {
        close();
        throw StorageError(missingTablesText(missing, file));
    }
}

void Database::commitDurably(const QString &file)
{
    // Every connection of the program commits with the same promise. The
    // settings are the connection's own; they read the schema, which the
    // opening's first read has read already.
    std::optional<StorageError> failure;
    {
        const QSqlDatabase db = connection();
        if (pragma(db, QStringLiteral("synchronous = FULL"), &failure), !failure)
            if (pragma(db, QStringLiteral("journal_size_limit = %1").arg(kJournalLimit), &failure), !failure)
                if (!setJournal(true) && !failure)
                    failure = StorageError(QStringLiteral("journal_mode persist refused"), sqlite::CantOpen);
    }
    if (!failure)
        return;
    close();
    failedOpening(QStringLiteral("Arquivo de banco de dados inválido: %1").arg(file), *failure);
}

void Database::requireUndamaged(const QString &file, StartCheckStop *stop, const DamageCheckSteps *steps,
                                bool unfinishedThrows)
{
    std::optional<QString> fault;
    try {
        fault = damageFound(connection(), stop, m_committed.descriptor(), steps);
    } catch (const StorageError &failure) {
        if (unfinishedThrows && !damageMet(failure) && !stoppedByTheProgram(failure, stop))
            throw; // (the connection kept open: the check may be made again)
        if (!damageMet(failure) && !stoppedByTheProgram(failure, stop)) {
            // (The file stays open: nothing the check read found it damaged.)
            logDatabaseFailure(failure, QStringLiteral("A verificação do banco de dados não pôde ser concluída"),
                               QStringLiteral("; o arquivo foi aberto."), logStore());
            return;
        }
        close();
        if (!damageMet(failure))
            throw;
        DamagedFiles::instance().add(file);
        failedOpening(damagedSentence(file), failure);
    }
    if (!fault)
        return;
    close();
    DamagedFiles::instance().add(file);
    throw StorageError(damagedSentence(file), sqlite::Corrupt, *fault);
}

bool Database::stoppedByTheProgram(const StorageError &failure, const StartCheckStop *stop) const
{
    return sqlite::primary(failure.code()) == sqlite::Interrupt
           && ((stop && stop->requested()) || (m_interrupt && m_interrupt()));
}

void Database::checkForDamage(StartCheckStop *stop, const DamageCheckSteps *steps)
{
    requireUndamaged(m_file, stop, steps, true);
}

void Database::afterCommit()
{
    if (m_committed.requireKept(sqliteHandle(connection())).wal && !m_journalInMemory)
        setJournal(true); // back to the rollback journal once no other connection keeps the WAL
}

void Database::openConnection(const QString &file, const DatabaseOptions &options)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    // Named as a URI with its mode, so that SQLite never creates the file:
    // one gone since it was looked for (or since the start) fails to open as
    // SQLITE_CANTOPEN instead of turning up empty.
    db.setDatabaseName(openingUri(file, options.readOnly));
    // The event writer works on its own connection: wait for each other's
    // locks instead of failing at once.
    QString connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1;QSQLITE_OPEN_URI").arg(options.busyTimeoutMs);
    if (options.readOnly)
        connectOptions += QStringLiteral(";QSQLITE_OPEN_READONLY");
    db.setConnectOptions(connectOptions);
    sql::setDatabaseFile(db, file);
    (void)guardedvfs::takeOpenedDatabase();
    if (!db.open()) {
        const StorageError failure = sql::failure(db.lastError(), file);
        db = QSqlDatabase();
        close();
        failedOpening(QStringLiteral("Não foi possível abrir o banco de dados %1.").arg(file), failure);
    }
    m_committed.remember(file, options.readOnly);
}

QSet<QString> Database::presentTables(const QString &file)
{
    QSet<QString> present;
    QSqlQuery query(connection());
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')"))) {
        // Through the driver: a lock met is told as the program's own
        // writer's when it was (waitForOwnWriter).
        const StorageError failure = sql::failure(query.lastError(), connection().driver());
        query = QSqlQuery();
        close();
        failedOpening(QStringLiteral("Arquivo de banco de dados inválido: %1").arg(file), failure);
    }
    // SQLite names are matched without regard to letter case.
    while (query.next())
        present.insert(query.value(0).toString().toLower());
    return present;
}

bool Database::isOpen() const
{
    return QSqlDatabase::contains(m_connectionName) && connection().isOpen();
}

bool Database::inTransaction() const
{
    sqlite3 *handle = isOpen() ? sqliteHandle(connection()) : nullptr;
    return handle && sqlite3_get_autocommit(handle) == 0;
}

void Database::close()
{
    m_committed.forget();
    m_dataVersion.reset();
    if (!QSqlDatabase::contains(m_connectionName)) {
        m_lineWait.reset();
        return;
    }
    if (m_lineWait)
        m_lineWait->line.letGo(); // (on SQLite's descriptor, closed next)
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
    m_lineWait.reset();
}

void Database::beginning(bool yes)
{
    if (!m_lineWait)
        return;
    m_lineWait->beginning = yes;
    if (!yes)
        m_lineWait->line.letGo();
}

QSqlDatabase Database::connection() const
{
    return QSqlDatabase::database(m_connectionName, false);
}

} // namespace zelto
