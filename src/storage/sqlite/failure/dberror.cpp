#include "storage/sqlite/failure/dberror.h"

#include "core/logging.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/failure/storageerror.h"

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

std::optional<Cause> usualCause(FailureKind kind)
{
    switch (kind) {
    case FailureKind::OwnWriterBusy:
        return Cause{QStringLiteral("O banco de dados está ocupado com a gravação de eventos deste programa, que o "
                                    "disco não concluiu a tempo; tente novamente."),
                     QStringLiteral("o banco de dados está ocupado com a gravação de eventos deste programa")};
    case FailureKind::ReadOnly:
        return Cause{QStringLiteral("O banco de dados não pode ser alterado: o arquivo ou a pasta Dados é somente "
                                    "leitura. Verifique as permissões."),
                     QStringLiteral("o arquivo ou a pasta Dados é somente leitura")};
    case FailureKind::Busy:
        return Cause{StorageError::busyText(), QStringLiteral("o banco de dados está ocupado por outro programa")};
    case FailureKind::Full:
        return Cause{QStringLiteral("O disco está cheio; libere espaço e tente novamente."),
                     QStringLiteral("o disco está cheio")};
    case FailureKind::Disk:
        return Cause{QStringLiteral("Erro de leitura ou gravação no disco do banco de dados; verifique o disco e "
                                    "tente novamente."),
                     QStringLiteral("erro de leitura ou gravação no disco do banco de dados")};
    case FailureKind::CantOpen:
        return Cause{QStringLiteral("O arquivo do banco de dados não pode ser aberto; verifique o arquivo e a pasta "
                                    "Dados."),
                     QStringLiteral("o arquivo do banco de dados não pode ser aberto")};
    case FailureKind::Damaged:
        return Cause{QStringLiteral("O arquivo do banco de dados está danificado; substitua-o por uma cópia de "
                                    "segurança."),
                     QStringLiteral("o arquivo do banco de dados está danificado")};
    case FailureKind::NotDriver:
    case FailureKind::OwnSentence:
    case FailureKind::MissingTable:
    case FailureKind::General:
        return std::nullopt;
    }
    return std::nullopt;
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

} // namespace

// A file that is no database at all when it is opened keeps the sentence
// that names it ("Arquivo de banco de dados inválido: ..."). A message of a
// failure of the driver is a sentence of ours when it carries the driver's
// text apart, or is a missing table's (whose code says so even where only
// the message and the code were kept).
FailureKind databaseFailureKind(const StorageError &error)
{
    const int code = error.code();
    if (code == 0)
        return FailureKind::NotDriver;
    if (code == BusyOwnWriter)
        return FailureKind::OwnWriterBusy;
    if (code == NoSuchTable)
        return FailureKind::MissingTable;
    switch (primary(code)) {
    case ReadOnly:
    case Perm:
        return FailureKind::ReadOnly;
    case Busy:
    case Locked:
        return FailureKind::Busy;
    case Full:
        return FailureKind::Full;
    case IoErr:
        return FailureKind::Disk;
    case CantOpen:
        return FailureKind::CantOpen;
    case NotADb:
        if (!error.detail().isEmpty())
            return FailureKind::OwnSentence;
        return FailureKind::Damaged;
    case Corrupt:
        return FailureKind::Damaged;
    default:
        return error.detail().isEmpty() ? FailureKind::General : FailureKind::OwnSentence;
    }
}

namespace {

// Whether the message is a sentence of ours.
bool ownSentence(FailureKind kind)
{
    return kind == FailureKind::OwnSentence || kind == FailureKind::MissingTable;
}

} // namespace

QString databaseErrorText(const StorageError &error)
{
    if (error.code() == 0)
        return error.message();
    logDatabaseFailure(error);
    // A file that cannot be opened for what stands at a name beside it: the
    // sentence of ours that names the name and the thing.
    if (error.code() == CompanionTaken)
        return error.message();
    const FailureKind kind = databaseFailureKind(error);
    if (const auto cause = usualCause(kind))
        return cause->sentence;
    // A sentence of ours with the driver's text kept apart ("Arquivo de banco
    // de dados inválido: ...") says what failed; the driver's text never does.
    if (ownSentence(kind))
        return error.message();
    return QStringLiteral("Erro no banco de dados; a operação não foi concluída.");
}

void logDatabaseFailure(const StorageError &error, const QString &subject, const QString &outcome,
                        const QLoggingCategory &category)
{
    if (error.code() == 0) {
        // A sentence of ours, as a few words.
        qCWarning(category).noquote() << QStringLiteral("%1 (%2)%3").arg(subject, asWords(error.message()), outcome);
        return;
    }
    // SQLite's own code; what the program's mark on it adds is said in words.
    QString code = QString::number(reported(error.code())) + QStringLiteral(" do SQLite");
    if (error.code() == BusyOwnWriter)
        code += QStringLiteral(
            "; o bloqueio é da gravação de eventos deste programa, que o disco não concluiu a tempo");
    // One line of the log: the driver's text may run over several (a
    // check's report of every damaged page).
    const QString text = (error.detail().isEmpty() ? error.message() : error.detail()).simplified();
    qCWarning(category).noquote() << QStringLiteral("%1 (código %2): %3%4").arg(subject, code, text, outcome);
}

void logDatabaseFailure(const StorageError &error)
{
    if (error.code() != 0)
        logDatabaseFailure(error, QStringLiteral("Banco de dados"), QString(), logStore());
}

QString registryUnreadableText(const QString &cause)
{
    return QStringLiteral("Não foi possível ler o cadastro de dispositivos (%1).").arg(cause);
}

QString databaseFailureCause(const StorageError &error)
{
    const FailureKind kind = databaseFailureKind(error);
    if (kind == FailureKind::NotDriver)
        return error.message();
    if (error.code() == CompanionTaken)
        return asWords(error.message());
    if (const auto cause = usualCause(kind))
        return cause->words;
    // The sentence of ours databaseErrorText() shows ("Tabela Vek_EquiMov1
    // não encontrada …", "Arquivo de banco de dados inválido: …").
    if (ownSentence(kind))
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
