#include "k7Network/k7NetworkUDPSocket.h"

#include <chrono>
#include <cstring>

#include "k7Base/k7Net.h"
#include "k7Base/k7mem.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysDescriptor.h"
#include "sys/net/k7sysResolver.h"
#include "sys/net/k7sysSocket.h"

using namespace k7sys;

k7NetworkUDPSocket::k7NetworkUDPSocket()
    : m_Socket(INVALID_SOCKET), m_RecvAddr{}, m_nPacketSize(0), m_pPacket(nullptr), m_RecvFrom{} {}

// A copy starts closed and without a buffer: the socket and the buffer stay the source's.
k7NetworkUDPSocket::k7NetworkUDPSocket(const k7NetworkUDPSocket& other)
    : k7ElementBase(other), m_Socket(INVALID_SOCKET), m_RecvAddr(other.m_RecvAddr), m_nPacketSize(0),
      m_pPacket(nullptr), m_RecvFrom(other.m_RecvFrom) {}

// The target closes its own socket and buffer and then looks like a fresh copy of other.
k7NetworkUDPSocket& k7NetworkUDPSocket::operator=(const k7NetworkUDPSocket& other) {
    if (this != &other) {
        k7ElementBase::operator=(other);
        Destroy();
        m_RecvAddr = other.m_RecvAddr;
        m_RecvFrom = other.m_RecvFrom;
    }
    return *this;
}

k7NetworkUDPSocket::~k7NetworkUDPSocket() { Destroy(); }

// A buffer under 4 bytes is refused before anything is opened. An object still open is closed
// first, so a second Create never leaks the first socket and buffer.
int k7NetworkUDPSocket::Create(int packetSize, uint16_t port) {
    sockaddr_storage local{};
    auto& four = reinterpret_cast<sockaddr_in&>(local);
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = htonl(INADDR_ANY);
    four.sin_port = htons(port);
    return Open(packetSize, local);
}

int k7NetworkUDPSocket::CreateAt(int packetSize, const char* localAddress, uint16_t port) {
    sockaddr_storage local{};
    int length = 0;
    if (packetSize >= kMinPacketSize && !ParseAddress(localAddress, port, &local, &length)) {
        k7Net::GetError("UDP bad local address.\n");
        return 0;
    }
    return Open(packetSize, local);
}

int k7NetworkUDPSocket::Open(int packetSize, const sockaddr_storage& local) {
    if (packetSize < kMinPacketSize)
        return 0;
    if (!Destroy())
        return 0;
    const bool six = local.ss_family == AF_INET6;
    m_Socket = socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (m_Socket == INVALID_SOCKET) {
        k7Net::GetError("Socket create failed.\n");
        return 0;
    }
    if (six) {
        // Only the wildcard takes both families: an IPv6 socket bound to one address is that
        // address's alone.
        const auto& wide = reinterpret_cast<const sockaddr_in6&>(local);
        static const uint8_t kAny[16] = {};
        BOOL v6Only = std::memcmp(wide.sin6_addr, kAny, sizeof(kAny)) != 0;
        setsockopt(m_Socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6Only), sizeof(v6Only));
    }
    if (bind(m_Socket, reinterpret_cast<const sockaddr*>(&local), six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) ==
        SOCKET_ERROR) {
        k7Net::GetError("UDP bind failed.\n");
        return 0;
    }
    m_pPacket = static_cast<char*>(k7mem::Alloc(static_cast<size_t>(packetSize), 0, 16, __FILE__, __LINE__));
    if (!m_pPacket)
        return 0;  // the socket stays open until Destroy, as after a failed bind
    m_nPacketSize = packetSize;
    std::memset(m_pPacket, 0, kMinPacketSize);
    return 1;
}

