/*
 * Keeps a failure's message twice, as UTF-8 for what() and as a QString, and tells lock failures
 * by their code.
 */
#include "storage/sqlite/failure/storageerror.h"

#include "storage/sqlite/failure/sqlitecode.h"

namespace zelto {

StorageError::StorageError(const QString &message, int code, const QString &detail)
    : std::runtime_error(message.toStdString()), m_message(message), m_code(code), m_detail(detail)
{
}

bool StorageError::isBusyCode(int code)
{
    // Extended codes count too: BusyOwnWriter, 0x8005, has the low byte 5.
    return sqlite::primary(code) == sqlite::Busy || sqlite::primary(code) == sqlite::Locked;
}

QString StorageError::busyText()
{
    return QStringLiteral("O banco de dados está ocupado por outro programa; tente novamente.");
}

} // namespace zelto
