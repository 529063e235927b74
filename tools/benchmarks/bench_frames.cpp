// Frame throughput: taking a status frame from a receive buffer and decoding
// it (what every polling tick does), building command frames, and finding
// the frames in what a link receives (LinkInput).

#include "core/frames.h"
#include "platform/linkinput.h"

#include <benchmark/benchmark.h>

using namespace zelto;

namespace {

QByteArray sampleStatus()
{
    StatusFields f;
    f.modelo = "044";
    f.id = "12345";
    f.entradas = 0x000A5005;
    f.saidas = 0x00050A0A;
    f.expFlags = ExpFlagEntradas | ExpFlagSaidas;
    return statusFrame(f);
}

CommandFields sampleCommand()
{
    CommandFields f;
    f.modeloTx = "044";
    f.funcao = Funcao_Liga;
    f.numSaida = numSaida(3);
    f.tempoOn = tenths(1.5);
    f.numSerie = "12345";
    return f;
}

// Everything a tick reads of one frame: checks, model, ID and all forty bits.
void BM_RetornoDecode(benchmark::State &state)
{
    const QByteArray bytes = sampleStatus();
    for (auto _ : state) {
        const auto r = Retorno::fromBytes(bytes);
        int on = r->synchronised() + r->knownModel() + r->idError() + r->expE() + r->expS();
        for (int k = 1; k <= 20; ++k)
            on += r->input(k) + r->output(k);
        benchmark::DoNotOptimize(on);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * Retorno::Size);
}
BENCHMARK(BM_RetornoDecode);

// Taking one frame from a buffer holding several.
void BM_TakeFrame(benchmark::State &state)
{
    const QByteArray buffered = sampleStatus().repeated(4);
    for (auto _ : state) {
        const FrameTake t = takeFrame(buffered);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeFrame);

void BM_Comando(benchmark::State &state)
{
    const CommandFields f = sampleCommand();
    for (auto _ : state)
        benchmark::DoNotOptimize(Comando(f));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Comando);

void BM_ComandoLeitura(benchmark::State &state)
{
    const CommandFields f = sampleCommand();
    for (auto _ : state)
        benchmark::DoNotOptimize(ComandoLeitura(f));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComandoLeitura);

void BM_StatusFrame(benchmark::State &state)
{
    StatusFields f;
    f.id = "12345";
    f.entradas = 0xFFFFF;
    for (auto _ : state)
        benchmark::DoNotOptimize(statusFrame(f));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusFrame);

// A link's input buffer fed a device's frames, each behind `lead` (what a
// converter puts before it), `perArrival` of them in one arrival, read
// after every arrival: the processor time per frame found. Bytes 2-8 ours
// (arg 0) or another make's (arg 1); channel bytes with '<' and '>' in them.
void BM_LinkInputFrames(benchmark::State &state, const QByteArray &lead, int perArrival)
{
    StatusFields f;
    f.modelo = "044";
    f.id = "12345";
    f.entradas = 0x3Cu << 4; // inputs 7-10: byte 14 '<'
    f.saidas = 0x3Eu << 12;  // outputs 14-18: byte 18 '>'
    if (state.range(0) == 1)
        f.filler = "ABCDEFG";
    QByteArray arrival;
    for (int n = 0; n < perArrival; ++n)
        arrival += lead + statusFrame(f);
    LinkInput link;
    qint64 now = 0;
    QByteArray frame;
    for (auto _ : state) {
        now += 1000;
        link.append(arrival, now);
        benchmark::DoNotOptimize(link.read(frame, now));
    }
    state.SetItemsProcessed(state.iterations() * perArrival);
    state.SetBytesProcessed(state.iterations() * arrival.size());
}
BENCHMARK_CAPTURE(BM_LinkInputFrames, polled, QByteArray(), 1)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_LinkInputFrames, polled_behind_a_byte, QByteArray("\x02"), 1)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_LinkInputFrames, polled_behind_an_echo, QByteArray("<MTZELTO0441001001\0\012345>"), 1)
    ->Arg(0)
    ->Arg(1);
BENCHMARK_CAPTURE(BM_LinkInputFrames, flood_4k, QByteArray(), 160)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
