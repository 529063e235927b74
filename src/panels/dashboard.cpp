/*
 * Lays the registered devices out on the slots of one dashboard and turns the operator's clicks
 * into engine calls. The constructor fills the model from the rows, addresses the engine's clients
 * and binds the model, after which engine and dashboard work on the same slot states. Slot, input
 * and cell numbers count from 1, while m_rows, the connect timers and the cells are indexed from
 * 0. Registry reads fall back on the rows read last when the database fails. A teardown goes
 * through EncerraPainel before the dashboard is destroyed, since the destructor stops only the
 * connect timers.
 */
#include "panels/dashboard.h"

#include "core/frames.h"
#include "core/logging.h"
#include "engines/engine.h"
#include "panels/slotbuild.h"
#include "platform/dialogs.h"
#include "platform/tcpclient.h"
#include "platform/timer.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/storedvalues.h"

#include <QDebug>

namespace zelto {

QList<DeviceRow> DashboardRegistry::read(Database &database)
{
    // Taking the flag also clears it, so it covers this one read; a later failure with no rows
    // kept throws again.
    const bool told = std::exchange(m_causeTold, false);
    try {
        m_last = DeviceTable(database).rows(DeviceTable::Ordering::Ordem);
        m_cause.clear();
        return *m_last;
    } catch (const StorageError &error) {
        if (!m_last && !told)
            throw;
        logDatabaseFailure(error, QStringLiteral("Cadastro de dispositivos ilegível"),
                           QStringLiteral("; o painel usa o cadastro lido por último."), logRegistry());
        // Without rows read before, nothing is shown as read last: the
        // registration window has told the fault.
        m_cause = m_last ? databaseFailureCause(error) : QString();
        return m_last.value_or(QList<DeviceRow>{});
    }
}

// Drops the device from the kept rows too, or the next failed read would bring it back through the
// fallback.
void DashboardRegistry::forget(const QString &numero)
{
    if (m_last)
        m_last->removeIf([&numero](const DeviceRow &row) { return row.Numero == numero; });
}

namespace {

// "PORTARIA" (número "100"): a device as the words about its number name it.
QString namedWithNumber(const DeviceRow &row)
{
    // Both values go into one arg() call, so a "%2" inside a device's name is not taken for a
    // placeholder.
    return QStringLiteral("\"%1\" (número \"%2\")").arg(row.Local, row.Numero);
}

const QString kOnlyNumbersStored = QStringLiteral("só os números 01 a 20 têm registro de eventos.");
const QString kNoLogToShow = QStringLiteral("Não há registro de eventos deste dispositivo para mostrar ou imprimir.");

} // namespace

QString eventsNotStoredText(const DeviceRow &row)
{
    return QStringLiteral("Os eventos de %1 não são gravados: ").arg(namedWithNumber(row)) + kOnlyNumbersStored;
}

StoreWords eventsNotStoredWords(const QList<DeviceRow> &rows)
{
    if (rows.isEmpty())
        return {};
    // Plain: nothing is to be done from the band, and "Impressão" of such a
    // device tells it where the operator looks for its events.
    if (rows.size() == 1)
        return {eventsNotStoredText(rows.first()),
                QStringList{QStringLiteral("O dispositivo é monitorado no painel como os outros.")}, false, false,
                false};
    QStringList named;
    for (const DeviceRow &row : rows)
        named << namedWithNumber(row);
    // With devices A, B and C, `named` keeps A and B, and the sentence reads "A, B e C são
    // monitorados". The count below comes from `rows`, because `named` is one short by now.
    const QString last = named.takeLast();
    return {QStringLiteral("Os eventos de %1 dispositivos não são gravados: ").arg(rows.size()) + kOnlyNumbersStored,
            QStringList{QStringLiteral("%1 e %2 são monitorados no painel como os outros.")
                            .arg(named.join(QStringLiteral(", ")), last)},
            false, false, false};
}

// Rows take slots by position: with 5 slots, 3 rows leave slots 4 and 5 cleared, and of 7 rows the
// last two are not shown.
Dashboard::Dashboard(const DashboardConfig &config, Engine &engine, const QList<DeviceRow> &rowsByOrdem,
                     QObject *parent)
    : QObject(parent), m_config(config), m_engine(engine), m_model(config.slotTotal, config.cellsPerSlot)
{
    setObjectName(QString::fromLatin1(config.name));
    m_rows.resize(static_cast<size_t>(config.slotTotal));
    for (int n = 1; n <= config.slotTotal; ++n) {
        auto timer = std::make_unique<Timer>(config.autoConnectIntervalOf(n));
        connect(timer.get(), &Timer::timeout, this, [this, n] { TimerConectarTimer(n); });
        m_timerConectar.push_back(std::move(timer));
        SlotState &s = m_model.slot(n);
        clearSlot(s);
        if (n <= rowsByOrdem.size()) {
            const DeviceRow &row = rowsByOrdem.at(n - 1);
            m_rows[static_cast<size_t>(n - 1)] = row;
            buildSlot(s, row, config.expansion);
            if (s.deviceNumber() == 0)
                sql::warnOnce(logRegistry(),
                              QStringLiteral("Os eventos do dispositivo %1 do cadastro não são gravados: %2")
                                  .arg(namedWithNumber(row), kOnlyNumbersStored));
        }
        // A slot without a usable device keeps its client unaddressed, so a
        // click can never reach a device of an earlier dashboard.
        if (s.usable)
            m_engine.addressSlot(n, s.host, s.port);
        else
            m_engine.addressSlot(n, QString(), 0);
        m_engine.Timer_som(n, 1).setEnabled(false);
        if (s.usable && s.autoConnect)
            TimerConectar(n).setEnabled(true);
    }
    m_model.closeGate();
    // Bound only once every slot is filled. The engine now refers to a member of this object, so
    // the destructor has to undo it.
    m_engine.bind(&m_model);
}

// Unbinds only while the engine still serves this model; if another dashboard has been bound
// meanwhile, its binding must stay.
Dashboard::~Dashboard()
{
    stopTimers();
    if (m_engine.model() == &m_model)
        m_engine.unbind();
}

// `filled` passes over slots without a device, whose m_rows entry is just a default row.
QList<DeviceRow> Dashboard::rowsWithoutEventTable() const
{
    QList<DeviceRow> rows;
    for (int n = 1; n <= m_config.slotTotal; ++n)
        if (m_model.slot(n).filled && m_model.slot(n).deviceNumber() == 0)
            rows << m_rows[static_cast<size_t>(n - 1)];
    return rows;
}

// Slot 0 would wrap to a huge index, which at() refuses with std::out_of_range.
Timer &Dashboard::TimerConectar(int slot)
{
    return *m_timerConectar.at(static_cast<size_t>(slot - 1));
}

void Dashboard::stopTimers()
{
    for (auto &timer : m_timerConectar)
        timer->setEnabled(false);
}

void Dashboard::BitEqNClick(int slot)
{
    SlotState &s = m_model.slot(slot);
    if (!s.usable)
        return;
    // Cleared before the engine is called, because connecting and disconnecting write status texts
    // that a later clear would wipe.
    s.status.clear();
    m_model.touch(slot);
    if (m_engine.IdTCPClient(slot).isConnected())
        m_engine.disconnectSlot(slot);
    else
        m_engine.connectSlot(slot);
}

void Dashboard::TimerConectarTimer(int slot)
{
    // Makes the timer fire once; left running, it would reconnect a slot the operator had
    // disconnected.
    TimerConectar(slot).setEnabled(false);
    if (!m_model.slot(slot).usable)
        return;
    m_engine.connectSlot(slot); // does nothing when already connected
}

void Dashboard::BitEqN_impClick(int slot)
{
    const SlotState &s = m_model.slot(slot);
    const int k = s.deviceNumber();
    if (k == 0) {
        // A registered device whose number names no event table has no log
        // to open: the operator is told why, where he asked for it.
        if (s.filled)
            dialogs().information(nullptr, eventsNotStoredText(m_rows[static_cast<size_t>(slot - 1)]) + QLatin1Char(' ')
                                               + kNoLogToShow);
        return;
    }
    if (m_openLog)
        m_openLog(k);
}

// The cell number is checked against the list before it is used as an index, so the order of these
// tests matters.
void Dashboard::ListEqClick(int slot, int cell)
{
    SlotState &s = m_model.slot(slot);
    if (!s.listEnabled || cell < 1 || cell > static_cast<int>(s.cells.size())
        || !s.cells[static_cast<size_t>(cell - 1)].visible)
        return;
    const CellLayout::Role role = s.layout.role(cell);
    if (role.kind == CellLayout::Kind::Input)
        toggleMute(slot, role.channel, cell);
    else if (role.kind == CellLayout::Kind::Output)
        outputCommand(slot, role.channel);
}

// A pulse output gets the pulse command whatever its state. Otherwise the last known state is
// reversed: '1' sends Funcao_Desliga, any other value Funcao_Liga.
void Dashboard::outputCommand(int slot, int output)
{
    SlotState &s = m_model.slot(slot);
    if (s.Pulso[output])
        s.command.funcao = Funcao_Pulso;
    else if (s.Saida[output] == '1')
        s.command.funcao = Funcao_Desliga;
    else
        s.command.funcao = Funcao_Liga;
    // The engine builds the frame from these slot fields, so all of them must be set before
    // TransmiteComando.
    s.command.tempoOn = s.Tempo_ON_saida[output];
    s.command.numSaida = numSaida(output);
    m_engine.TransmiteComando(slot);
    m_model.closeGate();
}

// Muting overwrites the slot's som and pu, and unmuting takes them from the registered row again,
// so no copy is kept. With som on and pu off, the first click turns both off and the second
// restores som alone. An input with neither set is never marked muted.
void Dashboard::toggleMute(int slot, int input, int cell)
{
    SlotState &s = m_model.slot(slot);
    CellState &c = s.cells[static_cast<size_t>(cell - 1)];
    if (c.muted) {
        const DeviceRow &row = m_rows[static_cast<size_t>(slot - 1)];
        s.som[input] = row.ent[static_cast<size_t>(input - 1)].som;
        s.pu[input] = row.ent[static_cast<size_t>(input - 1)].pu;
        c.muted = false;
    } else if (s.som[input] || s.pu[input]) {
        s.som[input] = false;
        s.pu[input] = false;
        c.muted = true;
    }
    m_model.touch(slot);
}

// The connect timers stop first, so that none can reopen a link stopAll has just closed. Returns
// the messages of the slots that failed to stop.
QStringList EncerraPainel(Dashboard &dashboard)
{
    dashboard.stopTimers();
    return dashboard.engine().stopAll();
}

} // namespace zelto
