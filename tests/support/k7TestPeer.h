// Plain TCP peers on 127.0.0.1 for the client-socket tests: a listener, the accepted end that
// writes chosen bytes (split, merged, corrupted on purpose) and reads what the client sent, and
// frame builders. Header-only; every call fails the running test rather than throwing.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "k7TestSupport.h"

namespace k7test {

// Bytes of one frame: size word (data length | flags), protocol identifier, data.
inline std::string Frame(uint16_t protocol, const std::string& data, uint16_t flags = 0) {
    uint16_t size = static_cast<uint16_t>(data.size()) | flags;
    std::string bytes;
    bytes.push_back(static_cast<char>(size & 0xFF));
    bytes.push_back(static_cast<char>(size >> 8));
    bytes.push_back(static_cast<char>(protocol & 0xFF));
    bytes.push_back(static_cast<char>(protocol >> 8));
    return bytes + data;
}

// A size word (and protocol identifier) that announces dataLength bytes, without the data.
inline std::string FrameHeader(uint16_t protocol, uint16_t dataLength) {
    return Frame(protocol, std::string()).replace(0, 2, std::string{static_cast<char>(dataLength & 0xFF),
                                                                    static_cast<char>(dataLength >> 8)});
}

// Data of n bytes whose content depends on seed and position.
inline std::string Pattern(size_t n, unsigned seed) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 31 + seed * 7 + 1) & 0xFF);
    return data;
}

// The accepted end of a connection.
class PeerConnection {
public:
    explicit PeerConnection(int fd = -1) : m_Fd(fd) {}
    ~PeerConnection() { Close(); }
    PeerConnection(PeerConnection&& other) noexcept : m_Fd(other.m_Fd) { other.m_Fd = -1; }
    PeerConnection& operator=(PeerConnection&& other) noexcept {
        std::swap(m_Fd, other.m_Fd);
        return *this;
    }
    int Fd() const { return m_Fd; }

    // Writes all bytes and waits until the client's system has taken them (every byte, and a
    // FIN sent before, acknowledged): a poll of the client after this sees them all at once.
    void Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(m_Fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "peer send: " << errno;
            sent += static_cast<size_t>(n);
        }
        WaitDelivered();
    }
    void WaitDelivered() {
        ASSERT_TRUE(WaitUntil([&] {
            int queued = -1;
            return ::ioctl(m_Fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        })) << "the client's system did not take the bytes";
    }
    // Sends FIN after what was written and waits until it is acknowledged.
    void ShutdownWrite() {
        ::shutdown(m_Fd, SHUT_WR);
        WaitDelivered();
    }
    // Closes with a reset (linger 0).
    void Reset() {
        linger hard{1, 0};
        ::setsockopt(m_Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        Close();
    }
    void Close() {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }
    // Whatever is waiting now, without blocking.
    std::string ReadAvailable() {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(m_Fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    // Exactly n bytes (waiting up to the deadline); fewer when the connection ends.
    std::string ReadExactly(size_t n) {
        std::string out;
        WaitUntil([&] {
            char buffer[65536];
            ssize_t got = ::recv(m_Fd, buffer, std::min(sizeof(buffer), n - out.size()), MSG_DONTWAIT);
            if (got > 0)
                out.append(buffer, static_cast<size_t>(got));
            return out.size() == n || got == 0;
        });
        return out;
    }
    // True once the client closed the connection (end of stream or reset seen).
    bool ClientClosed() {
        char byte;
        ssize_t n = ::recv(m_Fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int m_Fd;
};

// A listening socket on 127.0.0.1 with a port from the system.
class PeerListener {
public:
    // receiveBuffer > 0 sets the accepted connections' receive buffer size.
    explicit PeerListener(int receiveBuffer = 0) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_Fd, 16), 0);
        socklen_t length = sizeof(address);
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
    }
    ~PeerListener() { ::close(m_Fd); }
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;
    uint16_t Port() const { return m_nPort; }
    // The next connection (the client's connect has already finished by then).
    PeerConnection Accept() {
        int fd = ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(fd, 0);
        return PeerConnection(fd);
    }
    // True when a connection waits to be accepted.
    bool Waiting() const {
        pollfd p{m_Fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int m_Fd = -1;
    uint16_t m_nPort = 0;
};

// A socket of the given type bound to 127.0.0.1 on a port from the system; the port goes to *port.
inline int BoundLoopbackSocket(int type, uint16_t* port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// A loopback port that refuses connections: bound, never listening, for the object's life.
class RefusingPort {
public:
    RefusingPort() { m_Fd = BoundLoopbackSocket(SOCK_STREAM, &m_nPort); }
    ~RefusingPort() { ::close(m_Fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t Port() const { return m_nPort; }

private:
    int m_Fd = -1;
    uint16_t m_nPort = 0;
};

// A loopback port whose connects are never answered: a listening socket with a backlog of 0 whose
// accept queue is filled with connections that are never accepted. The system drops the SYN of
// every further connect, so such a connect waits as it would for a dead host.
class StalledListener {
public:
    StalledListener() {
        m_Fd = BoundLoopbackSocket(SOCK_STREAM, &m_nPort);
        EXPECT_EQ(::listen(m_Fd, 0), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_nPort);
        // Connections until one goes unanswered (within half a second): the queue is full then.
        for (int i = 0; i < 16 && !m_bFull; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            m_Waiting.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            pollfd answered{fd, POLLOUT, 0};
            m_bFull = ::poll(&answered, 1, 500) == 0;
        }
        EXPECT_TRUE(m_bFull) << "the accept queue never filled";
    }
    ~StalledListener() {
        for (int fd : m_Waiting)
            ::close(fd);
        ::close(m_Fd);
    }
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;
    uint16_t Port() const { return m_nPort; }

private:
    int m_Fd = -1;
    uint16_t m_nPort = 0;
    bool m_bFull = false;
    std::vector<int> m_Waiting;
};

}  // namespace k7test
