#pragma once

// Another name of a file with hard links, looked for near it: the kernel
// keeps no file's names, so they are found only by looking through folders.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace zelto::guardedvfs {

// A name other than `path` of the file `status` (a regular file with other
// names on the disk), looked for in the folder above `path`'s folder (the
// working folder, above Dados/) and in its folders two deep, on the file's
// own device, through no symbolic link, and in a bounded number of entries:
// relative to that folder ("Dados.bak/VEK_equi.db-journal"), or none when
// none was found there.
std::optional<std::string> otherNameNear(const std::string &path, const struct stat &status);

} // namespace zelto::guardedvfs
