#include "storage/sqlite/vfs/journalprobe.h"

#include "core/logging.h"
#include "storage/sqlite/vfs/journalchecks.h"
#include "storage/sqlite/vfs/journaltrace.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelto::journalprobe {

namespace {

using journaltrace::JournalStart;

// A database file of the probe's own, in a temporary folder of its own,
// open through a file system named `vfs`; both gone with it.
class ScratchFile
{
public:
    explicit ScratchFile(const char *vfs);
    ~ScratchFile();
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    bool opened() const { return m_db != nullptr; }
    // Runs every statement of `sql`; false when one fails (failure()).
    bool run(const std::string &sql);
    // Why the folder or the file could not be made, or a statement failed.
    const std::string &failure() const { return m_failure; }

private:
    std::optional<QTemporaryDir> m_folder;
    sqlite3 *m_db = nullptr;
    std::string m_failure;
};

ScratchFile::ScratchFile(const char *vfs)
{
    // (QDir::tempPath() is empty where TMPDIR names no folder that exists.)
    const QString temporary = QDir::tempPath();
    if (!temporary.isEmpty())
        m_folder.emplace(temporary + QStringLiteral("/zelto-diario-XXXXXX"));
    if (!m_folder || !m_folder->isValid()) {
        const QString where = temporary.isEmpty() ? qEnvironmentVariable("TMPDIR") : temporary;
        m_failure = "nenhuma pasta temporária pôde ser feita em " + where.toStdString()
                    + (m_folder ? ": " + m_folder->errorString().toStdString() : std::string());
        return;
    }
    const QString file = m_folder->filePath(QStringLiteral("prova.db"));
    const QByteArray uri = "file:" + QUrl::toPercentEncoding(file, "/") + "?vfs=" + vfs;
    const int rc = sqlite3_open_v2(uri.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                                   nullptr);
    if (rc != SQLITE_OK) {
        m_failure = "o arquivo de prova " + file.toStdString()
                    + " não pôde ser aberto: " + (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

ScratchFile::~ScratchFile()
{
    sqlite3_close(m_db);
}

bool ScratchFile::run(const std::string &sql)
{
    if (!m_db)
        return false;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    m_failure = "o arquivo de prova não pôde ser gravado: " + std::string(sqlite3_errmsg(m_db));
    return false;
}

// The journal's first bytes as they stand at `name`; none when it is not
// there.
std::optional<JournalStart> journalStartAt(const std::string &name)
{
    QFile journal(QString::fromStdString(name));
    if (!journal.open(QIODevice::ReadOnly))
        return std::nullopt;
    JournalStart start{};
    journal.read(reinterpret_cast<char *>(start.data()), qint64(start.size()));
    return start;
}

// The scratch file's table: rows of about a page each, more of them than
// the page cache of the probe's connection holds, so that a transaction
// that changes them all spills it. Made unsynced; the probe's transactions
// then commit as the program's do.
constexpr int kRows = 12;
std::string setUp()
{
    return "PRAGMA journal_mode = PERSIST; PRAGMA synchronous = OFF; PRAGMA cache_size = 8; "
           "CREATE TABLE prova (x BLOB); "
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
           + std::to_string(kRows)
           + ") INSERT INTO prova SELECT randomblob(3000) FROM n; "
             "PRAGMA synchronous = FULL;";
}

// The probe's transactions: one that outgrows the page cache (a spill
// syncs the journal, fills in its header and begins a second one), then
// two short ones. Each begins by changing the file's first page, as every
// commit of the program journals it before its COMMIT (Transaction).
const std::array<const char *, 3> kChanges = {
    "UPDATE prova SET x = randomblob(3000)",
    "UPDATE prova SET x = randomblob(3000) WHERE rowid = 1",
    "UPDATE prova SET x = randomblob(3000) WHERE rowid <= 3",
};

Finding unchecked(const std::string &why)
{
    return Finding{Finding::Kind::Unchecked, why};
}

} // namespace

Finding probe(const char *vfs)
{
    static std::mutex probing; // (one recording at a time)
    const std::lock_guard<std::mutex> lock(probing);
    const char *through = vfs ? vfs : journaltrace::name();
    const journaltrace::Recording recording;
    Record record;
    {
        ScratchFile scratch(through);
        if (!scratch.opened() || !scratch.run(setUp()))
            return unchecked(scratch.failure());
        for (std::size_t i = 0; i < kChanges.size(); ++i) {
            Span span;
            span.begin = recording.size();
            if (!scratch.run("BEGIN IMMEDIATE; PRAGMA user_version = " + std::to_string(i + 1) + "; " + kChanges[i]))
                return unchecked(scratch.failure());
            span.commit = recording.size();
            if (!scratch.run("COMMIT"))
                return unchecked(scratch.failure());
            span.end = recording.size();
            record.transactions.push_back(span);
            record.afterCommit.push_back(journalStartAt(recording.databaseName() + "-journal"));
        }
    }
    record.steps = recording.steps();
    record.headerSize = recording.headerSize();
    record.journals = recording.journalNames();
    record.database = recording.databaseName();
    if (std::optional<std::string> found = firstDifference(record))
        return Finding{Finding::Kind::Differs, *found};
    return Finding{};
}

namespace {

std::mutex g_decision;
std::optional<bool> g_holds;
const char *g_probedThrough = nullptr;

// The log's line for a SQLite whose journal the layer is not used with.
QString fallbackLine(const Finding &found)
{
    const QString version = QString::fromLatin1(sqlite3_libversion());
    const QString why = QString::fromStdString(found.why);
    if (found.kind == Finding::Kind::Unchecked)
        return QStringLiteral("Não foi possível verificar como o SQLite %1 grava o diário (%2); o programa usa o "
                              "tratamento do diário do próprio SQLite.")
            .arg(version, why);
    return QStringLiteral("O SQLite %1 grava o diário de um modo que esta versão do programa não conhece (%2); o "
                          "programa usa o tratamento do diário do próprio SQLite.")
        .arg(version, why);
}

} // namespace

bool layerHolds()
{
    const std::lock_guard<std::mutex> lock(g_decision);
    if (!g_holds) {
        const Finding found = probe(g_probedThrough);
        g_holds = found.kind == Finding::Kind::Holds;
        if (!*g_holds)
            qCWarning(logStore).noquote() << fallbackLine(found);
    }
    return *g_holds;
}

void probeAgainThrough(const char *vfs)
{
    const std::lock_guard<std::mutex> lock(g_decision);
    g_holds.reset();
    g_probedThrough = vfs;
}

} // namespace zelto::journalprobe
