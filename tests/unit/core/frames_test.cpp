#include "core/frames.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace zelto;

namespace {

// Literal bytes, zero bytes included.
QByteArray bytes(std::string_view s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

CommandFields slotFields(const char *modelo, const char *funcao, std::array<char, 2> saida, const char *tempo,
                         const char *id)
{
    CommandFields f;
    f.modeloTx = modelo;
    f.funcao = funcao;
    f.numSaida = saida;
    f.tempoOn = tempo;
    f.numSerie = id;
    return f;
}

// ---------------------------------------------------------------- Comando

struct ComandoCase {
    const char *name;
    CommandFields fields;
    bool poll;
    std::string_view expected;
};

class ComandoLayout : public ::testing::TestWithParam<ComandoCase>
{
};

TEST_P(ComandoLayout, BytesAreExact)
{
    const ComandoCase &c = GetParam();
    const QByteArray frame = c.poll ? ComandoLeitura(c.fields) : Comando(c.fields);
    EXPECT_EQ(frame.toHex(' '), bytes(c.expected).toHex(' '));
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Frames, ComandoLayout,
    ::testing::Values(
        // A ZELTO44 slot as built, before any output command.
        ComandoCase{"initial", slotFields("044", Funcao_Inicial, {'0', '\0'}, "001", "12345"), false,
                    "<MTZELTO"
                    "044"
                    "10"
                    "0\0"
                    "001"
                    "\0\0"
                    "12345"
                    ">"sv},
        ComandoCase{"initial_poll", slotFields("044", Funcao_Inicial, {'0', '\0'}, "001", "12345"), true,
                    "<MTZELTO"
                    "944"
                    "10"
                    "0\0"
                    "001"
                    "\0\0"
                    "12345"
                    ">"sv},
        // Output 3 switched on with 1.5 s configured.
        ComandoCase{"on_3", slotFields("044", Funcao_Liga, {'0', '3'}, "015", "00042"), false,
                    "<MTZELTO"
                    "044"
                    "11"
                    "03"
                    "015"
                    "\0\0"
                    "00042"
                    ">"sv},
        ComandoCase{"poll_after_on_3", slotFields("044", Funcao_Liga, {'0', '3'}, "015", "00042"), true,
                    "<MTZELTO"
                    "944"
                    "11"
                    "03"
                    "015"
                    "\0\0"
                    "00042"
                    ">"sv},
        ComandoCase{"off_12", slotFields("022", Funcao_Desliga, {'1', '2'}, "099", "00000"), false,
                    "<MTZELTO"
                    "022"
                    "12"
                    "12"
                    "099"
                    "\0\0"
                    "00000"
                    ">"sv},
        ComandoCase{"pulse_20", slotFields("011", Funcao_Pulso, {'2', '0'}, "000", "99998"), false,
                    "<MTZELTO"
                    "011"
                    "14"
                    "20"
                    "000"
                    "\0\0"
                    "99998"
                    ">"sv},
        ComandoCase{"poll_011", slotFields("011", Funcao_Pulso, {'2', '0'}, "000", "99998"), true,
                    "<MTZELTO"
                    "911"
                    "14"
                    "20"
                    "000"
                    "\0\0"
                    "99998"
                    ">"sv},
        // A slot with no output number at all (two zero bytes).
        ComandoCase{"two_zero_bytes", slotFields("044", Funcao_Inicial, {'\0', '\0'}, "001", "12345"), false,
                    "<MTZELTO"
                    "044"
                    "10"
                    "\0\0"
                    "001"
                    "\0\0"
                    "12345"
                    ">"sv},
        // Empty model: the function follows the header, 23 bytes; a poll
        // frame has no model digit to change.
        ComandoCase{"empty_model", slotFields("", Funcao_Inicial, {'0', '\0'}, "001", "12345"), false,
                    "<MTZELTO"
                    "10"
                    "0\0"
                    "001"
                    "\0\0"
                    "12345"
                    ">"sv},
        ComandoCase{"empty_model_poll", slotFields("", Funcao_Inicial, {'0', '\0'}, "001", "12345"), true,
                    "<MTZELTO"
                    "10"
                    "0\0"
                    "001"
                    "\0\0"
                    "12345"
                    ">"sv},
        // Fields are joined as they are: a longer time and a six-character ID
        // shift what follows.
        ComandoCase{"long_fields", slotFields("044", Funcao_Liga, {'0', '1'}, "1000", "-00007"), false,
                    "<MTZELTO"
                    "044"
                    "11"
                    "01"
                    "1000"
                    "\0\0"
                    "-00007"
                    ">"sv}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(Comando, RawBytesGoInPositions19And20)
{
    CommandFields f = slotFields("044", Funcao_Liga, {'0', '1'}, "010", "12345");
    f.valorExp1 = 0x3E; // even '>' is just a byte here
    f.valorExp2 = 0xFF;
    const QByteArray frame = Comando(f);
    ASSERT_EQ(frame.size(), 26);
    EXPECT_EQ(quint8(frame[18]), 0x3E);
    EXPECT_EQ(quint8(frame[19]), 0xFF);
    EXPECT_EQ(frame.mid(20, 5), "12345");
    EXPECT_EQ(frame.back(), '>');
}

TEST(Comando, PollFrameLeavesTheSlotFieldsAlone)
{
    const CommandFields f = slotFields("044", Funcao_Liga, {'0', '3'}, "015", "00042");
    const QByteArray poll = ComandoLeitura(f);
    EXPECT_EQ(f.modeloTx, "044");
    // Only byte 9 differs from the command frame.
    const QByteArray cmd = Comando(f);
    ASSERT_EQ(poll.size(), cmd.size());
    for (int i = 0; i < cmd.size(); ++i)
        EXPECT_EQ(poll[i] != cmd[i], i == 8) << "byte " << i + 1;
}

TEST(Comando, NumSaidaIsTensThenUnits)
{
    const struct {
        int o;
        std::array<char, 2> digits;
    } cases[] = {
        {1, {'0', '1'}}, {3, {'0', '3'}}, {9, {'0', '9'}}, {10, {'1', '0'}}, {12, {'1', '2'}}, {20, {'2', '0'}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(numSaida(c.o), c.digits) << c.o;
}

TEST(Comando, TenthsOfASecond)
{
    const struct {
        double seconds;
        const char *text;
    } cases[] = {
        {0.0, "000"},    {0.1, "001"},  {0.5, "005"},   {1.5, "015"},
        {2.5, "025"},    {9.9, "099"},  {10.0, "100"}, // no digit is cut
        {123.4, "1234"}, {0.25, "003"},                // exactly 2.5 tenths: half away from zero
        {0.35, "003"},                                 // the stored 0.35 is slightly below: 3.4999... tenths
        {0.04, "000"},   {0.06, "001"}, {-0.5, "-005"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tenths(c.seconds), QByteArray(c.text)) << c.seconds;
}

// A time another program stored that no 64-bit integer of tenths holds is
// no time at all.
TEST(Comando, TenthsOfATimeBeyondAnyIntegerAreNone)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (double seconds : {1e300, -1e300, 1e18, -1e18, inf, -inf, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(tenths(seconds), QByteArray("000")) << seconds;
    EXPECT_EQ(tenths(1e17), QByteArray("1000000000000000000")); // still held
}

// ---------------------------------------------------------------- Retorno

// A good frame of a ZELTO44 with ID 12345 and nothing on.
QByteArray goodFrame()
{
    return bytes("<MTZELTO"
                 "044"
                 "0"
                 "\0\0\0"
                 "\0\0\0"
                 "\0"
                 "12345"
                 ">"sv);
}

QByteArray withByte(QByteArray frame, int pos, quint8 value)
{
    frame[pos - 1] = char(value);
    return frame;
}

Retorno decode(const QByteArray &frame)
{
    const auto r = Retorno::fromBytes(frame);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Retorno());
}

TEST(Retorno, OnlyExactly25Bytes)
{
    const QByteArray good = goodFrame();
    ASSERT_EQ(good.size(), Retorno::Size);
    EXPECT_TRUE(Retorno::fromBytes(good).has_value());
    EXPECT_FALSE(Retorno::fromBytes(good.left(24)).has_value());
    EXPECT_FALSE(Retorno::fromBytes(good + '>').has_value());
    EXPECT_FALSE(Retorno::fromBytes(QByteArray()).has_value());
}

TEST(Retorno, PositionsCountFromOne)
{
    QByteArray frame(25, '\0');
    for (int i = 0; i < 25; ++i)
        frame[i] = char(100 + i);
    const Retorno r = decode(frame);
    for (int pos = 1; pos <= 25; ++pos)
        EXPECT_EQ(r.at(pos), 99 + pos);
    EXPECT_EQ(r.at(0), 0);
    EXPECT_EQ(r.at(26), 0);
    EXPECT_EQ(r.bytes(), frame);
}

TEST(Retorno, GoodFrameFields)
{
    const Retorno r = decode(goodFrame());
    EXPECT_TRUE(r.synchronised());
    EXPECT_EQ(r.modeloRx(), "044");
    EXPECT_EQ(r.retornoRx(), "12345");
    EXPECT_TRUE(r.knownModel());
    EXPECT_FALSE(r.idError());
    EXPECT_FALSE(r.expE());
    EXPECT_FALSE(r.expS());
    for (int k = 1; k <= 20; ++k) {
        EXPECT_FALSE(r.input(k)) << k;
        EXPECT_FALSE(r.output(k)) << k;
    }
}

// Where every channel's bit lives: inputs in bytes 13-15, outputs three
// bytes further on.
struct ChannelBit {
    int k;
    int pos;
    quint8 mask;
};

constexpr ChannelBit ChannelBits[] = {
    {1, 13, 0x01},  {2, 13, 0x02},  {3, 13, 0x04},  {4, 13, 0x08},  {5, 14, 0x01},  {6, 14, 0x02},  {7, 14, 0x04},
    {8, 14, 0x08},  {9, 14, 0x10},  {10, 14, 0x20}, {11, 14, 0x40}, {12, 14, 0x80}, {13, 15, 0x01}, {14, 15, 0x02},
    {15, 15, 0x04}, {16, 15, 0x08}, {17, 15, 0x10}, {18, 15, 0x20}, {19, 15, 0x40}, {20, 15, 0x80},
};

TEST(Retorno, EachInputBitIsItsOwnChannel)
{
    for (const ChannelBit &b : ChannelBits) {
        const Retorno r = decode(withByte(goodFrame(), b.pos, b.mask));
        for (int k = 1; k <= 20; ++k) {
            EXPECT_EQ(r.input(k), k == b.k) << "bit of input " << b.k << ", reading input " << k;
            EXPECT_FALSE(r.output(k)) << "bit of input " << b.k << ", reading output " << k;
        }
    }
}

TEST(Retorno, EachOutputBitIsItsOwnChannel)
{
    for (const ChannelBit &b : ChannelBits) {
        const Retorno r = decode(withByte(goodFrame(), b.pos + 3, b.mask));
        for (int k = 1; k <= 20; ++k) {
            EXPECT_EQ(r.output(k), k == b.k) << "bit of output " << b.k << ", reading output " << k;
            EXPECT_FALSE(r.input(k)) << "bit of output " << b.k << ", reading input " << k;
        }
    }
}

TEST(Retorno, HighNibbleOfTheBoardBytesIsNotAChannel)
{
    // 0xF1: channel 1 on, 2-4 off; bits 4-7 do not leak into channels 5-8.
    QByteArray frame = withByte(goodFrame(), 13, 0xF1);
    frame = withByte(frame, 16, 0xF1);
    const Retorno r = decode(frame);
    for (int k = 1; k <= 20; ++k) {
        EXPECT_EQ(r.input(k), k == 1) << k;
        EXPECT_EQ(r.output(k), k == 1) << k;
    }
}

TEST(Retorno, ChannelsOutsideOneToTwentyAreOff)
{
    QByteArray frame = goodFrame();
    for (int pos = 13; pos <= 18; ++pos)
        frame = withByte(frame, pos, 0xFF);
    const Retorno r = decode(frame);
    EXPECT_TRUE(r.input(1));
    EXPECT_TRUE(r.input(20));
    EXPECT_FALSE(r.input(0));
    EXPECT_FALSE(r.input(21));
    EXPECT_FALSE(r.output(0));
    EXPECT_FALSE(r.output(21));
}

TEST(Retorno, ExpansionFlagsInByte19)
{
    const struct {
        quint8 byte19;
        bool e;
        bool s;
    } cases[] = {
        {0x00, false, false}, {0x10, true, false},  {0x20, false, true},
        {0x30, true, true},   {0xCF, false, false}, {0xFF, true, true},
    };
    for (const auto &c : cases) {
        const Retorno r = decode(withByte(goodFrame(), 19, c.byte19));
        EXPECT_EQ(r.expE(), c.e) << int(c.byte19);
        EXPECT_EQ(r.expS(), c.s) << int(c.byte19);
        // Byte 19 is no channel byte.
        EXPECT_FALSE(r.output(13)) << int(c.byte19);
    }
}

TEST(Retorno, Synchronisation)
{
    const struct {
        const char *name;
        QByteArray frame;
        bool ok;
    } cases[] = {
        {"good", goodFrame(), true},
        {"no start", withByte(goodFrame(), 1, '0'), false},
        {"no end", withByte(goodFrame(), 25, '0'), false},
        {"swapped", withByte(withByte(goodFrame(), 1, '>'), 25, '<'), false},
        {"end at 24, zero at 25", withByte(withByte(goodFrame(), 24, '>'), 25, 0), false},
        // Nothing else is tested: garbage between the delimiters passes.
        {"garbage inside",
         bytes("<"
               "\xff\xff\xff\xff\xff\xff\xff"
               "abc"
               "\xff\xff\xff\xff\xff\xff\xff\xff"
               "%%%%%"
               ">"sv),
         true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.frame).synchronised(), c.ok) << c.name;
}

TEST(Retorno, ModelCodes)
{
    const struct {
        std::string_view code;
        bool known;
    } cases[] = {
        {"044", true},
        {"022", true},
        {"011", true},
        {"045", false},
        {" 44", false},
        {"944", false},
        {"44\0"sv, false},
        {"\0"
         "44"sv,
         false},
        {"000", false},
        {"440", false},
    };
    for (const auto &c : cases) {
        QByteArray frame = goodFrame();
        frame.replace(8, 3, bytes(c.code));
        const Retorno r = decode(frame);
        EXPECT_EQ(r.modeloRx(), bytes(c.code));
        EXPECT_EQ(r.knownModel(), c.known) << c.code;
    }
}

TEST(Retorno, DeviceIds)
{
    const struct {
        const char *id;
        bool error;
    } cases[] = {
        {"99999", true}, {"00000", false}, {"12345", false}, {"99998", false}, {"9999 ", false}, {" 9999", false},
    };
    for (const auto &c : cases) {
        QByteArray frame = goodFrame();
        frame.replace(19, 5, c.id);
        const Retorno r = decode(frame);
        EXPECT_EQ(r.retornoRx(), c.id);
        EXPECT_EQ(r.idError(), c.error) << c.id;
    }
    // Neighbouring nines do not make an error ID.
    QByteArray frame = withByte(goodFrame(), 19, '9');
    frame.replace(19, 5, "9999X");
    EXPECT_FALSE(decode(frame).idError());
    frame.replace(19, 5, "X9999");
    EXPECT_FALSE(decode(frame).idError());
}

// ---------------------------------------------------------------- takeFrame

TEST(TakeFrame, TheTicksByteRule)
{
    const QByteArray good = goodFrame();
    const QByteArray second = withByte(goodFrame(), 13, 0x01);
    // A frame of 24 bytes ending in '>' (then the next frame).
    const QByteArray short24 = good.left(23) + '>';
    const QByteArray notEnd24 = good.left(24);

    const struct {
        const char *name;
        QByteArray buffered;
        bool complete;
        int length;
        QByteArray frame;
    } cases[] = {
        {"empty", {}, false, 0, {}},
        {"one byte", "<", false, 1, "<"},
        {"23 bytes", good.left(23), false, 23, good.left(23)},
        {"24 bytes, 24th not '>'", notEnd24, false, 24, notEnd24},
        {"exactly one frame", good, true, 25, good},
        {"two frames", good + second, true, 25, good},
        {"24th byte is '>'", short24, true, 24, short24},
        {"24th byte is '>', more follows", short24 + good, true, 24, short24},
        // The tick does not look for '<': a buffer that starts mid-frame
        // gives 25 bytes from there.
        {"mid-frame", good.mid(5) + good, true, 25, (good.mid(5) + good).left(25)},
        // Byte 1 is taken whatever it is, '>' included.
        {"starts with '>'", ">" + good, true, 25, (">" + good).left(25)},
    };
    for (const auto &c : cases) {
        const FrameTake t = takeFrame(c.buffered);
        EXPECT_EQ(t.complete, c.complete) << c.name;
        EXPECT_EQ(t.length, c.length) << c.name;
        QByteArray padded = c.frame;
        padded.append(QByteArray(25 - padded.size(), '\0'));
        EXPECT_EQ(t.frame.bytes().toHex(' '), padded.toHex(' ')) << c.name;
    }
}

TEST(TakeFrame, A24ByteFrameFailsTheCheck)
{
    const QByteArray short24 = goodFrame().left(23) + '>';
    const FrameTake t = takeFrame(short24 + goodFrame());
    ASSERT_TRUE(t.complete);
    EXPECT_EQ(t.length, 24);
    EXPECT_EQ(t.frame.at(24), '>');
    EXPECT_EQ(t.frame.at(25), 0);
    EXPECT_FALSE(t.frame.synchronised());
}

TEST(TakeFrame, FromPrefixZeroFills)
{
    const Retorno r = Retorno::fromPrefix("<MT");
    EXPECT_EQ(r.at(1), '<');
    EXPECT_EQ(r.at(3), 'T');
    for (int pos = 4; pos <= 25; ++pos)
        EXPECT_EQ(r.at(pos), 0) << pos;
    // More than 25 bytes: only the first 25 are kept.
    EXPECT_EQ(Retorno::fromPrefix(goodFrame() + "xyz").bytes(), goodFrame());
}

// ---------------------------------------------------------------- statusFrame

TEST(StatusFrame, Layout)
{
    StatusFields f;
    f.modelo = "022";
    f.id = "00042";
    f.entradas = (1u << 0) | (1u << 4) | (1u << 19); // inputs 1, 5, 20
    f.saidas = (1u << 3) | (1u << 11) | (1u << 12);  // outputs 4, 12, 13
    f.expFlags = ExpFlagEntradas | ExpFlagSaidas;
    EXPECT_EQ(statusFrame(f).toHex(' '), bytes("<MTZELTO"
                                               "022"
                                               "0"
                                               "\x01\x01\x80"
                                               "\x08\x80\x01"
                                               "\x30"
                                               "00042"
                                               ">"sv)
                                             .toHex(' '));
}

TEST(StatusFrame, EveryChannelRoundTrips)
{
    for (int k = 1; k <= 20; ++k) {
        StatusFields f;
        f.entradas = 1u << (k - 1);
        f.saidas = 1u << (20 - k);
        const Retorno r = decode(statusFrame(f));
        ASSERT_TRUE(r.synchronised());
        for (int j = 1; j <= 20; ++j) {
            EXPECT_EQ(r.input(j), j == k) << k << " " << j;
            EXPECT_EQ(r.output(j), j == 21 - k) << k << " " << j;
        }
    }
}

TEST(StatusFrame, ShortFieldsArePaddedInFront)
{
    StatusFields f;
    f.modelo = "44";
    f.id = "42";
    const Retorno r = decode(statusFrame(f));
    EXPECT_EQ(r.modeloRx(), "044");
    EXPECT_EQ(r.retornoRx(), "00042");
    EXPECT_TRUE(r.synchronised());
}

} // namespace
