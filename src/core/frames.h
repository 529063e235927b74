#pragma once

// The two messages of the device protocol.
//
// Command frame `Comando` (system to device), positions from 1:
//   1-8   "<MTZELTO"
//   9-11  `ModeloTx`   model code; first digit '9' in a poll frame
//   12-13 `Funcao`     function code
//   14-15 `Num_Saida`  output number, one raw byte each ("03", or '0' and 0)
//   16-18 `Tempo_ON`   time in tenths of a second, three digits
//   19    `ValorExp_1` raw byte
//   20    `ValorExp_2` raw byte
//   21-25 `Num_serie`  device ID, five digits
//   26    ">"
// Fields are joined as they are, without width checks: a shorter or longer
// field shifts everything after it (an empty model code gives 23 bytes).
//
// Status frame `Retorno` (device to system): 25 bytes, see class Retorno.

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <optional>

namespace zelto {

inline constexpr char Funcao_Inicial[] = "10";
inline constexpr char Funcao_Liga[] = "11";
inline constexpr char Funcao_Desliga[] = "12";
inline constexpr char Funcao_Pulso[] = "14";

// Bytes 1-8 of every command frame and of every status frame our devices
// send: the link finds status frames by it (see LinkInput).
inline constexpr char FrameHeader[] = "<MTZELTO";

// Model code, function, output number, time, raw bytes and ID of one slot:
// everything a command frame is made of. A freshly built dashboard slot holds
// `Funcao_Inicial`, '0' and a zero byte, and "001" until its first output
// command.
struct CommandFields {
    QByteArray modeloTx;
    QByteArray funcao;
    std::array<char, 2> numSaida{'0', '\0'};
    QByteArray tempoOn;
    quint8 valorExp1 = 0;
    quint8 valorExp2 = 0;
    QByteArray numSerie;
};

// The command frame for the fields, byte for byte.
QByteArray Comando(const CommandFields &fields);

// The poll frame: `Comando` with the model code's first character set to '9'.
// An empty model code has no character to change and stays empty (such a
// slot sends no poll frame; see the polling tick).
QByteArray ComandoLeitura(CommandFields fields);

// Output number o as the two characters of `Num_Saida`: tens first ("03", "12").
std::array<char, 2> numSaida(int output);

// An output's configured time in seconds as `Tempo_ON`: ten times the seconds,
// taken exactly from the stored double, rounded half away from zero and
// written with at least three digits ("001" for 0.1 s, "015" for 1.5 s, "099"
// for 9.9 s, "000" for 0). Longer values keep all their digits ("100" for
// 10 s); a negative value keeps its sign in front ("-005"). A time that is
// not a number, or whose tenths no 64-bit integer holds, is no time: "000".
QByteArray tenths(double seconds);

// One status frame as received: 25 bytes, positions 1 to 25.
class Retorno
{
public:
    static constexpr int Size = 25;

    // All 25 bytes zero.
    Retorno() = default;

    // Exactly 25 bytes, otherwise nothing.
    static std::optional<Retorno> fromBytes(QByteArrayView bytes);

    // The first bytes given (at most 25), the remaining positions zero: the
    // receive buffer after a read that stopped early.
    static Retorno fromPrefix(QByteArrayView bytes);

    // Byte at position pos (1 to 25); 0 outside that range.
    quint8 at(int pos) const;
    QByteArray bytes() const;

    // '<' first and '>' last. Only such a frame may be decoded.
    bool synchronised() const;

    // Bytes 9-11, the model code.
    QByteArray modeloRx() const;
    // Bytes 20-24, the device ID.
    QByteArray retornoRx() const;
    // Model code exactly "011", "022" or "044".
    bool knownModel() const;
    // ID "99999": the device reports an error in its ID.
    bool idError() const;

    // Input k (1-20) reported on: 1-4 bits 0-3 of byte 13, 5-12 byte 14,
    // 13-20 byte 15. Before any normally-closed inversion.
    bool input(int k) const;
    // Output k (1-20) reported on: 1-4 bits 0-3 of byte 16, 5-12 byte 17,
    // 13-20 byte 18.
    bool output(int k) const;

    // Byte 19: input expansion (0x10) and output expansion (0x20) flags.
    bool expE() const;
    bool expS() const;

    friend bool operator==(const Retorno &, const Retorno &) = default;

private:
    bool channelBit(int firstByte, int k) const;

    std::array<quint8, Size> m_bytes{};
};

// Positions inside the status frame.
namespace RetornoPos {
inline constexpr int Start = 1;
inline constexpr int Modelo = 9;   // 9-11
inline constexpr int Entrada = 13; // 13, then 14-15 for the expansion
inline constexpr int Saida = 16;   // 16, then 17-18 for the expansion
inline constexpr int ExpFlags = 19;
inline constexpr int Id = 20; // 20-24
inline constexpr int End = 25;
} // namespace RetornoPos

inline constexpr quint8 ExpFlagEntradas = 0x10;
inline constexpr quint8 ExpFlagSaidas = 0x20;

// One frame cut from the front of a raw stream, byte by byte as the device
// protocol allows: byte 1 whatever it is, then up to byte 25, stopping after
// byte 24 when byte 24 is '>'; it does not look for '<'. (The link's input
// buffer finds frames wherever they stand instead and hands out only frames
// that pass the check; this cut serves readers of a raw stream, such as a
// test's device client.)
struct FrameTake {
    // Enough bytes are buffered to end the frame.
    bool complete = false;
    // Bytes that form the frame (24 or 25) when complete; what has been
    // buffered so far when not.
    int length = 0;
    // The receive buffer: the bytes taken, zeros after them. A 24-byte take
    // leaves byte 25 at zero, so it fails the '<'/'>' check.
    Retorno frame;
};

FrameTake takeFrame(QByteArrayView buffered);

// What a device reports, for building a status frame (simulator, tests).
// Bit k-1 of `entradas` / `saidas` is channel k (1-20).
struct StatusFields {
    QByteArray modelo = "044";
    quint32 entradas = 0;
    quint32 saidas = 0;
    quint8 expFlags = 0;
    QByteArray id = "00000";
    // Bytes 2-8 (the rest of the header the link finds frames by) and 12:
    // not decoded.
    QByteArray filler = "MTZELTO";
    char byte12 = '0';
};

// A 25-byte status frame for the fields. A model code or ID shorter than its
// width is padded with '0' in front; a longer one is cut to its first bytes.
QByteArray statusFrame(const StatusFields &fields);

} // namespace zelto
