/*
 * Builds default device rows and wire frames for the tests, and ties a database, event log, engine
 * and dashboard together over fake clients. The constructor creates them in that order because
 * each uses the one before it, and the destructor releases them in reverse. Bytes fed to a fake
 * client are read by the engine on a tick, and the effects are then seen in the slot's state, the
 * client's written frames and the event tables.
 */
#include "rig.h"

#include "engines/engineconfig.h"
#include "faketcpclient.h"
#include "panels/dashboardconfig.h"

#include <QCoreApplication>
#include <QSqlQuery>

#include <gtest/gtest.h>

namespace zelto::test {

DeviceRow device(const QString &numero, const QString &local, const QString &id, const QString &modelo)
{
    DeviceRow row;
    row.Numero = numero;
    row.Local = local;
    row.NumSerie = id;
    row.Modelo = modelo;
    row.NumEnt = 4;
    row.NumSai = 4;
    row.IP = DeviceHost;
    row.Porta = DevicePort;
    row.Ordem = numero;
    row.ent[0] = {QStringLiteral("PORTA"), false, true, true};
    row.sai[0] = {QStringLiteral("SIRENE"), false, 1.5};
    row.sai[1] = {QString(), true, 0.5};
    return row;
}

QByteArray frame(quint32 entradas, quint32 saidas, const QByteArray &id, const QByteArray &modelo)
{
    StatusFields fields;
    fields.modelo = modelo;
    fields.entradas = entradas;
    fields.saidas = saidas;
    fields.id = id;
    return statusFrame(fields);
}

QByteArray pollFrame(const QByteArray &id, const QByteArray &modelo, const QByteArray &funcao,
                     const QByteArray &numSaida, const QByteArray &tempo)
{
    // The two zero bytes are built by count, since a plain literal would end at the first. Default
    // fields give 8 + 3 + 2 + 2 + 3 + 2 + 5 + 1 = 26 bytes.
    return QByteArray("<MTZELTO") + modelo + funcao + numSaida + tempo + QByteArray(2, '\0') + id + '>';
}

Rig::Rig(const char *dashboardName, const QList<DeviceRow> &rows) : m_config(*dashboardConfig(dashboardName))
{
    setDialogs(&dialogs);
    setBeeper(&beeper);
    m_database.open(m_folder.databasePath());
    QSqlQuery(m_database.connection()).exec(QStringLiteral("PRAGMA synchronous = OFF"));
    // The clock is read through the lambda, so a test moves time by assigning to now.
    m_log = std::make_unique<EventLog>(m_database, [this] { return now; });

    const auto engineConf = engineConfig(m_config.engine);
    m_engine = std::make_unique<Engine>(*engineConf, [this] {
        auto client = std::make_unique<FakeTcpClient>();
        // The engine owns the client; client(n) finds it by creation order, the first made being
        // slot 1's.
        m_clients.push_back(client.get());
        return client;
    });
    m_engine->setEventLog(m_log.get());
    m_dashboard = std::make_unique<Dashboard>(m_config, *m_engine, rows);
}

Rig::~Rig()
{
    m_dashboard.reset();
    m_engine.reset();
    m_log.reset();
    setDialogs(nullptr);
    setBeeper(nullptr);
}

void Rig::settle()
{
    QCoreApplication::sendPostedEvents();
}

void Rig::connectSlot(int n)
{
    m_dashboard->BitEqNClick(n);
    settle();
}

void Rig::receive(int n, const QByteArray &bytes)
{
    client(n).feed(bytes);
    tick(n);
}

QStringList Rig::events(int k) const
{
    QStringList result;
    for (const EventRow &row : m_log->rows(k))
        result << row.Evento + QLatin1Char('|') + row.Status;
    return result;
}

void Rig::breakTable(int k)
{
    QSqlQuery query(m_database.connection());
    ASSERT_TRUE(query.exec(QStringLiteral("DROP TABLE \"%1\"").arg(EventLog::tableName(k))));
}

void Rig::freeDashboard()
{
    EncerraPainel(*m_dashboard);
    m_dashboard.reset();
}

void Rig::rebuild(const QList<DeviceRow> &rows)
{
    // Needs a live dashboard, because the teardown dereferences it.
    freeDashboard();
    m_dashboard = std::make_unique<Dashboard>(m_config, *m_engine, rows);
}

} // namespace zelto::test
