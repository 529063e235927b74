#pragma once

// The categories of the program's log lines (standard error). Each line says
// the category it is in before its text, and QT_LOGGING_RULES silences or
// shows a category by name, e.g. QT_LOGGING_RULES="zelto.link.warning=false".

#include <QLoggingCategory>

namespace zelto {

// zelto.store: the database, the event rows and their writer, the mode file.
Q_DECLARE_LOGGING_CATEGORY(logStore)
// zelto.link: the devices' connections and their engines.
Q_DECLARE_LOGGING_CATEGORY(logLink)
// zelto.sqlite: SQLite's own words of what befell the file (sqlite/vfs/sqlitelog.h).
Q_DECLARE_LOGGING_CATEGORY(logSqlite)
// zelto.registry: the registry of devices (Vek_Equi) as it is read: a bad
// value in it, more rows than a read takes, a read that failed.
Q_DECLARE_LOGGING_CATEGORY(logRegistry)
// zelto.sound: the audible alarm.
Q_DECLARE_LOGGING_CATEGORY(logSound)
// zelto.ui: the windows, their pictures and translations, and what a message
// box would have said when none can be shown.
Q_DECLARE_LOGGING_CATEGORY(logUi)
// zelto.exit: the end of the program by a signal.
Q_DECLARE_LOGGING_CATEGORY(logExit)

} // namespace zelto
