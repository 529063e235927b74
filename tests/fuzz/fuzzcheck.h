#pragma once

// What every fuzz harness uses: a property check that ends the process with
// the property's words (libFuzzer keeps the input; the replay names it), and
// a reader that cuts one input into the values a harness needs.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelto::fuzz {

// Ends the run when a promised property does not hold.
[[noreturn]] inline void propertyBroken(const char *property, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: propriedade violada: %s\n", file, line, property);
    std::abort();
}

#define ZELTO_FUZZ_CHECK(condition)                                                                                    \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::zelto::fuzz::propertyBroken(#condition, __FILE__, __LINE__);                                             \
    } while (false)

// Takes values from the front of one input; once it is used up every value
// is zero or empty, so any input gives a whole case.
class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_size == 0; }
    std::uint8_t byte()
    {
        if (m_size == 0)
            return 0;
        --m_size;
        return *m_data++;
    }
    template <typename T>
    T raw()
    {
        T value{};
        const std::size_t n = m_size < sizeof(T) ? m_size : sizeof(T);
        std::memcpy(&value, m_data, n);
        m_data += n;
        m_size -= n;
        return value;
    }
    // A run of bytes whose length is given by the next byte (up to 255), or
    // the rest of the input when `rest` is set.
    QByteArray bytes(bool rest = false)
    {
        std::size_t n = rest ? m_size : byte();
        if (n > m_size)
            n = m_size;
        QByteArray out(reinterpret_cast<const char *>(m_data), static_cast<qsizetype>(n));
        m_data += n;
        m_size -= n;
        return out;
    }
    QString text(bool rest = false) { return QString::fromUtf8(bytes(rest)); }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
};

} // namespace zelto::fuzz
