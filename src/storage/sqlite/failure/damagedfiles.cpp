/*
 * Remembers damaged files by absolute path in one mutex-guarded set shared by the process, which
 * sql::failure() fills and requireNotFoundDamaged() consults.
 */
#include "storage/sqlite/failure/damagedfiles.h"

#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/failure/storageerror.h"

#include <QFileInfo>

namespace zelto {

DamagedFiles &DamagedFiles::instance()
{
    static DamagedFiles files;
    return files;
}

// Relative names resolve against the current directory; symbolic links stay unresolved, so another
// path to the same file is another entry.
void DamagedFiles::add(const QString &file)
{
    const std::lock_guard lock(m_mutex);
    m_files.insert(QFileInfo(file).absoluteFilePath());
}

bool DamagedFiles::contains(const QString &file) const
{
    const std::lock_guard lock(m_mutex);
    return m_files.contains(QFileInfo(file).absoluteFilePath());
}

QString damagedSentence(const QString &file)
{
    return QStringLiteral("Arquivo de banco de dados danificado: %1").arg(file);
}

void requireNotFoundDamaged(const QString &file)
{
    // With Corrupt, databaseErrorText() shows its damaged-file sentence and only logs this detail.
    if (DamagedFiles::instance().contains(file))
        throw StorageError(damagedSentence(file), sqlite::Corrupt,
                           QStringLiteral("found damaged by an earlier opening"));
}

} // namespace zelto
