// The report template "Relatorio/RL_mov1.fr3" as any file may hold it: the
// read gives a layout or a reason, never runs anything, and stays bounded.

#include "fuzzcheck.h"
#include "report/fr3template.h"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QString error;
    const auto layout = parseFr3Template(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)),
                                         &error);
    ZELTO_FUZZ_CHECK(layout.has_value() || !error.isEmpty());
    return 0;
}
