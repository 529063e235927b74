#pragma once

#include <QString>
#include <QTimer>

namespace zelto::soak {

// Another program's long read beside the one measured: a connection of its
// own (SQLite's default file system and journal handling, a busy timeout of
// 5 s) that begins a read transaction (BEGIN; a SELECT of the schema and of
// an event table's first row, which takes the file's shared lock) and holds
// it `holdSeconds`, then ends it (COMMIT); again every `everySeconds` when
// that is above 0. While it is held, a commit of the program waits for it.
class LongRead
{
public:
    LongRead(QString databasePath, int holdSeconds, int everySeconds);
    ~LongRead();
    LongRead(const LongRead &) = delete;
    LongRead &operator=(const LongRead &) = delete;

    // Begins the first read now; false when it could not begin.
    bool start();
    // Ends the read held, if any, and begins no other.
    void stop();

    // The reads held to their end (or to stop()), and those that could not
    // begin (the lock refused for 5 s).
    int held() const { return m_held; }
    int refused() const { return m_refused; }

private:
    bool begin();
    void end();

    QString m_path;
    QString m_connection;
    int m_holdSeconds;
    int m_everySeconds;
    QTimer m_end;
    QTimer m_again;
    bool m_reading = false;
    int m_held = 0;
    int m_refused = 0;
};

} // namespace zelto::soak
