#include "storage/dberror.h"

#include "storage/database.h"

#include <QDebug>

namespace zelto {

namespace {

// Primary SQLite result codes (the low byte of an extended code).
enum SqliteCode {
    Perm = 3,
    Busy = 5,
    Locked = 6,
    ReadOnly = 8,
    IoErr = 10,
    Full = 13,
    CantOpen = 14,
};

} // namespace

QString databaseErrorText(const StorageError &error)
{
    if (error.code() == 0)
        return error.message();

    qWarning().noquote() << QStringLiteral("Banco de dados (código %1): %2").arg(error.code()).arg(error.detail().isEmpty() ? error.message() : error.detail());

    switch (error.code() & 0xff) {
    case ReadOnly:
    case Perm:
        return QStringLiteral("O banco de dados não pode ser alterado: o arquivo ou a pasta Dados é somente "
                              "leitura. Verifique as permissões.");
    case Busy:
    case Locked:
        return StorageError::busyText();
    case Full:
        return QStringLiteral("O disco está cheio; libere espaço e tente novamente.");
    case IoErr:
        return QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; verifique o disco e tente "
                              "novamente.");
    default:
        return QStringLiteral("Erro no banco de dados; a operação não foi concluída.");
    }
}

QString databaseFailureCause(const StorageError &error)
{
    switch (error.code() & 0xff) {
    case Busy:
    case Locked:
        return QStringLiteral("banco de dados bloqueado por outro programa");
    case ReadOnly:
        return QStringLiteral("banco de dados somente para leitura");
    case IoErr:
        return QStringLiteral("erro de leitura ou gravação no disco");
    case Full:
        return QStringLiteral("disco cheio");
    case CantOpen:
        return QStringLiteral("arquivo do banco de dados inacessível");
    default:
        return error.message();
    }
}

} // namespace zelto
