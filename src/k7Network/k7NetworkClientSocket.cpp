#include "k7Network/k7NetworkClientSocket.h"

#include <cstring>

#include "k7Base/k7Net.h"
#include "k7Network/k7NetworkPacket.h"
#include "k7NetworkClientConnection.h"
#include "k7NetworkClientTls.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysDescriptor.h"
#include "sys/net/k7sysSocket.h"

using namespace k7sys;

using k7ClientConnection::LogLastError;

namespace {
constexpr const char* kSendTag = "[k7NetworkClientSocket::SendPacketMessage]";
}  // namespace

k7NetworkClientSocket::k7NetworkClientSocket()
    : m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_nRecvSize(0), m_RecvBuffer{},
      m_nConnectTimeoutMs(kDefaultConnectTimeoutMs) {}

// A copy starts closed: the connection, the event object and the held bytes stay the source's.
// It keeps the source's connect time-out and TLS settings.
k7NetworkClientSocket::k7NetworkClientSocket(const k7NetworkClientSocket& other)
    : k7ElementBase(other), m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_nRecvSize(0), m_RecvBuffer{},
      m_nConnectTimeoutMs(other.m_nConnectTimeoutMs) {
    k7ClientTls::Copy(&other, this);
}

// The target closes its own connection and is then closed, as a fresh copy is.
k7NetworkClientSocket& k7NetworkClientSocket::operator=(const k7NetworkClientSocket& other) {
    if (this != &other) {
        k7ElementBase::operator=(other);
        k7NetworkClientSocket::DisConnect();
        m_nConnectTimeoutMs = other.m_nConnectTimeoutMs;
        k7ClientTls::Copy(&other, this);
    }
    return *this;
}

k7NetworkClientSocket::~k7NetworkClientSocket() {
    k7NetworkClientSocket::DisConnect();
    k7ClientTls::Forget(this);
}

int k7NetworkClientSocket::OnCreate(char* address, uint16_t port) { return _Create(inet_addr(address), port); }

int k7NetworkClientSocket::OnCreate(uint32_t address, uint16_t port) { return _Create(address, port); }

void k7NetworkClientSocket::setConnectTimeout(uint32_t milliseconds) {
    m_nConnectTimeoutMs = milliseconds != 0 ? milliseconds : kDefaultConnectTimeoutMs;
}

uint32_t k7NetworkClientSocket::getConnectTimeout() const { return m_nConnectTimeoutMs; }

int k7NetworkClientSocket::EnableTls(const k7NetworkTlsClientOptions& options) {
    return k7ClientTls::Enable(this, options, "[k7NetworkClientSocket::EnableTls]") ? 1 : 0;
}

// Handles still held from an earlier connection are closed first, and a failed connect ends
// closed, so the object never leaks a socket or an event object and can always connect again.
int k7NetworkClientSocket::_Create(uint32_t address, uint16_t port) {
    k7NetworkClientSocket::DisConnect();
    const char* tag = "[k7NetworkClientSocket::OnConnectTo]";
    if (!k7ClientConnection::Connect(this, m_Socket, m_hEvent, address, port, m_nConnectTimeoutMs, tag)) {
        k7NetworkClientSocket::DisConnect();
        return 0;
    }
    m_nRecvSize = 0;
    return 1;
}

int k7NetworkClientSocket::ConnectTo(const char* host, uint16_t port) {
    k7NetworkClientSocket::DisConnect();
    if (!k7ClientConnection::ConnectToHost(this, m_Socket, m_hEvent, host, port, m_nConnectTimeoutMs,
                                           "[k7NetworkClientSocket::OnConnectTo]")) {
        k7NetworkClientSocket::DisConnect();
        return 0;
    }
    m_nRecvSize = 0;
    return 1;
}

