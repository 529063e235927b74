#pragma once

#include <QString>
#include <QStringList>

class QLoggingCategory;

namespace zelto {

class StorageError;

// What kind of failure an error is, recognised once by its code: the value
// every wording below (and any caller that words it apart) is chosen by.
// NotDriver: not from the driver (code 0), a sentence of the program's own;
// OwnSentence: the driver's failure carried in a sentence of ours (its text
// apart), MissingTable one naming a missing table; General: none of the
// usual causes.
enum class FailureKind {
    NotDriver,
    OwnWriterBusy,
    ReadOnly,
    Busy,
    Full,
    Disk,
    CantOpen,
    Damaged,
    OwnSentence,
    MissingTable,
    General,
};
FailureKind databaseFailureKind(const StorageError &error);

// The sentence the operator is shown when the database refused an operation.
// The usual causes are named in Portuguese: a database file or folder that
// cannot be written, another program holding the database, a full disk, a
// failing disk, a file that cannot be opened, a damaged file (SQLite's
// "malformed" or "not a database"; a file found not to be a database as it
// is opened keeps the sentence that names it), the program's own event writer
// holding the database past the wait for it. Any other cause gets the
// error's own sentence when it carries the driver's text apart (detail())
// or is a missing table's (sqlite::NoSuchTable), a general sentence
// otherwise. The driver's own text (English, technical)
// is written to the log, never shown.
// A StorageError that did not come from the driver (code 0) already carries
// a sentence for the operator: that sentence is returned unchanged.
QString databaseErrorText(const StorageError &error);

// The same cause in a few words, to go inside a longer sentence ("o banco
// de dados está ocupado por outro programa", "o disco está cheio", ...):
// always the cause databaseErrorText() names for the same error, in the
// words of its sentence. A failure of the driver for none of the usual
// causes is "erro no banco de dados", or the sentence of ours it carries
// (with the driver's text apart) as a few words ("tabela Vek_EquiMov1 não
// encontrada no banco de dados …"); one that did not come from the driver
// (code 0) gives its own message. Nothing is logged.
QString databaseFailureCause(const StorageError &error);

// "Tabela Vek_EquiMov1 não encontrada no banco de dados Dados/VEK_equi.db"
// ("Tabelas …, … não encontradas …" for more than one): one wording for a
// missing table, at the start and wherever a statement meets one.
QString missingTablesText(const QStringList &tables, const QString &file);

// Writes the driver's text of a refusal to the log, as databaseErrorText()
// does, for a caller that tells the operator in other words. The line gives
// SQLite's own code ("Banco de dados (código 5 do SQLite): database is
// locked"); a cause the program found itself, such as its own event
// writer's lock, is named in words after it. Nothing is logged for an error
// that did not come from the driver (code 0).
void logDatabaseFailure(const StorageError &error);
// The same line for a failure of one part of the program, in that part's
// log category (core/logging.h): `subject` in place of "Banco de dados" and
// `outcome` after the driver's text ("Cadastro de dispositivos ilegível
// (código 5 do SQLite): database is locked; o painel usa o cadastro lido por
// último.", in zelto.registry); an error that did not come from the driver
// gives its own message as a few words in place of the code.
void logDatabaseFailure(const StorageError &error, const QString &subject, const QString &outcome,
                        const QLoggingCategory &category);

// The sentence the operator is shown when the device registry cannot be
// read, with the cause in a few words (databaseFailureCause()): "Não foi
// possível ler o cadastro de dispositivos (o banco de dados está ocupado por outro
// programa)." One wording wherever the program says it.
QString registryUnreadableText(const QString &cause);

} // namespace zelto
