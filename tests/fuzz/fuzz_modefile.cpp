// The mode file "Dados/config.xml" as any editor, program or damaged disk may
// leave it: the read gives a mode or refuses the file within its bounds, and
// what the mode switch writes from an accepted file, the next start reads as
// the mode it was given.

#include "fuzzcheck.h"
#include "storage/modefile.h"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const std::optional<QString> mode = ModeFile::modeIn(bytes);
    if (!mode)
        return 0;
    for (const QString &next : {QStringLiteral("S"), QStringLiteral("N")}) {
        if (const std::optional<QByteArray> written = ModeFile::withMode(bytes, next))
            ZELTO_FUZZ_CHECK(ModeFile::modeIn(*written) == next);
        ZELTO_FUZZ_CHECK(ModeFile::modeIn(ModeFile::createdContent(next)) == next);
    }
    return 0;
}
