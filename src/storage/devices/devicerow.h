#pragma once

#include "core/devicenumber.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

namespace zelto {

class Database;

struct InputConfig {
    QString desc;      // ENTn_DESC
    bool nanf = false; // ENTn_NANF: normally closed
    bool som = false;  // ENTn_SOM: beep
    bool pu = false;   // ENTn_PU: popup
};

struct OutputConfig {
    QString desc;       // SAIn_DESC
    bool pulso = false; // SAIn_PULSO
    double tempo = 0;   // SAIn_TEMPO, seconds

    // The longest time the command frame's three digits of tenths hold.
    static constexpr double maxTempo = 99.9;
};

// One row of Vek_Equi: a registered device. ent[i] and sai[i] are input and
// output i + 1.
struct DeviceRow {
    QString Numero, Local, NumSerie, Modelo;
    int NumEnt = 0, NumSai = 0;
    QString IP, Porta;
    bool Conectar_aut = false;
    QString Ordem;
    std::array<InputConfig, MaxChannels> ent;
    std::array<OutputConfig, MaxChannels> sai;
};

// The device registry, table Vek_Equi.
class DeviceTable
{
public:
    enum class Ordering { Local, Ordem, Numero };

    // Most rows rows() reads: the program keeps at most MaxDevices; only
    // another program's rows come near the bound, which keeps what a read
    // costs in hand.
    static constexpr int mostRowsRead = 5 * MaxDevices;
    // The longest Numero a read takes whole. The devices' own are "01" …
    // "20"; another program's ("100", "F1") is read as stored, so that it
    // names its own row and no other.
    static constexpr int numeroReadSize = 10;

    explicit DeviceTable(Database &database);

    // The 173 columns of Vek_Equi in table order.
    static QStringList columnNames();

    // A row is read as the system's fields hold it: each text cut to its
    // field's size, however long the stored one is; a count of channels
    // outside 0 … 20 or a time outside 0 … OutputConfig::maxTempo (or not a
    // number at all) reads as 0 and is named in the log once. Numero is the
    // row's key: read whole (up to numeroReadSize), and a row whose Numero
    // the read cannot give back as stored (longer, with trailing blanks, not
    // a text) is left out and named in the log once, so that saving or
    // deleting a device read never reaches another row.
    // The reads throw StorageError. On the application's own thread, once a
    // read has found another program's lock, the reads of the registry on
    // the same connection fail at once as busy, without waiting for the lock
    // again, until the event loop has run: one operator's step waits for the
    // lock once. rows() reads at most mostRowsRead rows, the devices' own
    // numbers first, and asks SQLite for no more work than those rows take,
    // however large the table; a table holding more is named in the log once.
    QList<DeviceRow> rows(Ordering ordering) const;
    int count() const;
    std::optional<DeviceRow> findByLocal(const QString &local) const;
    std::optional<DeviceRow> findByNumero(const QString &numero) const;

    // Inserts the row when its Numero is not registered yet (cut to two
    // characters), otherwise updates every column the system uses; one
    // transaction. Texts longer than their field are cut; a Local that reads
    // as the stored one (cut, without trailing blanks) leaves the stored one
    // as it is, so a row read saves back unchanged. Throws StorageError when
    // Numero or Local is empty, when another device stores the Local this
    // save would leave stored ("Dispositivo já cadastrado!") or when the
    // database refuses the row.
    void save(const DeviceRow &row);

    // Deletes every event row of the device's table ("01" … "20" only) and
    // then its registry row, in one transaction. Returns false, touching
    // nothing, when no device has that number.
    bool remove(const QString &numero);
    // The same inside the caller's transaction (the event writer's).
    bool removeWithin(const QString &numero);

    // The smallest of "01" … "20" no row holds as its Numero exactly (another
    // program's "100" does not hold "10"); empty when all are used. Reads the
    // rows of those numbers only.
    QString nextFreeNumero() const;

private:
    QList<DeviceRow> readRows(Ordering ordering) const;
    bool storedLocalReadsAs(const QString &numero, const QString &shown) const;

    Database &m_database;
};

} // namespace zelto
