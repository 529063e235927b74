#pragma once

#include <QString>

#include <sys/types.h>

namespace zelto::pendingfile {

// The file a write fills under a fixed name beside the file it then takes
// the place of (the mode file's ModeFile::pendingPath()), and what else may
// stand at that name. Only the program's own file there is ever removed or
// renamed; whatever another program put there is left as it is.
//
// The program's own is a file this process made there (make) and has not
// removed nor renamed since, known by its device and inode; and, at the
// start only (`afterACut`), what a power cut during a write of an earlier
// run leaves: a regular file of a single name, the user's own, no larger
// than `maxBytes`. Anything else is another program's: a folder, a link (to
// anything or to nothing), a pipe, a socket, a device, a file with other
// names on the disk, and, once the program runs, any file it did not make.
struct Standing {
    enum class Kind { Nothing, Own, Other };
    Kind kind = Kind::Nothing;
    QString what; // another program's: what it is, in the operator's words ("uma pasta")
    dev_t device = 0;
    ino_t inode = 0;
};

Standing lookAt(const QString &pending, bool afterACut, qint64 maxBytes);

// Removes the program's own file `seen` found at `pending`, only while it
// still stands there; true when removed.
bool removeOwn(const QString &pending, const Standing &seen);

// Makes a new file at `pending` (nothing may stand there; a link is never
// followed), the program's own until removed or renamed (taken()): its
// descriptor, or -1 with errno set. `made` tells which file it is.
int make(const QString &pending, mode_t permissions, Standing &made);

// Whether `made` still stands at `pending`.
bool stillThere(const QString &pending, const Standing &made);

// Forgets `made`, which has taken another name.
void taken(const Standing &made);

} // namespace zelto::pendingfile
