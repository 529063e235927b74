#include "storage/dberror.h"

#include "storage/database.h"
#include "storage/sqlitecode.h"

#include <QDebug>

#include <optional>

namespace zelto {

namespace {

using namespace sqlite;

// A usual cause: the sentence the operator is shown, and the same cause in
// a few words for a longer sentence. Both come from one place, so a notice
// and a message about the same failure never name different causes.
struct Cause {
    QString sentence;
    QString words;
};

std::optional<Cause> usualCause(int code)
{
    if (code == BusyOwnWriter)
        return Cause{QStringLiteral("O banco de dados está ocupado com a gravação de eventos deste programa, que o "
                                    "disco não concluiu a tempo; tente novamente."),
                     QStringLiteral("banco de dados ocupado com a gravação de eventos deste programa")};
    switch (primary(code)) {
    case ReadOnly:
    case Perm:
        return Cause{QStringLiteral("O banco de dados não pode ser alterado: o arquivo ou a pasta Dados é somente "
                                    "leitura. Verifique as permissões."),
                     QStringLiteral("banco de dados somente para leitura")};
    case Busy:
    case Locked:
        return Cause{StorageError::busyText(), QStringLiteral("banco de dados bloqueado por outro programa")};
    case Full:
        return Cause{QStringLiteral("O disco está cheio; libere espaço e tente novamente."),
                     QStringLiteral("disco cheio")};
    case IoErr:
        return Cause{QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; verifique o disco e "
                                    "tente novamente."),
                     QStringLiteral("erro de leitura ou gravação no disco")};
    case CantOpen:
        return Cause{QStringLiteral("O arquivo do banco de dados não pode ser aberto; verifique o arquivo e a pasta "
                                    "Dados."),
                     QStringLiteral("arquivo do banco de dados inacessível")};
    case Corrupt:
    case NotADb:
        return Cause{QStringLiteral("O arquivo do banco de dados está danificado; substitua-o por uma cópia de "
                                    "segurança."),
                     QStringLiteral("arquivo do banco de dados danificado")};
    default:
        return std::nullopt;
    }
}

} // namespace

QString databaseErrorText(const StorageError &error)
{
    if (error.code() == 0)
        return error.message();
    logDatabaseFailure(error);
    // A file that is no database at all when it is opened keeps the sentence
    // that names it ("Arquivo de banco de dados inválido: ...").
    const bool namesTheFile = primary(error.code()) == NotADb && !error.detail().isEmpty();
    if (const auto cause = usualCause(error.code()); cause && !namesTheFile)
        return cause->sentence;
    // A sentence of ours with the driver's text kept apart ("Arquivo de banco
    // de dados inválido: ...") says what failed; the driver's text never does.
    if (!error.detail().isEmpty())
        return error.message();
    return QStringLiteral("Erro no banco de dados; a operação não foi concluída.");
}

void logDatabaseFailure(const StorageError &error)
{
    if (error.code() == 0)
        return;
    qWarning().noquote() << QStringLiteral("Banco de dados (código %1): %2")
                                .arg(error.code())
                                .arg(error.detail().isEmpty() ? error.message() : error.detail());
}

QString registryUnreadableText(const QString &cause)
{
    return QStringLiteral("Não foi possível ler o cadastro de dispositivos (%1).").arg(cause);
}

QString databaseFailureCause(const StorageError &error)
{
    if (error.code() == 0)
        return error.message();
    if (const auto cause = usualCause(error.code()))
        return cause->words;
    return QStringLiteral("erro no banco de dados");
}

} // namespace zelto