// 0.0.0.0 is no destination (Linux would take it for this host, where another socket may hold
// the port): it stands only for the IPv6 sender getRecvAddr showed so.
int k7NetworkUDPSocket::Send(char* data, int length, uint32_t address, uint16_t port) {
    sockaddr_storage peer{};
    auto& four = reinterpret_cast<sockaddr_in&>(peer);
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = address;
    four.sin_port = htons(port);
    if (m_Socket == INVALID_SOCKET)
        return -1;
    if (address == 0) {
        const auto& shown = reinterpret_cast<const sockaddr_in&>(m_RecvAddr);
        if (m_RecvFrom.ss_family != AF_INET6 || shown.sin_addr.s_addr != 0 || shown.sin_port != four.sin_port) {
            WSASetLastError(WSAEADDRNOTAVAIL);
            k7Net::GetError("UDPSend failed\n");
            return -1;
        }
        peer = m_RecvFrom;
    }
    int result = sendto(m_Socket, data, length, 0, reinterpret_cast<sockaddr*>(&peer),
                        peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    if (result < 0)
        k7Net::GetError("UDPSend failed\n");
    return result;
}

int k7NetworkUDPSocket::SendTo(const char* data, int length, const char* host, uint16_t port) {
    if (m_Socket == INVALID_SOCKET)
        return -1;
    const auto deadline = Resolver::Clock::now() + std::chrono::milliseconds(kLookupLimitMs);
    Resolver::Addresses addresses;
    if (int error = Resolver(host, port).Wait(deadline, &addresses); error != 0) {
        WSASetLastError(error);
        k7Net::GetError("UDPSend failed: no address for the host\n");
        return -1;
    }
    sockaddr_storage local{};
    int localLength = sizeof(local);
    getsockname(m_Socket, reinterpret_cast<sockaddr*>(&local), &localLength);
    const bool six = local.ss_family == AF_INET6;
    for (const sockaddr_storage& peer : addresses) {
        if (peer.ss_family == AF_INET6 && !six)
            continue;  // an IPv4 socket reaches IPv4 addresses only
        int result = sendto(m_Socket, data, length, 0, reinterpret_cast<const sockaddr*>(&peer),
                            peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        if (result < 0)
            k7Net::GetError("UDPSend failed\n");
        return result;
    }
    WSASetLastError(WSAEAFNOSUPPORT);
    k7Net::GetError("UDPSend failed: the host has no IPv4 address\n");
    return -1;
}

int k7NetworkUDPSocket::RecvFrom(k7SockAddrStorage* from) {
    const int result = Receive();
    if (from && result >= 0)
        *from = m_RecvFrom;
    return result;
}

int k7NetworkUDPSocket::Recv() { return Receive(); }

// Before Create has given a buffer there is nothing to receive into: -1 at once. The sender is
// read in full, and m_RecvAddr gets its IPv4 form.
int k7NetworkUDPSocket::Receive() {
    if (!m_pPacket) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    sockaddr_storage sender{};
    int length = sizeof(sender);
    const int result = recvfrom(m_Socket, m_pPacket, m_nPacketSize, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (sender.ss_family == 0)
        return result;  // nothing was received
    sockaddr_in four{};
    four.sin_family = AF_INET;
    if (sender.ss_family == AF_INET6)
        four.sin_port = reinterpret_cast<const sockaddr_in6&>(sender).sin6_port;  // a real IPv6 sender: 0.0.0.0
    else
        four = reinterpret_cast<const sockaddr_in&>(sender);
    std::memcpy(&m_RecvAddr, &four, sizeof(m_RecvAddr));
    m_RecvFrom = sender;
    return result;
}

int k7NetworkUDPSocket::Destroy() {
    if (m_Socket != INVALID_SOCKET) {
        if (shutdown(m_Socket, SD_BOTH) == SOCKET_ERROR) {
            k7Net::GetError("UDP shutdown.\n");
            return 0;
        }
        if (closesocket(m_Socket) == SOCKET_ERROR) {
            k7Net::GetError("UDP close\n");
            return 0;
        }
        m_Socket = INVALID_SOCKET;
    }
    if (m_pPacket) {
        k7mem::Free(m_pPacket, __FILE__, __LINE__);
        m_pPacket = nullptr;
        m_nPacketSize = 0;
    }
    return 1;
}

uint16_t k7NetworkUDPSocket::getLocalPort() { return k7sys::LocalPort(m_Socket); }
