#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>
#include <functional>
#include <memory>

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
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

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

    // Writing in the background, for the running program: from now on
    // GravaMov takes the clock reading and queues the row, and a thread with a
    // database connection of its own stores the queued rows in order, each
    // with its trim in one transaction. Reading, counting and clearing first
    // wait for the rows still queued. A row that cannot be stored is reported
    // once per cause on the log.
    void startBackgroundWriter();
    // Waits until every queued row is stored (or has failed).
    void flush() const;
    // Stores what is queued and ends the background writing.
    void stopBackgroundWriter();
    bool writesInBackground() const { return m_writer != nullptr; }
    // Rows that could not be stored in the background since the start.
    int backgroundFailures() const;

    // Rows of table k, oldest first (Numero, Sequencial).
    QList<EventRow> rows(int k) const;
    int count(int k) const;
    // Deletes every row of table k.
    void clear(int k);

    // One row as the writer receives it.
    struct PendingRow {
        int k = 0;
        QString tipo, local, host;
        quint16 porta = 0;
        QString serie, apelido;
        QDateTime at;
    };
    // Trim and append of one row in one transaction on `database`.
    static void append(Database &database, const PendingRow &row);

private:
    class Writer;

    Database &m_database;
    Clock m_clock;
    std::unique_ptr<Writer> m_writer;
};

} // namespace zelto
