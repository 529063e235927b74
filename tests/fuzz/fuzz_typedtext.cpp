// What an operator types, or another program stored, read as the program's
// typed texts: a whole number, a time with a comma, the time editor's aid,
// a nickname, and a date format of the report template. None of them fails
// on any text; a time read is written back as the same time; a nickname
// made twice is the nickname made once.

#include "fuzzcheck.h"
#include "registry/registrytext.h"
#include "report/reportlayout.h"

#include <cmath>

using namespace zelto;
using namespace zelto::registry;

namespace {

void timeReadsBack(const QString &text)
{
    const std::optional<double> t = readTempo(text);
    if (!t || !std::isfinite(*t) || std::fabs(*t) > 1e9)
        return;
    for (int decimals : {1, 2}) {
        const QString written = formatTempo(*t, decimals);
        const std::optional<double> again = readTempo(written);
        ZELTO_FUZZ_CHECK(again.has_value());
        ZELTO_FUZZ_CHECK(std::fabs(*again - *t) <= 0.5 * std::pow(10.0, -decimals) + 1e-9 * std::fabs(*t));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Input in(data, size);
    const int which = in.byte() % 5;
    const QString text = in.text(true);
    switch (which) {
    case 0:
        (void)readInteger(text);
        break;
    case 1:
        timeReadsBack(text);
        break;
    case 2: {
        QString bad;
        if (const auto typed = tempoTyped(text, &bad))
            (void)readTempo(*typed);
        break;
    }
    case 3: {
        const QString once = normalizeNickname(text);
        ZELTO_FUZZ_CHECK(normalizeNickname(once) == once);
        break;
    }
    default:
        (void)qtDateFormatFromDelphi(text);
        break;
    }
    return 0;
}
