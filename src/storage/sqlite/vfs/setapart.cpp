#include "storage/sqlite/vfs/setapart.h"

#include "core/logging.h"

#include <QString>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>

namespace zelto::guardedvfs {

namespace {

// What the name of a new file for `path` adds to it: "<path>.zelto-<process
// id>-<count>".
constexpr std::string_view kFreshMark = ".zelto-";

// The folder of `path`, and its last part.
std::string folderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string lastPartOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Syncs the folder of `path`, as SQLite syncs a journal's folder (a failure
// passed over).
void syncFolderOf(const std::string &path)
{
    if (const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// Makes a new file beside `path`, of `permissions` whatever the umask, and
// the database's owner's where the program runs as root (as SQLite makes a
// journal), under a name no file holds (a leftover of a set-apart cut short
// that could not be removed is passed by): its descriptor and name, or -1.
int makeFresh(const std::string &path, mode_t permissions, const struct stat &database, std::string &fresh)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        fresh = path + std::string(kFreshMark) + std::to_string(::getpid()) + "-"
                + std::to_string(counter.fetch_add(1));
        const int made = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                permissions);
        if (made < 0 && errno == EEXIST)
            continue;
        if (made < 0)
            return -1;
        (void)::fchmod(made, permissions);
        if (::geteuid() == 0)
            (void)::fchown(made, database.st_uid, database.st_gid);
        return made;
    }
    return -1;
}

// The log's line of a journal's name set apart from the file with other
// names that stood there.
void tellSetApart(const char *path, SetApartFrom from)
{
    const QString name = QString::fromLocal8Bit(path);
    if (from == SetApartFrom::Database) {
        qCInfo(logStore).noquote()
            << QStringLiteral("O nome %1, do diário do banco de dados, era outro nome do próprio arquivo do banco de "
                              "dados (um link): um diário novo, vazio, tomou o lugar desse nome, e nada foi gravado no "
                              "banco de dados por ele.")
                   .arg(name);
        return;
    }
    qCInfo(logStore).noquote()
        << QStringLiteral("O diário %1 do banco de dados tinha também outro nome no disco (uma cópia da pasta Dados "
                          "feita com links, por exemplo): esse outro nome ficou com ele como estava, e um diário novo, "
                          "vazio (não havia nada nele a desfazer), tomou o seu lugar.")
               .arg(name);
}

// Whether `name` is of the pattern of a new file for the journal named
// `journal` (its last part): "<journal>.zelto-<digits>-<digits>".
bool freshNameOf(std::string_view name, std::string_view journal)
{
    if (!name.starts_with(journal) || !name.substr(journal.size()).starts_with(kFreshMark))
        return false;
    const std::string_view numbers = name.substr(journal.size() + kFreshMark.size());
    const std::size_t dash = numbers.find('-');
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(numbers.substr(0, dash)) && digits(numbers.substr(dash + 1));
}

} // namespace

void setApart(const char *path, const struct stat &seen, const struct stat &database, SetApartFrom from)
{
    std::string fresh;
    const int made = makeFresh(path, seen.st_mode & 0777, database, fresh);
    if (made < 0)
        return;
    bool done = ::fsync(made) == 0;
    ::close(made);
    struct stat now {
    };
    done = done && ::lstat(path, &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino
           && ::rename(fresh.c_str(), path) == 0;
    if (!done) {
        ::unlink(fresh.c_str());
        return;
    }
    syncFolderOf(path);
    tellSetApart(path, from);
}

void removeLeftovers(const char *path, const struct stat &database)
{
    static std::mutex looked;
    static std::set<std::string> names;
    {
        const std::lock_guard lock(looked);
        if (!names.insert(path).second)
            return;
    }
    const std::string folder = folderOf(path);
    const std::string journal = lastPartOf(path);
    DIR *entries = ::opendir(folder.c_str());
    if (!entries)
        return;
    // (A stream of its own, read on this thread alone.)
    while (const dirent *entry = ::readdir(entries)) { // NOLINT(concurrency-mt-unsafe)
        struct stat status {
        };
        if (!freshNameOf(entry->d_name, journal)
            || ::fstatat(::dirfd(entries), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
            || (status.st_uid != database.st_uid && status.st_uid != ::geteuid())
            || ::unlinkat(::dirfd(entries), entry->d_name, 0) != 0)
            continue;
        qCInfo(logStore).noquote()
            << QStringLiteral("O arquivo %1, que uma troca do diário do banco de dados cortada (por uma queda de "
                              "energia) deixou ao lado dele, foi removido (%2 bytes).")
                   .arg(QString::fromLocal8Bit((folder + entry->d_name).c_str()))
                   .arg(qint64(status.st_size));
    }
    ::closedir(entries);
}

} // namespace zelto::guardedvfs
