#pragma once

#include <QString>

namespace zelto {

class Database;

// The configuration table VEK_CFG: none or one row; only the first row counts.
class ConfigTable
{
public:
    static constexpr int dtInicioSize = 8;

    explicit ConfigTable(Database &database);

    // Dt_Inicio of the first row; empty when there is no row or it is null.
    QString dtInicio() const;
    // Writes Dt_Inicio (cut to 8) into the first row, adding the row when
    // the table has none.
    void setDtInicio(const QString &value);

private:
    Database &m_database;
};

} // namespace zelto
