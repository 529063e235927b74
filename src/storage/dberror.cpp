#include "storage/dberror.h"

#include "core/logging.h"
#include "storage/database.h"
#include "storage/sqlitecode.h"

#include <QDebug>
#include <QStringList>

#include <optional>

namespace zelto {

namespace {

using namespace sqlite;

// A usual cause: the sentence the operator is shown, and the same cause in
// a few words for a longer sentence. Both come from one place, and the few
// words are the sentence's own, so a notice and a message about the same
// failure never name it in different words.
struct Cause {
    QString sentence;
    QString words;
};

std::optional<Cause> usualCause(int code)
{
    if (code == BusyOwnWriter)
        return Cause{QStringLiteral("O banco de dados está ocupado com a gravação de eventos deste programa, que o "
                                    "disco não concluiu a tempo; tente novamente."),
                     QStringLiteral("o banco de dados está ocupado com a gravação de eventos deste programa")};
    switch (primary(code)) {
    case ReadOnly:
    case Perm:
        return Cause{QStringLiteral("O banco de dados não pode ser alterado: o arquivo ou a pasta Dados é somente "
                                    "leitura. Verifique as permissões."),
                     QStringLiteral("o arquivo ou a pasta Dados é somente leitura")};
    case Busy:
    case Locked:
        return Cause{StorageError::busyText(), QStringLiteral("o banco de dados está ocupado por outro programa")};
    case Full:
        return Cause{QStringLiteral("O disco está cheio; libere espaço e tente novamente."),
                     QStringLiteral("o disco está cheio")};
    case IoErr:
        return Cause{QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; verifique o disco e "
                                    "tente novamente."),
                     QStringLiteral("erro de leitura ou gravação no disco do banco de dados")};
    case CantOpen:
        return Cause{QStringLiteral("O arquivo do banco de dados não pode ser aberto; verifique o arquivo e a pasta "
                                    "Dados."),
                     QStringLiteral("o arquivo do banco de dados não pode ser aberto")};
    case Corrupt:
    case NotADb:
        return Cause{QStringLiteral("O arquivo do banco de dados está danificado; substitua-o por uma cópia de "
                                    "segurança."),
                     QStringLiteral("o arquivo do banco de dados está danificado")};
    default:
        return std::nullopt;
    }
}

// Whether the message of a failure of the driver is a sentence of ours: one
// that carries the driver's text apart, or a missing table's (whose code
// says so even where only the message and the code were kept).
bool ownSentence(const StorageError &error)
{
    return !error.detail().isEmpty() || error.code() == NoSuchTable;
}

// A sentence of ours as a few words inside a longer one: "Tabela X não
// encontrada no banco de dados Y" becomes "tabela X não encontrada …".
QString asWords(QString sentence)
{
    if (sentence.endsWith(QLatin1Char('.')))
        sentence.chop(1);
    if (!sentence.isEmpty())
        sentence[0] = sentence.at(0).toLower();
    return sentence;
}

// The usual cause of a failure of the driver. A file that is no database
// at all when it is opened keeps the sentence that names it ("Arquivo de
// banco de dados inválido: ...").
std::optional<Cause> usualCause(const StorageError &error)
{
    if (primary(error.code()) == NotADb && !error.detail().isEmpty())
        return std::nullopt;
    return usualCause(error.code());
}

} // namespace

QString databaseErrorText(const StorageError &error)
{
    if (error.code() == 0)
        return error.message();
    logDatabaseFailure(error);
    if (const auto cause = usualCause(error))
        return cause->sentence;
    // A sentence of ours with the driver's text kept apart ("Arquivo de banco
    // de dados inválido: ...") says what failed; the driver's text never does.
    if (ownSentence(error))
        return error.message();
    return QStringLiteral("Erro no banco de dados; a operação não foi concluída.");
}

void logDatabaseFailure(const StorageError &error, const QString &subject, const QString &outcome)
{
    if (error.code() == 0) {
        // A sentence of ours, as a few words.
        qCWarning(logStore).noquote() << QStringLiteral("%1 (%2)%3").arg(subject, asWords(error.message()), outcome);
        return;
    }
    // SQLite's own code; what the program's mark on it adds is said in words.
    QString code = QString::number(reported(error.code())) + QStringLiteral(" do SQLite");
    if (error.code() == BusyOwnWriter)
        code += QStringLiteral(
            "; o bloqueio é da gravação de eventos deste programa, que o disco não concluiu a tempo");
    qCWarning(logStore).noquote() << QStringLiteral("%1 (código %2): %3%4")
                                         .arg(subject, code,
                                              error.detail().isEmpty() ? error.message() : error.detail(), outcome);
}

void logDatabaseFailure(const StorageError &error)
{
    if (error.code() != 0)
        logDatabaseFailure(error, QStringLiteral("Banco de dados"), QString());
}

QString registryUnreadableText(const QString &cause)
{
    return QStringLiteral("Não foi possível ler o cadastro de dispositivos (%1).").arg(cause);
}

QString databaseFailureCause(const StorageError &error)
{
    if (error.code() == 0)
        return error.message();
    if (const auto cause = usualCause(error))
        return cause->words;
    // The sentence of ours databaseErrorText() shows ("Tabela Vek_EquiMov1
    // não encontrada …", "Arquivo de banco de dados inválido: …").
    if (ownSentence(error))
        return asWords(error.message());
    return QStringLiteral("erro no banco de dados");
}

QString missingTablesText(const QStringList &tables, const QString &file)
{
    const QString what = tables.size() == 1
                             ? QStringLiteral("Tabela %1 não encontrada").arg(tables.first())
                             : QStringLiteral("Tabelas %1 não encontradas").arg(tables.join(QStringLiteral(", ")));
    return QStringLiteral("%1 no banco de dados %2").arg(what, file);
}

} // namespace zelto
