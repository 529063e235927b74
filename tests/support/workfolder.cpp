/*
 * Builds a temporary folder for a test, fills it as the options ask and, if asked, makes it the
 * process's current directory until the object goes. The pictures and report template are copied
 * from the resources folder, while the database is built by running the schema's statements one at
 * a time. A folder, schema or statement that fails throws std::runtime_error; a failed file copy
 * goes unreported.
 */
#include "workfolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <stdexcept>

namespace zelto::test {

namespace {

void copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // The path below `from` is kept: "a/b.bmp" under it lands at `to`/a/b.bmp.
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        QDir().mkpath(QFileInfo(target).path());
        // QFile::copy() refuses to overwrite, so an earlier copy has to go first.
        QFile::remove(target);
        QFile::copy(source, target);
    }
}

} // namespace

WorkFolder::WorkFolder() : WorkFolder(Options{}) {}

WorkFolder::WorkFolder(const Options &options)
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    // Needed before the database: SQLite creates a missing file but not its folder.
    QDir(m_dir.path()).mkpath(QStringLiteral("Dados"));
    if (options.database)
        createEmptyDatabase(databasePath());
    if (options.pictures)
        copyTree(resource(QStringLiteral("Imagem")), file(QStringLiteral("Imagem")));
    if (options.report)
        copyTree(resource(QStringLiteral("Relatorio")), file(QStringLiteral("Relatorio")));
    if (options.enterFolder) {
        m_previous = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        m_entered = true;
    }
}

WorkFolder::~WorkFolder()
{
    // Runs before m_dir is destroyed, so the process has left the folder by the time it is
    // deleted.
    if (m_entered)
        QDir::setCurrent(m_previous);
}

QString WorkFolder::resource(const QString &relative)
{
    return QStringLiteral(ZELTO_RESOURCES_DIR "/") + relative;
}

void WorkFolder::createEmptyDatabase(const QString &databaseFile)
{
    QFile schema(resource(QStringLiteral("schema.sql")));
    if (!schema.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read resources/schema.sql");
    const QString text = QString::fromUtf8(schema.readAll());
    // A fresh name each call, since addDatabase() replaces a connection of the same name.
    const QString name = QStringLiteral("schema-") + QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databaseFile);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        // Comment lines go before the split, or a semicolon inside one would cut a statement in
        // two.
        QString cleaned;
        for (const QString &line : text.split(QLatin1Char('\n')))
            if (!line.trimmed().startsWith(QLatin1String("--")))
                cleaned += line + QLatin1Char('\n');
        // One transaction: the file is synced once, not once per table.
        db.transaction();
        for (const QString &statement : cleaned.split(QLatin1Char(';'))) {
            // The newline after the last semicolon comes out of the split as a blank piece.
            if (statement.trimmed().isEmpty())
                continue;
            QSqlQuery q(db);
            if (!q.exec(statement))
                throw std::runtime_error(q.lastError().text().toStdString());
        }
        db.commit();
        db.close();
    }
    // Only after the block, once `db` and the queries that use the connection are gone.
    QSqlDatabase::removeDatabase(name);
}

} // namespace zelto::test
