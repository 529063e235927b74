// The device's status frame as the program reads it: whatever bytes a device
// sends, taking a frame and reading its fields stays inside the 25 bytes and
// says what the bytes say; a frame the simulator builds reads back as the
// fields it was built from; an output's time in tenths is always a number.

#include "core/frames.h"
#include "fuzzcheck.h"

#include <cmath>

using namespace zelto;

namespace {

void takeAndRead(const QByteArray &buffered)
{
    const FrameTake take = takeFrame(buffered);
    if (take.complete)
        ZELTO_FUZZ_CHECK(take.length == 24 || take.length == Retorno::Size);
    else
        ZELTO_FUZZ_CHECK(take.length == buffered.size() && take.length < Retorno::Size);
    ZELTO_FUZZ_CHECK(take.frame.bytes() == Retorno::fromPrefix(buffered.first(take.length)).bytes());
    const Retorno &r = take.frame;
    ZELTO_FUZZ_CHECK(r.synchronised() == (r.at(1) == '<' && r.at(25) == '>'));
    ZELTO_FUZZ_CHECK(r.modeloRx().size() == 3 && r.retornoRx().size() == 5);
    ZELTO_FUZZ_CHECK(r.at(0) == 0 && r.at(26) == 0);
    for (int k = 1; k <= 20; ++k) {
        (void)r.input(k);
        (void)r.output(k);
    }
}

void builtReadsBack(fuzz::Input &in)
{
    StatusFields fields;
    fields.modelo = in.bytes();
    fields.entradas = in.raw<quint32>() & 0xFFFFFu;
    fields.saidas = in.raw<quint32>() & 0xFFFFFu;
    fields.expFlags = in.byte();
    fields.id = in.bytes();
    const QByteArray frame = statusFrame(fields);
    const auto r = Retorno::fromBytes(frame);
    ZELTO_FUZZ_CHECK(r.has_value());
    for (int k = 1; k <= 20; ++k) {
        ZELTO_FUZZ_CHECK(r->input(k) == bool(fields.entradas & (1u << (k - 1))));
        ZELTO_FUZZ_CHECK(r->output(k) == bool(fields.saidas & (1u << (k - 1))));
    }
    ZELTO_FUZZ_CHECK(r->expE() == bool(fields.expFlags & ExpFlagEntradas));
    ZELTO_FUZZ_CHECK(r->expS() == bool(fields.expFlags & ExpFlagSaidas));
}

// Whatever double a registry row holds (another program may store 1e300, an
// infinity or NaN), its time is digits with an optional sign in front.
void tenthsAreANumber(double seconds)
{
    const QByteArray t = tenths(seconds);
    ZELTO_FUZZ_CHECK(t.size() >= 3);
    for (qsizetype i = 0; i < t.size(); ++i)
        ZELTO_FUZZ_CHECK((t[i] >= '0' && t[i] <= '9') || (i == 0 && t[i] == '-'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Input in(data, size);
    switch (in.byte() % 3) {
    case 0:
        takeAndRead(in.bytes(true));
        break;
    case 1:
        builtReadsBack(in);
        break;
    default:
        tenthsAreANumber(in.raw<double>());
        break;
    }
    return 0;
}
