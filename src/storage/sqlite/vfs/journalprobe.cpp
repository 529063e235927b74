#include "storage/sqlite/vfs/journalprobe.h"

#include "core/logging.h"
#include "storage/sqlite/vfs/journaltrace.h"
#include "storage/sqlite/vfs/journalvfs.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelto::journalprobe {

namespace {

using journaltrace::Call;
using journaltrace::File;
using journaltrace::JournalStart;
using journaltrace::Step;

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

// One of the probe's transactions among the steps: its first step, the
// first of its COMMIT, and the one past the COMMIT's last.
struct Span {
    std::size_t begin = 0;
    std::size_t commit = 0;
    std::size_t end = 0;
};

// What the probe recorded: the steps, the transactions among them, and
// after each COMMIT the journal's first bytes on the disk.
struct Record {
    std::vector<Step> steps;
    std::vector<Span> transactions;
    std::vector<std::optional<JournalStart>> afterCommit;
    std::int64_t headerSize = 0;
    std::vector<std::string> journals;
    std::string database;
};

using Difference = std::optional<std::string>;

bool beginsWithMark(const JournalStart &start)
{
    return std::equal(journallayout::kMark.begin(), journallayout::kMark.end(), start.begin());
}

bool allZero(const JournalStart &start)
{
    return std::all_of(start.begin(), start.end(), [](unsigned char b) { return b == 0; });
}

bool isJournal(const Step &step, Call call)
{
    return step.file == File::Journal && step.call == call;
}

// Follows one transaction's journal as the layer reckons it: where its
// writes end and where its current header begins (0, then each header a
// spill of the page cache begins). A write just after a sync of the
// journal that is neither at the current header (its count filled in) nor
// at the start (the commit's zeroing) begins a new header.
struct JournalFollowed {
    std::int64_t headerSize = 0;
    std::int64_t end = 0;
    std::int64_t header = 0;
    bool justSynced = false;

