#include "k7Network/k7NetworkClientSocket2.h"

#include <cstdio>
#include <cstring>

#include "k7Base/k7Net.h"
#include "k7Network/k7NetworkPacket.h"  // sends take packets; received bytes are the host's
#include "sys/k7sysError.h"
#include "sys/k7sysSocket.h"

using namespace k7sys;

namespace {

// How long a send that has written part of a frame waits for room to write the rest.
constexpr int32_t kFrameFinishSeconds = 10;

void LogLastError(const char* tag) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s lastError = %d", tag, WSAGetLastError());
    k7Net::GetError(text);
}

}  // namespace

k7NetworkClientSocket2::k7NetworkClientSocket2()
    : m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_nRecvSize(0), m_RecvBuffer{} {}

// A copy starts closed: the connection, the event object and the held bytes stay the source's.
k7NetworkClientSocket2::k7NetworkClientSocket2(const k7NetworkClientSocket2& other)
    : k7ElementBase(other), m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_nRecvSize(0), m_RecvBuffer{} {}

// The target closes its own connection and is then closed, as a fresh copy is.
k7NetworkClientSocket2& k7NetworkClientSocket2::operator=(const k7NetworkClientSocket2& other) {
    if (this != &other) {
        k7ElementBase::operator=(other);
        k7NetworkClientSocket2::DisConnect();
    }
    return *this;
}

k7NetworkClientSocket2::~k7NetworkClientSocket2() { k7NetworkClientSocket2::DisConnect(); }

int k7NetworkClientSocket2::OnCreate(char* address, uint16_t port) { return _Create(inet_addr(address), port); }

int k7NetworkClientSocket2::OnCreate(uint32_t address, uint16_t port) { return _Create(address, port); }

