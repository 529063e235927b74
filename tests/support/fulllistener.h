#pragma once

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace zelto::test {

// A local port whose listener never accepts and whose queue of waiting
// connections is full: the kernel drops further connection requests, so an
// attempt gets no answer at all until its own time limit.
class FullListener
{
public:
    FullListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_fd, 0) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        // Non-blocking: a filler the full queue does not answer must not hold
        // the caller through the kernel's connection retries (so its connect
        // answers -1, EINPROGRESS, and whether it got through is not asked).
        for (int &filler : m_fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
        }
        // Let the handshakes that can complete do so.
        ::usleep(100 * 1000);
    }
    ~FullListener()
    {
        for (int filler : m_fillers)
            if (filler >= 0)
                ::close(filler);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;

    quint16 port = 0;

private:
    int m_fd = -1;
    std::array<int, 3> m_fillers{-1, -1, -1};
};

} // namespace zelto::test