    bool beginsHeader(const Step &write) const
    {
        return justSynced && end > 0 && write.offset != header && write.offset != 0;
    }
    void follow(const Step &step)
    {
        if (step.file != File::Journal)
            return;
        if (step.call == Call::Write) {
            if (beginsHeader(step))
                header = step.offset;
            end = std::max(end, step.offset + step.amount);
        }
        if (step.call == Call::Write || step.call == Call::Truncate || step.call == Call::Sync)
            justSynced = step.call == Call::Sync;
    }
};

Difference journalNamed(const Record &record)
{
    const std::string expected = record.database + "-journal";
    if (record.journals.empty()
        || !std::all_of(record.journals.begin(), record.journals.end(),
                        [&](const std::string &name) { return name == expected; }))
        return "o diário não tem o nome que o programa procura ao lado do arquivo";
    return std::nullopt;
}

Difference headerAtTheStart(const Record &record)
{
    for (const Span &t : record.transactions) {
        const auto first = std::find_if(record.steps.begin() + std::ptrdiff_t(t.begin),
                                        record.steps.begin() + std::ptrdiff_t(t.end),
                                        [](const Step &step) { return isJournal(step, Call::Write); });
        if (first == record.steps.begin() + std::ptrdiff_t(t.end) || first->offset != 0)
            return "o cabeçalho do diário não fica no início do arquivo";
    }
    return std::nullopt;
}

Difference markWhileWritten(const Record &record)
{
    for (const Span &t : record.transactions)
        for (std::size_t i = t.begin; i < t.end; ++i) {
            const Step &step = record.steps[i];
            if (step.file == File::Database && step.call == Call::Write
                && !(step.journalOnDisk && beginsWithMark(*step.journalOnDisk)))
                return "o diário não começa pela marca de um diário a desfazer enquanto o arquivo é gravado";
        }
    return std::nullopt;
}

// SQLite looks for a stale header (reads a header's mark) where the layer
// zeroes one, and begins each header where the layer reckons it.
Difference nextHeaders(const Record &record)
{
    for (const Span &t : record.transactions) {
        JournalFollowed journal{record.headerSize};
        for (std::size_t i = t.begin; i < t.end; ++i) {
            const Step &step = record.steps[i];
            const std::int64_t next = journallayout::nextHeaderAt(journal.end, record.headerSize);
            const bool look = isJournal(step, Call::Read) && step.amount == int(journallayout::kMark.size());
            if ((look || (isJournal(step, Call::Write) && journal.beginsHeader(step))) && step.offset != next)
                return "o cabeçalho seguinte do diário fica em outro lugar";
            journal.follow(step);
        }
    }
    return std::nullopt;
}

// Once the lock that keeps readers out is asked for (from RESERVED),
// nothing is written to the journal before SQLite syncs it, with the flags
// the layer's own sync of it then covers: the layer syncs it just before
// that lock, and SQLite's sync finds nothing left to sync.
Difference nothingAfterTheLock(const Record &record)
{
    int level = SQLITE_LOCK_NONE; // (followed through the set-up too)
    bool locked = false;
    for (std::size_t i = 0; i < record.steps.size(); ++i) {
        const Step &step = record.steps[i];
        const bool probed = std::any_of(record.transactions.begin(), record.transactions.end(),
                                        [i](const Span &t) { return t.begin <= i && i < t.end; });
        if (step.file == File::Database && (step.call == Call::Lock || step.call == Call::Unlock)) {
            locked = step.call == Call::Lock
                     && (locked || (probed && level == SQLITE_LOCK_RESERVED && step.amount >= SQLITE_LOCK_PENDING));
            level = step.amount;
        }
        if (!locked || step.file != File::Journal)
            continue;
        if (step.call == Call::Write || step.call == Call::Truncate)
            return "o SQLite grava o diário depois de pedir o bloqueio que deixa os leitores de fora";
        if (step.call == Call::Sync) {
            if ((step.amount & 0x0f) != SQLITE_SYNC_NORMAL)
                return "o SQLite sincroniza o diário de outro modo";
            locked = false;
        }
    }
    return std::nullopt;
}

// What a commit writes and syncs, in order: the journal's pages synced, its
// header's count written at the current header (opening with the mark) and
// synced, the file written and synced, the journal's header zeroed and
// synced.
struct Expected {
    File file;
    Call call;
    bool repeats = false; // one or more
    std::function<bool(const Step &, const JournalFollowed &)> fits = nullptr;
};

bool commitFits(const std::vector<const Step *> &written, const JournalFollowed &journal)
{
    const std::vector<Expected> order = {
        {File::Journal, Call::Sync},
        {File::Journal, Call::Write, false,
         [](const Step &s, const JournalFollowed &j) { return s.offset == j.header && beginsWithMark(s.head); }},
        {File::Journal, Call::Sync},
        {File::Database, Call::Write, true},
        {File::Database, Call::Sync},
        {File::Journal, Call::Write, false,
         [](const Step &s, const JournalFollowed &) {
             return s.offset == 0 && s.amount >= int(journallayout::kEmptiedBytes) && allZero(s.head);
         }},
        {File::Journal, Call::Sync},
    };
    std::size_t at = 0;
    for (const Expected &expected : order) {
        const auto fits = [&](const Step *step) {
            return step->file == expected.file && step->call == expected.call
                   && (!expected.fits || expected.fits(*step, journal));
        };
        if (at == written.size() || !fits(written[at]))
            return false;
        for (++at; expected.repeats && at < written.size() && fits(written[at]);)
            ++at;
    }
    return at == written.size();
}

Difference commitOrder(const Record &record)
{
    for (const Span &t : record.transactions) {
        JournalFollowed journal{record.headerSize};
        for (std::size_t i = t.begin; i < t.commit; ++i)
            journal.follow(record.steps[i]);
        std::vector<const Step *> written;
        for (std::size_t i = t.commit; i < t.end; ++i) {
            const Step &step = record.steps[i];
            if (step.call == Call::Write || step.call == Call::Sync || step.call == Call::Truncate)
                written.push_back(&step);
        }
        if (!commitFits(written, journal))
            return "as gravações e as sincronizações do fim de uma transação vêm em outra ordem";
    }
    return std::nullopt;
}

Difference emptiedAfterCommit(const Record &record)
{
    for (const std::optional<JournalStart> &start : record.afterCommit)
        if (!start || !allZero(*start))
            return "o fim de uma transação não deixa o diário ao lado do arquivo com o cabeçalho zerado";
    return std::nullopt;
}

// The first check that finds the journal otherwise than the layer relies on.
Difference firstDifference(const Record &record)
{
    for (const auto check : {&journalNamed, &headerAtTheStart, &markWhileWritten, &nextHeaders, &nothingAfterTheLock,
                             &commitOrder, &emptiedAfterCommit})
        if (Difference found = check(record))
            return found;
    return std::nullopt;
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
    if (Difference found = firstDifference(record))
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
