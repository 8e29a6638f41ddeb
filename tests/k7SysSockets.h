// Loopback socket helpers for the platform-layer tests (listener, connected pair, UDP socket).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "sys/net/k7sysSocket.h"

namespace k7systest {

// Takes the port in host order and stores it in network order; 0 leaves the choice to the system
// at bind. The parentheses around htons keep a function-like macro of that name from expanding.
inline k7sys::sockaddr_in Loopback(uint16_t port) {
    k7sys::sockaddr_in address{};
    address.sin_family = k7sys::AF_INET;
    address.sin_port = (k7sys::htons)(port);
    address.sin_addr.s_addr = k7sys::inet_addr("127.0.0.1");
    return address;
}

// Gives, in host order, the port the system picked for a socket bound to port 0, as Listener and
// Udp bind theirs.
inline uint16_t LocalPort(k7sys::SOCKET s) {
    k7sys::sockaddr_in address{};
    int length = sizeof(address);
    EXPECT_EQ(k7sys::getsockname(s, reinterpret_cast<k7sys::sockaddr*>(&address), &length), 0);
    return (k7sys::ntohs)(address.sin_port);
}

inline k7sys::SOCKET Listener() {
    k7sys::SOCKET s = k7sys::socket(k7sys::AF_INET, k7sys::SOCK_STREAM, 0);
    k7sys::sockaddr_in address = Loopback(0);
    EXPECT_EQ(k7sys::bind(s, reinterpret_cast<k7sys::sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(k7sys::listen(s, k7sys::SOMAXCONN), 0);
    return s;
}

inline k7sys::SOCKET ConnectTo(uint16_t port) {
    k7sys::SOCKET s = k7sys::socket(k7sys::AF_INET, k7sys::SOCK_STREAM, 0);
    k7sys::sockaddr_in address = Loopback(port);
    EXPECT_EQ(k7sys::connect(s, reinterpret_cast<k7sys::sockaddr*>(&address), sizeof(address)), 0);
    return s;
}

// A connected TCP pair on loopback; ends still open are closed with the pair.
struct Pair {
    k7sys::SOCKET client = k7sys::INVALID_SOCKET;
    k7sys::SOCKET server = k7sys::INVALID_SOCKET;
    Pair() {
        k7sys::SOCKET listener = Listener();
        // One thread can make both ends: the system completes the connection into the listen
        // backlog, so this connect returns before accept is called.
        client = ConnectTo(LocalPort(listener));
        server = k7sys::accept(listener, nullptr, nullptr);
        k7sys::closesocket(listener);
    }
    ~Pair() {
        CloseClient();
        CloseServer();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    void CloseClient() {
        if (client != k7sys::INVALID_SOCKET)
            k7sys::closesocket(client);
        // Marks the end as closed, so that a second call or the destructor doesn't close the same
        // handle again.
        client = k7sys::INVALID_SOCKET;
    }
    void CloseServer() {
        if (server != k7sys::INVALID_SOCKET)
            k7sys::closesocket(server);
        server = k7sys::INVALID_SOCKET;
    }
    // Closes the client with a reset instead of an orderly close.
    void ResetClient() {
        // Linger on with zero seconds makes the close drop unsent data and send a reset; it must
        // be set before CloseClient.
        k7sys::linger hard{1, 0};
        k7sys::setsockopt(client, k7sys::SOL_SOCKET, k7sys::SO_LINGER, reinterpret_cast<char*>(&hard), sizeof(hard));
        CloseClient();
    }
};

inline k7sys::SOCKET Udp() {
    k7sys::SOCKET s = k7sys::socket(k7sys::AF_INET, k7sys::SOCK_DGRAM, 0);
    k7sys::sockaddr_in address = Loopback(0);
    EXPECT_EQ(k7sys::bind(s, reinterpret_cast<k7sys::sockaddr*>(&address), sizeof(address)), 0);
    return s;
}

inline void SendAll(k7sys::SOCKET s, const std::string& bytes) {
    // One send must take the whole string, and a short count fails the test. ASSERT_EQ returns
    // only from this helper, so the caller runs on.
    ASSERT_EQ(k7sys::send(s, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
}

// Receives exactly length bytes (blocking socket); fewer when the connection ends.
inline std::string RecvExactly(k7sys::SOCKET s, size_t length) {
    std::string out(length, '\0');
    size_t got = 0;
    while (got < length) {
        // TCP may deliver the bytes in pieces: for length 8, a first recv may give 5, and the next
        // asks for 3 at offset 5.
        int n = k7sys::recv(s, out.data() + got, static_cast<int>(length - got), 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace k7systest
