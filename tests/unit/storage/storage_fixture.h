#pragma once

#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>
#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace zelto::test {

// A working folder with an empty database, opened. run() and value() reach
// the file directly, to prepare a case or to see what was really stored.
class StorageFixture : public ::testing::Test
{
protected:
    StorageFixture() : folder(options()) { db.open(Database::defaultPath()); }

    static WorkFolder::Options options()
    {
        WorkFolder::Options o;
        o.pictures = false;
        o.report = false;
        return o;
    }

    QSqlQuery run(const QString &statement, const QVariantList &values = {})
    {
        QSqlQuery query(db.connection());
        EXPECT_TRUE(query.prepare(statement))
            << query.lastError().text().toStdString() << " in " << statement.toStdString();
        for (const QVariant &v : values)
            query.addBindValue(v);
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString() << " in " << statement.toStdString();
        return query;
    }

    QVariant value(const QString &statement, const QVariantList &values = {})
    {
        QSqlQuery query = run(statement, values);
        return query.next() ? query.value(0) : QVariant();
    }

    WorkFolder folder;
    Database db;
};

} // namespace zelto::test
