#include "storage/sqlite/failure/sqlfailure.h"

#include "core/showntext.h"
#include "storage/sqlite/failure/damagedfiles.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/locks/ownwriterlock.h"
#include "storage/sqlite/vfs/guardedvfs.h"
#include "storage/sqlite/vfs/journalvfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace zelto::sql {

namespace {

const char *const kFileProperty = "zeltoDatabaseFile";

// What the system says to a write of the database: the file (when it is
// there) and its folder, where SQLite makes its journal. access() answers as
// the system would to a write: a read-only mount, an immutable file and
// missing permissions all refuse it, for the superuser as well. A folder
// that is gone (removed, or its disk unmounted) refuses nothing: the file
// cannot be opened there at all; nor can a file gone from a folder that
// stays (moved or removed while open, SQLite failing to look at it).
enum class WriteAccess { Allowed, Refused, Gone };

WriteAccess writeAccess(const QString &file)
{
    const QByteArray path = QFile::encodeName(file);
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    if (::access(folder.constData(), W_OK) != 0)
        return errno == ENOENT || errno == ENOTDIR ? WriteAccess::Gone : WriteAccess::Refused;
    if (::access(path.constData(), F_OK) != 0)
        return errno == ENOENT ? WriteAccess::Gone : WriteAccess::Allowed;
    if (::access(path.constData(), W_OK) == 0)
        return WriteAccess::Allowed;
    return WriteAccess::Refused;
}

// The table a statement named that the file does not hold (another program
// dropped it): SQLite's general error, with its own words "no such table:
// [schema.]name" (SQLite's messages are not translated).
QString missingTable(const QSqlError &error)
{
    if (sqlite::primary(error.nativeErrorCode().toInt()) != sqlite::Error)
        return {};
    static const QRegularExpression pattern(QStringLiteral("^no such table: (?:[^.]+\\.)?(.+)$"));
    const QRegularExpressionMatch match = pattern.match(error.databaseText().trimmed());
    return match.hasMatch() ? match.captured(1) : QString();
}

// What the guard refused at a name beside the file, in the operator's words.
QString thingWords(guardedvfs::Thing thing)
{
    using guardedvfs::Thing;
    switch (thing) {
    case Thing::Folder:
        return QStringLiteral("uma pasta de outro programa");
    case Thing::SymbolicLink:
        return QStringLiteral("um link simbólico de outro programa");
    case Thing::Pipe:
        return QStringLiteral("um pipe nomeado de outro programa");
    case Thing::Socket:
        return QStringLiteral("um soquete de outro programa");
    case Thing::Device:
        return QStringLiteral("um arquivo de dispositivo");
    case Thing::OtherNames:
        return QStringLiteral("um arquivo com outros nomes no disco (links)");
    case Thing::Database:
        return QStringLiteral("o próprio arquivo do banco de dados, com outro nome (um link)");
    case Thing::OtherUser:
        return QStringLiteral("um arquivo de outro usuário");
    case Thing::PutMeanwhile:
        return QStringLiteral("um arquivo que outro programa pôs lá durante a abertura");
    case Thing::JournalWithOtherNames:
        return QStringLiteral("um diário a desfazer com outros nomes no disco (links)");
    case Thing::SuperJournal:
        return QStringLiteral("um diário que nomeia outro arquivo");
    }
    return QStringLiteral("um arquivo de outro programa");
}

// Whether `journal` (a name in the program's terms) is another database's
// journal than `file`'s: the name less "-journal" is a file, not `file`.
bool anotherDatabasesJournal(const QString &journal, const QString &file)
{
    const QString suffix = QStringLiteral("-journal");
    if (!journal.endsWith(suffix))
        return false;
    struct stat other {
    };
    struct stat own {
    };
    return ::stat(QFile::encodeName(journal.chopped(suffix.size())).constData(), &other) == 0 && S_ISREG(other.st_mode)
           && ::stat(QFile::encodeName(file).constData(), &own) == 0
           && (other.st_dev != own.st_dev || other.st_ino != own.st_ino);
}

// The sentence of the journal beside `file` that the guard refused for what
// its bytes are (guardedvfs.h): pages to play back in a file with other
// names, or a super-journal named.
QString journalRefusedText(const QString &file, const guardedvfs::Refusal &refusal)
{
    const QString journal = file + QStringLiteral("-journal");
    const QString unchanged = QStringLiteral("nada foi alterado no arquivo.");
    if (refusal.thing == guardedvfs::Thing::SuperJournal)
        return QStringLiteral("O banco de dados não pode ser usado: o diário %1 termina com o nome de outro arquivo, "
                              "%2, como o diário de uma transação de vários bancos de dados, que o programa nunca faz: "
                              "desfazer uma gravação por ele faria o SQLite apagar esse arquivo. O diário e o arquivo "
                              "%2 foram deixados como estavam; %3")
            .arg(journal, QString::fromLocal8Bit(refusal.superJournal.c_str()), unchanged);
    const QString other = refusal.otherName.empty()
                              ? QString()
                              : QDir::cleanPath(QFileInfo(file).path() + QStringLiteral("/../")
                                                + QString::fromLocal8Bit(refusal.otherName.c_str()));
    if (!other.isEmpty() && anotherDatabasesJournal(other, file))
        return QStringLiteral("O banco de dados não pode ser usado: o nome %1, do diário que o SQLite mantém ao lado "
                              "do arquivo, é um link para %2, o diário de outro banco de dados, com uma gravação a "
                              "desfazer que não é deste arquivo. Remova o nome %1 (o outro banco de dados precisa do "
                              "seu diário) e inicie o programa de novo; %3")
            .arg(journal, other, unchanged);
    const QString named = other.isEmpty() ? QStringLiteral("tem também outro nome em outro lugar do disco (um link)")
                                          : QStringLiteral("é o mesmo arquivo que %1 (um link)").arg(other);
    return QStringLiteral("O banco de dados não pode ser usado: o diário %1 guarda uma gravação interrompida a "
                          "desfazer, e %2: desfeita pelo programa, ela seria desfeita de novo por esse outro nome, "
                          "sobre o arquivo já em uso. Remova esse outro nome (uma cópia da pasta Dados se faz sem "
                          "links com cp -a, não cp -al) e inicie o programa de novo; %3")
        .arg(journal, named, unchanged);
}

// The refusal of a name beside `file` that made SQLite's open fail, if the
// guard refused one there (and it still stands).
std::optional<StorageError> companionTaken(const QSqlError &error, const QString &file)
{
    const std::optional<guardedvfs::Refusal> refusal = guardedvfs::takeRefusal();
    if (!refusal)
        return std::nullopt;
    const QString path = QString::fromLocal8Bit(refusal->path.c_str());
    if (refusal->thing == guardedvfs::Thing::JournalWithOtherNames || refusal->thing == guardedvfs::Thing::SuperJournal)
        return StorageError(journalRefusedText(file, *refusal), sqlite::CompanionTaken, error.text());
    for (const QString &suffix : {QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")})
        if (path.endsWith(suffix))
            return StorageError(companionTakenText(file, suffix, thingWords(refusal->thing)), sqlite::CompanionTaken,
                                error.text());
    return std::nullopt;
}

// "por" joined with the article `thing` begins with, as Portuguese says it
// ("pelo próprio arquivo", "por um pipe").
QString byWhat(const QString &thing)
{
    static const std::pair<QLatin1String, QLatin1String> contracted[] = {
        {QLatin1String("o "), QLatin1String("pelo ")},
        {QLatin1String("a "), QLatin1String("pela ")},
        {QLatin1String("os "), QLatin1String("pelos ")},
        {QLatin1String("as "), QLatin1String("pelas ")},
    };
    for (const auto &[article, joined] : contracted)
        if (thing.startsWith(article))
            return joined + thing.mid(article.size());
    return QStringLiteral("por ") + thing;
}

} // namespace

QString companionTakenText(const QString &file, const QString &suffix, const QString &thing)
{
    const QString name = file + suffix;
    if (suffix == QStringLiteral("-journal"))
        return QStringLiteral("O banco de dados não pode ser usado: o nome %1, do diário que o SQLite mantém ao lado "
                              "do arquivo, está ocupado %2; nada foi alterado no arquivo.")
            .arg(name, byWhat(thing));
    return QStringLiteral("O banco de dados está em modo WAL e não pode ser usado: o nome %1, de que esse modo "
                          "precisa, está ocupado %2; nada foi alterado no arquivo.")
        .arg(name, byWhat(thing));
}

sqlite3 *sqliteHandle(const QSqlDatabase &db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

void setDatabaseFile(const QSqlDatabase &connection, const QString &file)
{
    if (QSqlDriver *driver = connection.driver())
        driver->setProperty(kFileProperty, file);
}

QString databaseFile(const QSqlDriver *driver)
{
    return driver ? driver->property(kFileProperty).toString() : QString();
}

int resultCode(const QSqlError &error, const QString &file)
{
    // A failure the driver reports without an SQLite code still came from
    // the driver: it counts as SQLite's general error (1), never as 0.
    const int code = error.nativeErrorCode().toInt();
    if (code == 0)
        return sqlite::Error;
    if (code == sqlite::ReadOnlyDbMoved)
        return sqlite::CantOpen;
    switch (sqlite::primary(code)) {
    case sqlite::Perm:
    case sqlite::IoErr:
    case sqlite::CantOpen:
    case sqlite::ReadOnly:
        if (file.isEmpty())
            break;
        switch (writeAccess(file)) {
        case WriteAccess::Refused:
            return sqlite::ReadOnly;
        case WriteAccess::Gone:
            return sqlite::CantOpen;
        case WriteAccess::Allowed:
            break;
        }
        break;
    default:
        break;
    }
    return code;
}

// The most of the database's own words a failure keeps: a message's worth,
// all of it shown where the operator reads it whole (the band's details
// window), ended by "…" where it goes on; a trigger's message comes from
// whatever another program put in the file.
constexpr int kKeptReasonSize = kShownTextSize;

StorageError failure(const QSqlError &error, const QString &file)
{
    const int code = resultCode(error, file);
    if (StorageError::isBusyCode(code))
        return StorageError(StorageError::busyText(), code, error.text());
    if (const QString table = missingTable(error); !table.isEmpty())
        return StorageError(missingTablesText({table}, file), sqlite::NoSuchTable, error.text());
    if (sqlite::primary(code) == sqlite::CantOpen && !file.isEmpty())
        if (std::optional<StorageError> taken = companionTaken(error, file))
            return *taken;
    if (sqlite::primary(code) == sqlite::Corrupt && !file.isEmpty())
        if (const std::optional<std::string> why = takeDamageFound()) {
            // The file's damage, found by the program's own look: refused
            // by every later opening, and no table's own failure.
            DamagedFiles::instance().add(file);
            return StorageError(damagedSentence(file), sqlite::FileDamaged,
                                QStringLiteral("%1 %2 (%3)").arg(file, QString::fromStdString(*why), error.text()));
        }
    QString text = QStringLiteral("Erro no banco de dados: %1").arg(error.text());
    const int reported = error.nativeErrorCode().toInt();
    if (reported != 0 && reported != code) {
        text += code == sqlite::ReadOnly
                    ? QStringLiteral(" (código %1 do SQLite; o arquivo ou a pasta não aceita gravação)").arg(reported)
                    : QStringLiteral(" (código %1 do SQLite; o arquivo não está mais onde estava)").arg(reported);
    }
    StorageError raised(text, code);
    // The database's own words where the code says no more than "refused"
    // or "error": a trigger's message, the constraint that failed, a view
    // written to, a function a trigger calls that does not exist.
    if (sqlite::primary(code) == sqlite::Constraint || sqlite::primary(code) == sqlite::Error)
        raised.withReason(shownText(error.databaseText().simplified(), kKeptReasonSize, 1));
    return raised;
}

StorageError failure(const QSqlError &error, const QSqlDriver *driver)
{
    StorageError raised = failure(error, databaseFile(driver));
    if (raised.isBusy() && driver && driver->property(kOwnWriterOutlasted).toBool())
        return StorageError(raised.message(), sqlite::BusyOwnWriter, raised.detail());
    return raised;
}

} // namespace zelto::sql
