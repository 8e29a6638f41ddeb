#include "k7Network/k7NetworkUDPSocket.h"

#include <cstring>

#include "k7Base/k7Net.h"
#include "k7Base/k7mem.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysDescriptor.h"
#include "sys/net/k7sysSocket.h"

using namespace k7sys;

k7NetworkUDPSocket::k7NetworkUDPSocket()
    : m_Socket(INVALID_SOCKET), m_RecvAddr{}, m_nPacketSize(0), m_pPacket(nullptr) {}

// A copy starts closed and without a buffer: the socket and the buffer stay the source's.
k7NetworkUDPSocket::k7NetworkUDPSocket(const k7NetworkUDPSocket& other)
    : k7ElementBase(other), m_Socket(INVALID_SOCKET), m_RecvAddr(other.m_RecvAddr), m_nPacketSize(0),
      m_pPacket(nullptr) {}

// The target closes its own socket and buffer and then looks like a fresh copy of other.
k7NetworkUDPSocket& k7NetworkUDPSocket::operator=(const k7NetworkUDPSocket& other) {
    if (this != &other) {
        k7ElementBase::operator=(other);
        Destroy();
        m_RecvAddr = other.m_RecvAddr;
    }
    return *this;
}

k7NetworkUDPSocket::~k7NetworkUDPSocket() { Destroy(); }

// A buffer under 4 bytes is refused before anything is opened. An object still open is closed
// first, so a second Create never leaks the first socket and buffer.
int k7NetworkUDPSocket::Create(int packetSize, uint16_t port) {
    if (packetSize < kMinPacketSize)
        return 0;
    if (!Destroy())
        return 0;
    m_Socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_Socket == INVALID_SOCKET) {
        k7Net::GetError("Socket create failed.\n");
        return 0;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (bind(m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == SOCKET_ERROR) {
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

int k7NetworkUDPSocket::Send(char* data, int length, uint32_t address, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    if (m_Socket == INVALID_SOCKET)
        return -1;
    int result = sendto(m_Socket, data, length, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    if (result < 0)
        k7Net::GetError("UDPSend failed\n");
    return result;
}

// Before Create has given a buffer there is nothing to receive into: -1 at once.
int k7NetworkUDPSocket::Recv() {
    if (!m_pPacket) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    int length = sizeof(m_RecvAddr);
    return recvfrom(m_Socket, m_pPacket, m_nPacketSize, 0, reinterpret_cast<sockaddr*>(&m_RecvAddr), &length);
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