// Handles still held from an earlier connection are closed first, and a failed connect ends
// closed, so the object never leaks a socket or an event object and can always connect again.
int k7NetworkClientSocket2::_Create(uint32_t address, uint16_t port) {
    k7NetworkClientSocket2::DisConnect();
    m_hEvent = WSACreateEvent();
    m_Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_Socket == INVALID_SOCKET) {
        k7NetworkClientSocket2::DisConnect();
        return 0;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    if (connect(m_Socket, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == SOCKET_ERROR) {
        k7Net::GetError("[k7NetworkClientSocket2::OnConnectTo]");
        k7NetworkClientSocket2::DisConnect();
        return 0;
    }
    m_nRecvSize = 0;
    return 1;
}

// An event object or another socket held before is closed rather than leaked.
int k7NetworkClientSocket2::SetSocket(k7SocketHandle socket) {
    if (m_hEvent != K7_INVALID_EVENT)
        WSACloseEvent(m_hEvent);
    if (m_Socket != INVALID_SOCKET && m_Socket != socket) {
        shutdown(m_Socket, SD_BOTH);
        closesocket(m_Socket);
    }
    m_hEvent = WSACreateEvent();
    m_Socket = socket;
    m_nRecvSize = 0;
    return 1;
}

void k7NetworkClientSocket2::SelectEvent() {
    WSANETWORKEVENTS events{};
    if (WSAEventSelect(m_Socket, m_hEvent, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR ||
        WSAEnumNetworkEvents(m_Socket, m_hEvent, &events) == SOCKET_ERROR) {
        LogLastError("[k7NetworkClientSocket2::SelectEvent]");
        return;
    }
    const k7SocketHandle polled = m_Socket;
    if (events.lNetworkEvents & FD_READ)
        OnReceive();
    // A handler that closed or replaced the connection meanwhile has already dealt with it.
    if ((events.lNetworkEvents & FD_CLOSE) && m_Socket == polled)
        DisConnect();
}

int k7NetworkClientSocket2::IsConnected() const { return m_Socket != INVALID_SOCKET ? 1 : 0; }

// Bytes the parser left unconsumed may fill the buffer: with no room left the connection ends.
void k7NetworkClientSocket2::OnReceive() {
    int room = kRecvBufferSize - m_nRecvSize;
    if (room <= 0) {
        DisConnect();
        return;
    }
    int length = room < kReadSize ? room : kReadSize;
    ReceiveProcess(recv(m_Socket, m_RecvBuffer + m_nRecvSize, length, 0));
}

void k7NetworkClientSocket2::OnDestroy() { DisConnect(); }

int k7NetworkClientSocket2::PacketParsing(char*, int) { return 0; }

int k7NetworkClientSocket2::SendPacketMessage(const char* data, int length) {
    if (m_Socket == INVALID_SOCKET)
        return 0;
    int sent = 0;
    while (sent < length) {
        int result = send(m_Socket, data + sent, length - sent, 0);
        if (result == SOCKET_ERROR) {
            // Part of the frame is out: leaving it cut would corrupt the stream, so wait for room
            // and finish it; a frame that cannot be finished ends the connection.
            if (sent > 0 && WSAGetLastError() == WSAEWOULDBLOCK && WaitForRoom())
                continue;
            LogLastError("[k7NetworkClientSocket2::SendPacketMessage]");
            if (sent > 0)
                DisConnect();
            return -1;
        }
        if (result == 0)
            return 0;
        sent += result;
    }
    return sent;
}

int k7NetworkClientSocket2::SendPacketMessage(k7NetworkPacket* packet) {
    return SendPacketMessage(packet->GetPacketBuffer(), packet->GetPacketSize());
}

void k7NetworkClientSocket2::DisConnect() {
    if (m_hEvent != K7_INVALID_EVENT) {
        WSACloseEvent(m_hEvent);
        m_hEvent = K7_INVALID_EVENT;
    }
    if (m_Socket != INVALID_SOCKET) {
        shutdown(m_Socket, SD_BOTH);
        closesocket(m_Socket);
        m_Socket = INVALID_SOCKET;
    }
    m_nRecvSize = 0;
}

k7SocketHandle k7NetworkClientSocket2::GetSocket() { return m_Socket; }

char* k7NetworkClientSocket2::GetRecvBuffer() { return m_RecvBuffer + m_nRecvSize; }

void k7NetworkClientSocket2::ReceiveProcess(int result) {
    if (result == SOCKET_ERROR) {
        LogLastError("[k7NetworkClientSocket2::OnReceive]");
        DisConnect();
        return;
    }
    if (result == 0)
        return;
    m_nRecvSize += result;
    if (m_nRecvSize > kRecvBufferSize) {
        DisConnect();
        return;
    }
    const k7SocketHandle owner = m_Socket;
    int consumed = 0;
    int taken = PacketParsing(m_RecvBuffer, m_nRecvSize);
    for (;;) {
        if (m_Socket != owner)
            return;  // the parser closed or replaced the connection, and with it the held bytes
        if (taken < 0 || taken > kMaxConsumed) {
            DisConnect();
            return;
        }
        if (taken == 0)
            break;
        consumed += taken;
        if (consumed >= m_nRecvSize)
            break;
        taken = PacketParsing(m_RecvBuffer + consumed, m_nRecvSize - consumed);
    }
    if (consumed > m_nRecvSize) {
        m_nRecvSize = 0;  // the parser claimed more than it was offered: every held byte is dropped
        return;
    }
    m_nRecvSize -= consumed;
    if (consumed > 0 && m_nRecvSize > 0)
        std::memmove(m_RecvBuffer, m_RecvBuffer + consumed, static_cast<size_t>(m_nRecvSize));
}

// Waits until the send buffer has room (or the socket failed, which the next send reports).
bool k7NetworkClientSocket2::WaitForRoom() {
    int error = WSAGetLastError();
    int systemError = k7Net::GetLastSystemError();
    FdSetOf<1> writable;
    FdSet(m_Socket, &writable);
    k7sys::timeval wait{kFrameFinishSeconds, 0};
    if (select(0, nullptr, writable.AsFdSet(), nullptr, &wait) == 1)
        return true;
    k7Net::SetLastError(error, systemError);  // the log names the send's own failure
    return false;
}
