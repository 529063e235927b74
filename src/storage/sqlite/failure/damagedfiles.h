#pragma once

#include <QSet>
#include <QString>

#include <mutex>

namespace zelto {

// The files an opening or a commit of the program found damaged, by absolute
// name: each stays refused by every later opening until the program starts
// again (a rolled-back journal that left it damaged is gone by the next
// opening, which would otherwise find nothing to check). Any thread.
class DamagedFiles
{
public:
    static DamagedFiles &instance();
    void add(const QString &file);
    bool contains(const QString &file) const;

private:
    mutable std::mutex m_mutex;
    QSet<QString> m_files;
};

// "Arquivo de banco de dados danificado: <file>", the message of every
// refusal of a damaged file.
QString damagedSentence(const QString &file);

// Throws the refusal of a file found damaged before, as it was refused then.
void requireNotFoundDamaged(const QString &file);

} // namespace zelto