// An event object or another socket held before is closed rather than leaked.
int k7NetworkClientSocket::SetSocket(k7SocketHandle socket) {
    const char* tag = "[k7NetworkClientSocket::SetSocket]";
    if (!k7ClientConnection::CanAdopt(socket, tag))
        return 0;  // a value that is no live handle is refused; the object stays as it was
    const bool adopted = k7ClientConnection::Adopt(this, m_Socket, m_hEvent, socket, tag);
    m_nRecvSize = 0;
    return adopted ? 1 : 0;
}

// A closed object has nothing to poll and says nothing: a host's frame loop may keep polling it.
// A poll that fails on a held socket is logged once and ends the connection.
void k7NetworkClientSocket::SelectEvent() {
    if (m_Socket == INVALID_SOCKET)
        return;
    int32_t events = 0;
    const char* tag = "[k7NetworkClientSocket::SelectEvent]";
    if (!k7ClientConnection::PollEvents(m_Socket, m_hEvent, &events, tag)) {
        LogLastError(tag);
        DisConnect();
        return;
    }
    const k7SocketHandle polled = m_Socket;
    if (events & FD_READ)
        OnReceive();
    // A handler that closed or replaced the connection meanwhile has already dealt with it.
    if ((events & FD_CLOSE) && m_Socket == polled)
        DisConnect();
}

int k7NetworkClientSocket::IsConnected() const { return m_Socket != INVALID_SOCKET ? 1 : 0; }

void k7NetworkClientSocket::OnReceive() {
    int room = kRecvBufferSize - m_nRecvSize;
    int length = room < kReadSize ? room : kReadSize;
    ReceiveProcess(k7ClientConnection::Receive(m_Socket, m_RecvBuffer + m_nRecvSize, length));
}

void k7NetworkClientSocket::OnDestroy() { DisConnect(); }

void k7NetworkClientSocket::PacketParsing(k7NetworkPacket*) {}

int k7NetworkClientSocket::SendPacketMessage(const char* data, int length) {
    if (m_Socket == INVALID_SOCKET)
        return 0;
    bool cut = false;
    int result = k7ClientConnection::Send(m_Socket, data, length, kSendHoldLimit, kSendTag, &cut);
    if (cut)
        DisConnect();  // a failed send left the frame cut: the stream is not usable any further
    return result;
}

// A frame longer than the packet's buffer is refused like a failed send: -1, logged, nothing written.
int k7NetworkClientSocket::SendPacketMessage(k7NetworkPacket* packet) {
    if (!k7ClientConnection::FrameFitsPacket(*packet, kSendTag))
        return -1;
    return SendPacketMessage(packet->GetPacketBuffer(), packet->GetPacketSize());
}

void k7NetworkClientSocket::DisConnect() {
    k7ClientConnection::Close(m_Socket, m_hEvent);
    m_nRecvSize = 0;
}

k7SocketHandle k7NetworkClientSocket::GetSocket() { return m_Socket; }

char* k7NetworkClientSocket::GetRecvBuffer() { return m_RecvBuffer + m_nRecvSize; }

void k7NetworkClientSocket::ReceiveProcess(int result) {
    if (result == SOCKET_ERROR) {
        LogLastError("[k7NetworkClientSocket::OnReceive]");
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
    int position = 0;
    while (m_nRecvSize - position >= 2) {
        int frame = k7NetworkPacket::FrameSizeOf(m_RecvBuffer + position);
        if (frame > k7NetworkPacket::kBufferSize) {
            DisConnect();  // the stream is not trusted any further
            return;
        }
        if (m_nRecvSize - position < frame)
            break;
        {
            k7NetworkPacket packet;
            packet.CopyToBuffer(m_RecvBuffer, frame, position);
            PacketParsing(&packet);
        }
        position += frame;
        if (m_Socket != owner)
            return;  // the handler closed or replaced the connection, and with it the held bytes
    }
    m_nRecvSize -= position;
    if (position > 0 && m_nRecvSize > 0)
        std::memmove(m_RecvBuffer, m_RecvBuffer + position, static_cast<size_t>(m_nRecvSize));
}

uint16_t k7NetworkClientSocket::getLocalPort() { return k7sys::LocalPort(m_Socket); }
