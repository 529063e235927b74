#include "core/frames.h"

#include "core/models.h"

#include <cmath>

namespace zelto {

QByteArray Comando(const CommandFields &f)
{
    QByteArray frame;
    frame.reserve(26);
    frame.append(FrameHeader);
    frame.append(f.modeloTx);
    frame.append(f.funcao);
    frame.append(f.numSaida[0]);
    frame.append(f.numSaida[1]);
    frame.append(f.tempoOn);
    frame.append(char(f.valorExp1));
    frame.append(char(f.valorExp2));
    frame.append(f.numSerie);
    frame.append('>');
    return frame;
}

QByteArray ComandoLeitura(CommandFields fields)
{
    if (!fields.modeloTx.isEmpty())
        fields.modeloTx[0] = '9';
    return Comando(fields);
}

std::array<char, 2> numSaida(int output)
{
    return {char('0' + (output / 10) % 10), char('0' + output % 10)};
}

QByteArray tenths(double seconds)
{
    // The product of a double and 10 is exact in extended precision, so a
    // stored 0.35 (slightly below) gives 3 and not 4.
    const long double exact = static_cast<long double>(seconds) * 10.0L;
    // Beyond this, llround's result would not be defined (nor its negation).
    constexpr long double kLargest = 9.0e18L;
    if (!(std::fabs(exact) < kLargest))
        return QByteArrayLiteral("000");
    const long long value = std::llround(exact);
    QByteArray digits = QByteArray::number(value < 0 ? -value : value);
    if (digits.size() < 3)
        digits.prepend(QByteArray(3 - digits.size(), '0'));
    if (value < 0)
        digits.prepend('-');
    return digits;
}

std::optional<Retorno> Retorno::fromBytes(QByteArrayView bytes)
{
    if (bytes.size() != Size)
        return std::nullopt;
    return fromPrefix(bytes);
}

Retorno Retorno::fromPrefix(QByteArrayView bytes)
{
    Retorno r;
    const qsizetype n = std::min<qsizetype>(bytes.size(), Size);
    for (qsizetype i = 0; i < n; ++i)
        r.m_bytes[size_t(i)] = quint8(bytes[i]);
    return r;
}

quint8 Retorno::at(int pos) const
{
    if (pos < 1 || pos > Size)
        return 0;
    return m_bytes[size_t(pos - 1)];
}

QByteArray Retorno::bytes() const
{
    return QByteArray(reinterpret_cast<const char *>(m_bytes.data()), Size);
}

bool Retorno::synchronised() const
{
    return at(RetornoPos::Start) == '<' && at(RetornoPos::End) == '>';
}

QByteArray Retorno::modeloRx() const
{
    return QByteArray(reinterpret_cast<const char *>(m_bytes.data()) + RetornoPos::Modelo - 1, 3);
}

QByteArray Retorno::retornoRx() const
{
    return QByteArray(reinterpret_cast<const char *>(m_bytes.data()) + RetornoPos::Id - 1, 5);
}

bool Retorno::knownModel() const
{
    return isKnownModelCode(QByteArrayView(m_bytes.data() + RetornoPos::Modelo - 1, 3));
}

bool Retorno::idError() const
{
    return QByteArrayView(m_bytes.data() + RetornoPos::Id - 1, 5) == QByteArrayView("99999");
}

// Channels 1-4 are bits 0-3 of the first byte; 5-12 and 13-20 fill the next
// two bytes from bit 0.
bool Retorno::channelBit(int firstByte, int k) const
{
    if (k < 1 || k > 20)
        return false;
    if (k <= 4)
        return at(firstByte) & (1u << (k - 1));
    if (k <= 12)
        return at(firstByte + 1) & (1u << (k - 5));
    return at(firstByte + 2) & (1u << (k - 13));
}

bool Retorno::input(int k) const
{
    return channelBit(RetornoPos::Entrada, k);
}

bool Retorno::output(int k) const
{
    return channelBit(RetornoPos::Saida, k);
}

bool Retorno::expE() const
{
    return at(RetornoPos::ExpFlags) & ExpFlagEntradas;
}

bool Retorno::expS() const
{
    return at(RetornoPos::ExpFlags) & ExpFlagSaidas;
}

FrameTake takeFrame(QByteArrayView buffered)
{
    FrameTake take;
    const qsizetype n = buffered.size();
    if (n >= 24 && buffered[23] == '>') {
        take.complete = true;
        take.length = 24;
    } else if (n >= Retorno::Size) {
        take.complete = true;
        take.length = Retorno::Size;
    } else {
        take.length = int(n);
    }
    take.frame = Retorno::fromPrefix(buffered.first(take.length));
    return take;
}

namespace {

QByteArray fitted(const QByteArray &text, int width)
{
    if (text.size() >= width)
        return text.left(width);
    return QByteArray(width - text.size(), '0') + text;
}

// Channels 1-4 in the low nibble of the first byte, 5-12 and 13-20 in the
// next two bytes.
void putChannels(QByteArray &frame, int firstByte, quint32 bits)
{
    frame[firstByte - 1] = char(bits & 0x0F);
    frame[firstByte] = char((bits >> 4) & 0xFF);
    frame[firstByte + 1] = char((bits >> 12) & 0xFF);
}

} // namespace

QByteArray statusFrame(const StatusFields &f)
{
    QByteArray frame(Retorno::Size, '\0');
    frame[0] = '<';
    frame.replace(1, 7, fitted(f.filler, 7));
    frame.replace(RetornoPos::Modelo - 1, 3, fitted(f.modelo, 3));
    frame[11] = f.byte12;
    putChannels(frame, RetornoPos::Entrada, f.entradas);
    putChannels(frame, RetornoPos::Saida, f.saidas);
    frame[RetornoPos::ExpFlags - 1] = char(f.expFlags);
    frame.replace(RetornoPos::Id - 1, 5, fitted(f.id, 5));
    frame[Retorno::Size - 1] = '>';
    return frame;
}

} // namespace zelto
