/*
 * Answers small reads from larger blocks held in memory, so that neighbouring pages cost one read
 * of the file. A read tries the held header, then the windows, then the file, refilling the least
 * recently used window. Writes are not noticed here: held bytes are served until forget() is
 * called.
 */
#include "storage/sqlite/vfs/readahead.h"

#include <algorithm>
#include <cstring>

namespace zelto::readahead {

void Windows::hold(const std::array<unsigned char, 100> &header)
{
    m_header = header;
    m_headerHeld = true;
}

int Windows::read(sqlite3_file *file, sqlite3_int64 size, void *buffer, int amount, sqlite3_int64 offset)
{
    if (m_headerHeld && offset + amount <= sqlite3_int64(m_header.size())) {
        std::memcpy(buffer, m_header.data() + offset, std::size_t(amount));
        return SQLITE_OK;
    }
    ++m_reads;
    for (Window &window : m_windows) {
        if (window.start >= 0 && offset >= window.start
            && offset + amount <= window.start + sqlite3_int64(window.bytes.size())) {
            std::memcpy(buffer, window.bytes.data() + (offset - window.start), std::size_t(amount));
            window.used = m_reads;
            return SQLITE_OK;
        }
    }
    // Read just before a window, the pages come in descending order (as
    // SQLite's quick check reads a tree's children): the new window ends
    // with this read; else it begins with it.
    const bool descending = std::any_of(m_windows.begin(), m_windows.end(),
                                        [&](const Window &window) { return window.start == offset + amount; });
    // With windows of 1000 bytes, a 100-byte read at 5000, just before a window starting at 5100,
    // loads 4100 to 5100.
    const sqlite3_int64 start = descending ? std::max<sqlite3_int64>(0, offset + amount - kWindowBytes) : offset;
    const sqlite3_int64 length = std::min<sqlite3_int64>(kWindowBytes, size - start);
    // Where a window would gain nothing, as at the file's end, the file below answers directly,
    // short reads included.
    if (length <= amount || offset + amount > start + length)
        return file->pMethods->xRead(file, buffer, amount, offset);
    Window &window = *std::min_element(m_windows.begin(), m_windows.end(),
                                       [](const Window &a, const Window &b) { return a.used < b.used; });
    // Emptied before its bytes are overwritten, so a failed read leaves no window matching wrong
    // bytes.
    window.start = -1;
    window.bytes.resize(std::size_t(length));
    // On failure the caller gets the result of its own exact read, not the window's.
    if (file->pMethods->xRead(file, window.bytes.data(), int(length), start) != SQLITE_OK)
        return file->pMethods->xRead(file, buffer, amount, offset);
    window.start = start;
    window.used = m_reads;
    std::memcpy(buffer, window.bytes.data() + (offset - start), std::size_t(amount));
    return SQLITE_OK;
}

void Windows::forget()
{
    m_headerHeld = false;
    for (Window &window : m_windows)
        window.start = -1;
}

} // namespace zelto::readahead
