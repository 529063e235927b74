#include "storage/sqlite/format/journalformat.h"

#include "storage/sqlite/format/pageformat.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unistd.h>

namespace zelto::journallayout {

namespace {

// The length of the end of a journal that holds a super-journal's name: its
// length and checksum (four bytes each, big-endian) and the mark.
constexpr off_t kNameEnd = 16;

// Reads `count` bytes of `fd` at `at` into `into`: false when fewer were read.
bool readExactly(int fd, void *into, std::size_t count, off_t at)
{
    return ::pread(fd, into, count, at) == ssize_t(count);
}

} // namespace

std::int64_t headerSize(int characteristics, int sectorSize)
{
    if (characteristics & SQLITE_IOCAP_POWERSAFE_OVERWRITE)
        return 512;
    return std::clamp(sectorSize, 32, 65536);
}

std::int64_t nextHeaderAt(std::int64_t end, std::int64_t headerSize)
{
    return end <= 0 ? 0 : (end - 1) / headerSize * headerSize + headerSize;
}

std::optional<bool> opensWithMark(int fd)
{
    std::array<unsigned char, kMark.size()> start{};
    const ssize_t got = ::pread(fd, start.data(), start.size(), 0);
    if (got < 0)
        return std::nullopt;
    return got == ssize_t(start.size()) && start == kMark;
}

std::optional<std::string> superJournalNamed(int fd, off_t size, std::size_t longest)
{
    std::array<unsigned char, kNameEnd> end{};
    if (size < kNameEnd || !readExactly(fd, end.data(), end.size(), size - kNameEnd))
        return std::nullopt;
    const std::uint32_t length = pageformat::get4(end, 0);
    if (length == 0 || length >= longest || off_t(length) > size - kNameEnd
        || !std::equal(kMark.begin(), kMark.end(), end.begin() + 8))
        return std::nullopt;
    std::string name(length, '\0');
    if (!readExactly(fd, name.data(), name.size(), size - kNameEnd - off_t(length)))
        return std::nullopt;
    // The checksum adds the name's bytes up each as a char, as SQLite does.
    std::uint32_t sum = pageformat::get4(end, 4);
    for (const char c : name)
        sum -= std::uint32_t(c);
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    if (sum != 0 || name.empty())
        return std::nullopt;
    return name;
}

} // namespace zelto::journallayout
