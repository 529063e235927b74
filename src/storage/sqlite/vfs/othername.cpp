#include "storage/sqlite/vfs/othername.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace zelto::guardedvfs {

namespace {

// How deep below the working folder a folder is looked into, and how many
// entries are looked at in all.
constexpr int kDepth = 2;
constexpr int kEntries = 20000;

struct Search {
    const struct stat &file;
    std::string skipped; // the name looked from, relative to the working folder
    int entriesLeft = kEntries;
};

// Looks through the folder `dir` (its descriptor, taken over) whose name
// relative to the working folder is `prefix` ("" for the working folder).
std::optional<std::string> lookIn(int dir, const std::string &prefix, int depth, Search &search)
{
    DIR *entries = ::fdopendir(dir);
    if (!entries) {
        ::close(dir);
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (!found && search.entriesLeft-- > 0) {
        // (A stream of its own, read on this thread alone.)
        const dirent *entry = ::readdir(entries); // NOLINT(concurrency-mt-unsafe)
        if (!entry)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const std::string name = prefix + entry->d_name;
        struct stat status {
        };
        if (::fstatat(::dirfd(entries), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0
            || status.st_dev != search.file.st_dev)
            continue;
        if (S_ISREG(status.st_mode) && status.st_ino == search.file.st_ino && name != search.skipped)
            found = name;
        else if (S_ISDIR(status.st_mode) && depth < kDepth) {
            const int inner = ::openat(::dirfd(entries), entry->d_name,
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (inner >= 0)
                found = lookIn(inner, name + "/", depth + 1, search);
        }
    }
    ::closedir(entries);
    return found;
}

} // namespace

std::optional<std::string> otherNameNear(const std::string &path, const struct stat &status)
{
    // (SQLite names a journal by its full path; a relative one is taken
    // from the working folder.)
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return std::nullopt;
    const std::string folder = path.substr(0, slash);
    const std::size_t above = folder.rfind('/');
    const std::string working = above == std::string::npos ? std::string(".") : folder.substr(0, above);
    Search search{status, above == std::string::npos ? path : path.substr(above + 1)};
    const int dir = ::open(working.empty() ? "/" : working.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dir < 0)
        return std::nullopt;
    return lookIn(dir, "", 0, search);
}

} // namespace zelto::guardedvfs
