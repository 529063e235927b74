#pragma once

// What the parts of the main window share. Only the window's own files
// include this.

#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"

#include <QString>

#include <exception>

namespace zelto::menuwindow {

// What the operator reads when an action failed: a refusal of the database in
// a Portuguese sentence (the driver's text goes to the log), anything else as
// it was raised.
inline QString failureText(const std::exception &error)
{
    if (const auto *storage = dynamic_cast<const StorageError *>(&error))
        return databaseErrorText(*storage);
    return QString::fromUtf8(error.what());
}

} // namespace zelto::menuwindow
