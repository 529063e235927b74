#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <array>

namespace zelto::sim {

struct DeviceConfig {
    quint16 port = 0;         // 0: any free port
    QByteArray model = "044"; // model code sent in bytes 9-11
    QByteArray id = "00000";  // ID sent in bytes 20-24, checked in commands
    int periodMs = 500;       // status frame period
    int entradas = 4;         // input count; above 4 sets the 0x10 flag
    int saidas = 4;           // output count; above 4 sets the 0x20 flag
    bool flood = false;       // status frames as fast as the link takes them
    int floodRate = 0;        // else, when above 0: about this many bytes of status frames every 100 ms
    // Bytes 2-8 of every status frame (the make); empty: a count of the
    // frames made, seven digits, different in every frame.
    QByteArray make = "MTZELTO";
};

enum class Mode {
    Normal,  // a status frame every period
    Silent,  // connected, sends nothing
    Garbage, // 25 random bytes every period, never '<' or '>'
    Partial, // the first 10 bytes of one frame, then nothing
    Refuse,  // not listening (the port stays held): connections are refused
};

// One simulated device: a listening socket on the bind address, one client at
// a time (a new connection replaces the current one), status frames to the
// client every period, command frames obeyed.
class SimDevice : public QObject
{
    Q_OBJECT
public:
    SimDevice(const DeviceConfig &config, const QHostAddress &bind, bool verbose, QObject *parent = nullptr);
    ~SimDevice() override;

    // Starts listening and prints LISTEN. False (and an ERROR line) on failure.
    bool start();
    // Closes the link and stops listening.
    void stop();

    quint16 port() const { return m_port; }

    void setInput(int k, bool on);
    void setOutput(int k, bool on);
    bool setMode(Mode mode);
    // Closes the current link now; the mode stays as it is.
    void closeLink();
    void setPeriod(int ms);
    void setId(const QByteArray &id);
    void setModel(const QByteArray &model);
    // Each following status frame goes out in `pieces` parts spread over
    // `ms` (the first at once, the last `ms` later); 1 piece sends it whole.
    void setSplit(int pieces, int ms);
    // One status frame now, whatever the mode, in as many parts as `times`
    // holds, each sent that many ms from now (non-decreasing).
    void sendFrameAt(const QList<int> &times);
    // The next status frame goes out with one stray byte in front of it.
    void addStrayByte() { m_stray = true; }
    // Every following status frame goes out with `before` in front of its
    // first piece and `after` behind its last (in the same writes).
    void setAround(const QByteArray &before, const QByteArray &after)
    {
        m_before = before;
        m_after = after;
    }

    // The status frame the device would send now.
    QByteArray statusFrame() const;

private:
    void onNewConnection();
    void onReadyRead();
    void onPeerDisconnected();
    void onTick();
    // In flood mode: the link's send queue topped up with status frames.
    void topUpFlood();
    // At a flood rate: the status frames of the next 100 ms.
    void floodAtRate();
    void onIncompleteTimeout();

    bool listen();
    void holdPort();
    void dropClient();
    void send(const QByteArray &bytes);
    void sendFrame(const QByteArray &frame);
    void sendFrame(const QByteArray &frame, const QList<int> &times);
    void flushPieces();
    void sendNextPiece();
    void sendPartial();
    void takeCommands();
    void obey(const QByteArray &frame);
    void pulseEnded(int k);
    void print(const QByteArray &what) const;

    DeviceConfig m_config;
    QHostAddress m_bind;
    bool m_verbose = false;
    quint16 m_port = 0;
    Mode m_mode = Mode::Normal;

    QTcpServer m_server;
    // While refusing, the port stays bound without listening: connections to
    // it are refused, and no other program (nor a client's own outgoing
    // port) can take it in the meantime and answer in the device's place.
    QTcpSocket m_hold;
    QPointer<QTcpSocket> m_client;
    QTimer m_sendTimer;
    QTimer m_floodTimer;  // at a flood rate
    int m_floodCarry = 0; // bytes of the rate not sent yet (less than a frame)
    QTimer m_incomplete;  // a command frame begun but not ended
    int m_splitPieces = 1;
    int m_splitMs = 0;
    bool m_stray = false;
    QByteArray m_before;
    QByteArray m_after;
    // The rest of a frame sent in pieces, each with its time in ms from the
    // frame's first piece (m_frameClock).
    struct Piece {
        int at;
        QByteArray bytes;
    };
    QList<Piece> m_pieces;
    QElapsedTimer m_frameClock;
    // A frame asked for with its piece times ("frame"): when its pieces
    // went out, on the machine's monotonic clock, told once the last one is.
    bool m_timedFrame = false;
    QByteArray m_sentTimes;
    QTimer m_pieceTimer;
    QByteArray m_received;

    quint32 m_entradas = 0;
    quint32 m_saidas = 0;
    std::array<QTimer *, 20> m_pulse{};
    // Status frames made, for a make whose bytes 2-8 change.
    mutable quint32 m_made = 0;
};

} // namespace zelto::sim
