#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTimer>

namespace zelto::soak {

// Another program beside the one measured: a `sqlite3` shell on the same
// database, in its own journal mode (DELETE, SQLite's default) with
// `.timeout 5000`, that creates the table other_program(n) and then inserts
// one row and commits, again and again. Each INSERT is followed by a
// `.print` whose line on the shell's output tells the statement is over
// (done or refused), so the shell is never sent more than it has taken:
// with a pause, the next INSERT is sent that many ms after the last one was
// over; without one (0), a window of lines is kept in its input, as fast as
// it takes them. A refusal is a line on its standard error ("database is
// locked", "Error: ...").
//
// Transactions::ReadFirst writes each row in a transaction that reads
// before it writes: BEGIN (deferred); a SELECT of the table's last row; the
// INSERT; COMMIT. Its INSERT asks to raise a read lock to the write lock,
// which SQLite refuses at once, without the shell's busy handler, while
// another connection holds the write lock: a refusal is then counted, and
// the COMMIT ends the read.
class OtherWriter
{
public:
    enum class Transactions { Autocommit, ReadFirst };
    OtherWriter(QString databasePath, int pauseMs, Transactions transactions = Transactions::Autocommit);
    ~OtherWriter();
    OtherWriter(const OtherWriter &) = delete;
    OtherWriter &operator=(const OtherWriter &) = delete;

    // Starts the shell and its first statements; false when it did not start.
    bool start();
    // Sends nothing more, lets the shell finish what it was sent (at most
    // 10 s) and ends it.
    void stop();

    // The INSERTs the shell has run, done or refused (the CREATE TABLE
    // before them left out).
    qint64 tried() const { return m_over > 0 ? m_over - 1 : 0; }
    int refused() const { return m_refused; }
    const QString &firstRefusal() const { return m_firstRefusal; }
    // From its start to its stop (or to now while it writes), in seconds.
    double secondsWriting() const;
    // The rows of other_program, read once the shell has ended; -1 when
    // they could not be read.
    static qint64 rowsWritten(const QString &databasePath);

private:
    void send();
    void readOutput();
    void readErrors();

    QString m_path;
    int m_pauseMs;
    Transactions m_transactions;
    QProcess m_shell;
    QTimer m_pause;
    bool m_stopped = false;
    QElapsedTimer m_clock;
    qint64 m_writingMs = -1; // once stopped
    qint64 m_sent = 0;
    qint64 m_over = 0;
    int m_refused = 0;
    QString m_firstRefusal;
    QByteArray m_errorTail;
};

} // namespace zelto::soak
