#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>
#include <functional>

namespace zelto {

class Database;

// One row of an event table Vek_EquiMov1 … Vek_EquiMov20.
struct EventRow {
    QString Numero;
    int Sequencial = 0;
    QString NumSerie, Evento, Status;
    QDate Data;
    QTime Hora;
    QString IP, Porta, Obs, Apelido;
};

// The event log of every device: table K belongs to device number K
// ("01" … "20"), whatever dashboard slot shows the device.
class EventLog
{
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int tableCount = 20;
    static constexpr int maxRows = 1000;
    static constexpr int statusSize = 50;

    explicit EventLog(Database &database, Clock clock = {});

    // "Vek_EquiMov1" … "Vek_EquiMov20"; throws StorageError for any other k.
    static QString tableName(int k);
    // 1 … 20 for the device numbers "01" … "20", 0 for any other text.
    static int tableFor(const QString &numero);

    // Appends one event of device number k. While the table holds 1000 rows
    // or more the oldest go (lowest Sequencial) until 999 are left; the new
    // row gets the highest Sequencial plus one (1 in an empty table). Trim
    // and append are one transaction; date and time come from one reading
    // of the clock. Texts are cut to their fields; a Status longer than 50
    // keeps its " - ON" / " - OFF" ending.
    void GravaMov(int k, const QString &tipo, const QString &local, const QString &host,
                  quint16 porta, const QString &serie, const QString &apelido);

    // The event text of a channel edge: nickname + channel (": E01") +
    // ": " + description (when not empty) + " - ON" / " - OFF". Over 50
    // characters the description is shortened first, then the nickname, so
    // the ending always survives.
    static QString statusText(const QString &nickname, const QString &channel,
                              const QString &description, bool on);

    // Rows of table k, oldest first (Numero, Sequencial).
    QList<EventRow> rows(int k) const;
    int count(int k) const;
    // Deletes every row of table k.
    void clear(int k);

private:
    Database &m_database;
    Clock m_clock;
};

} // namespace zelto
