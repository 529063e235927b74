// The mode file "Dados/config.xml" as any editor, program or damaged disk may
// leave it: the read gives a mode or refuses the file within its bounds, and
// what the mode switch writes from an accepted file, the next start reads as
// the mode it was given, every other byte of the file kept as it was.

#include "fuzzcheck.h"
#include "storage/modefile.h"

#include <algorithm>

using namespace zelto;

namespace {

// How many bytes of `after` stand where `before` had others: what is left
// once the longest common beginning and end of both are taken away.
qsizetype changedBytes(const QByteArray &before, const QByteArray &after)
{
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype head = 0;
    while (head < shorter && before[head] == after[head])
        ++head;
    qsizetype tail = 0;
    while (tail < shorter - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    return after.size() - head - tail;
}

// The most a switch adds: "><Expansao>S</Expansao></Parametro>" in UTF-32.
constexpr qsizetype kLongestChange = 4 * 35;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const std::optional<QString> mode = ModeFile::modeIn(bytes);
    if (!mode)
        return 0;
    const std::optional<QByteArray> withS = ModeFile::withMode(bytes, QStringLiteral("S"));
    const std::optional<QByteArray> withN = ModeFile::withMode(bytes, QStringLiteral("N"));
    for (const auto &[next, written] : {std::pair{QStringLiteral("S"), withS}, std::pair{QStringLiteral("N"), withN}}) {
        ZELTO_FUZZ_CHECK(ModeFile::modeIn(ModeFile::createdContent(next)) == next);
        if (!written)
            continue;
        ZELTO_FUZZ_CHECK(ModeFile::modeIn(*written) == next);
        // One place changes, by no more than an "Expansao" added.
        ZELTO_FUZZ_CHECK(changedBytes(bytes, *written) <= kLongestChange);
    }
    if (withS && withN) {
        // Both differ in the mode's one character only, and switching one
        // gives the other.
        ZELTO_FUZZ_CHECK(withS->size() == withN->size());
        ZELTO_FUZZ_CHECK(changedBytes(*withS, *withN) <= 4);
        ZELTO_FUZZ_CHECK(ModeFile::withMode(*withS, QStringLiteral("N")) == withN);
    }
    return 0;
}
