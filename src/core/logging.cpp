#include "core/logging.h"

namespace zelto {

Q_LOGGING_CATEGORY(logStore, "zelto.store")
Q_LOGGING_CATEGORY(logLink, "zelto.link")
Q_LOGGING_CATEGORY(logSqlite, "zelto.sqlite")
Q_LOGGING_CATEGORY(logRegistry, "zelto.registry")
Q_LOGGING_CATEGORY(logSound, "zelto.sound")
Q_LOGGING_CATEGORY(logUi, "zelto.ui")
Q_LOGGING_CATEGORY(logExit, "zelto.exit")

} // namespace zelto
