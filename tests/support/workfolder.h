#pragma once

#include <QString>
#include <QTemporaryDir>

namespace zelto::test {

// A throw-away working folder laid out like the real one: "Dados" with an empty
// database made from resources/schema.sql, "Imagem" with the indicator pictures
// and "Relatorio" with the report template. The current directory is switched
// to it for the lifetime of the object and restored afterwards.
class WorkFolder
{
public:
    struct Options {
        bool database = true; // create "Dados/VEK_equi.db"
        bool pictures = true; // copy resources/Imagem
        bool report = true;   // copy resources/Relatorio
        bool enterFolder = true;
    };

    WorkFolder();
    explicit WorkFolder(const Options &options);
    ~WorkFolder();

    QString path() const { return m_dir.path(); }
    QString file(const QString &relative) const { return m_dir.filePath(relative); }
    QString databasePath() const { return file(QStringLiteral("Dados/VEK_equi.db")); }

    // Runs every statement of resources/schema.sql on a new database file.
    static void createEmptyDatabase(const QString &databaseFile);
    // Path of a file under resources/.
    static QString resource(const QString &relative);

private:
    QTemporaryDir m_dir;
    QString m_previous;
    bool m_entered = false;
};

} // namespace zelto::test
