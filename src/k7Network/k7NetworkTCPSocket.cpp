#include "k7Network/k7NetworkTCPSocket.h"

#include <cstring>

#include "k7Base/k7Net.h"
#include "k7Network/k7NetworkPacket.h"
#include "k7NetworkClientConnection.h"
#include "k7NetworkClientTls.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysPolledIo.h"
#include "sys/net/k7sysDescriptor.h"
#include "sys/net/k7sysSocket.h"

using namespace k7sys;

k7NetworkTCPSocket::k7NetworkTCPSocket()
    : m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_pUserData(nullptr), m_pCallback(nullptr),
      m_nRecvSize(0), m_nSendSize(0), m_nSentSize(0), m_LocalAddr{}, m_nConnectTimeoutMs(kDefaultConnectTimeoutMs),
      m_nConnectError(0), m_nPollBudget(kDefaultPollBudget), m_nPolledBytes(0), m_nCloseLingerMs(kDefaultCloseLingerMs) {}

// A copy starts closed with empty buffers: the connection and what is held for it stay the
// source's. The callback, the user pointer, the last local address, the connect time-out and
// the TLS settings are copied.
k7NetworkTCPSocket::k7NetworkTCPSocket(const k7NetworkTCPSocket& other)
    : k7ElementBase(other), m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_pUserData(other.m_pUserData),
      m_pCallback(other.m_pCallback), m_nRecvSize(0), m_nSendSize(0), m_nSentSize(0),
      m_LocalAddr(other.m_LocalAddr), m_nConnectTimeoutMs(other.m_nConnectTimeoutMs), m_nConnectError(0),
      m_nPollBudget(other.m_nPollBudget), m_nPolledBytes(0), m_nCloseLingerMs(other.m_nCloseLingerMs) {
    k7ClientTls::Copy(&other, this);
}

// The target closes its own connection and then looks like a fresh copy of other.
k7NetworkTCPSocket& k7NetworkTCPSocket::operator=(const k7NetworkTCPSocket& other) {
    if (this != &other) {
        k7ElementBase::operator=(other);
        CloseHandles();
        m_pUserData = other.m_pUserData;
        m_pCallback = other.m_pCallback;
        m_nRecvSize = m_nSendSize = m_nSentSize = 0;
        m_LocalAddr = other.m_LocalAddr;
        m_nConnectTimeoutMs = other.m_nConnectTimeoutMs;
        m_nPollBudget = other.m_nPollBudget;
        m_nCloseLingerMs = other.m_nCloseLingerMs;
        k7ClientTls::Copy(&other, this);
    }
    return *this;
}

k7NetworkTCPSocket::~k7NetworkTCPSocket() {
    CloseHandles();
    k7ClientTls::Forget(this);
}

// Handles held from an earlier connection are closed first and a failed connect ends closed,
// so nothing leaks and the object can always connect again. A new connection starts with empty
// buffers: nothing read or held for the old one reaches it.
int k7NetworkTCPSocket::OnCreate(char* address, uint16_t port, PacketCallback callback, void* userData) {
    CloseHandles();
    m_nRecvSize = m_nSendSize = m_nSentSize = 0;
    const char* tag = "[k7NetworkClientSocket::OnConnectTo]";
    if (!k7ClientConnection::Connect(this, m_Socket, m_hEvent, inet_addr(address), port, m_nConnectTimeoutMs, tag)) {
        CloseHandles();
        return 0;
    }
    m_pUserData = userData;
    m_pCallback = callback;
    return 1;
}

int k7NetworkTCPSocket::ConnectTo(const char* host, uint16_t port, PacketCallback callback, void* userData) {
    CloseHandles();
    m_nRecvSize = m_nSendSize = m_nSentSize = 0;
    const char* tag = "[k7NetworkClientSocket::OnConnectTo]";
    if (!k7ClientConnection::ConnectToHost(this, m_Socket, m_hEvent, host, port, m_nConnectTimeoutMs, tag)) {
        CloseHandles();
        return 0;
    }
    m_pUserData = userData;
    m_pCallback = callback;
    return 1;
}

int k7NetworkTCPSocket::BeginConnect(const char* host, uint16_t port, PacketCallback callback, void* userData) {
    CloseHandles();
    m_nRecvSize = m_nSendSize = m_nSentSize = 0;
    m_nConnectError = 0;
    m_pUserData = userData;
    m_pCallback = callback;
    m_pConnecting = k7ClientConnection::BeginConnect(this, host, port, m_nConnectTimeoutMs,
                                                     "[k7NetworkClientSocket::OnConnectTo]");
    k7ClientConnection::ContinueConnect(m_pConnecting, &m_nConnectError, m_Socket, m_hEvent);
    return m_nConnectError == 0 ? 1 : 0;
}

int k7NetworkTCPSocket::IsConnecting() const { return m_pConnecting ? 1 : 0; }

int k7NetworkTCPSocket::GetConnectError() const { return m_nConnectError; }

void k7NetworkTCPSocket::setPollBudget(int bytes) { m_nPollBudget = bytes > 0 ? bytes : kDefaultPollBudget; }

int k7NetworkTCPSocket::getPollBudget() const { return m_nPollBudget; }

void k7NetworkTCPSocket::setCloseLinger(uint32_t milliseconds) {
    m_nCloseLingerMs = milliseconds != 0 ? milliseconds : kDefaultCloseLingerMs;
}

uint32_t k7NetworkTCPSocket::getCloseLinger() const { return m_nCloseLingerMs; }

void k7NetworkTCPSocket::setConnectTimeout(uint32_t milliseconds) {
    m_nConnectTimeoutMs = milliseconds != 0 ? milliseconds : kDefaultConnectTimeoutMs;
}

uint32_t k7NetworkTCPSocket::getConnectTimeout() const { return m_nConnectTimeoutMs; }

int k7NetworkTCPSocket::EnableTls(const k7NetworkTlsClientOptions& options) {
    return k7ClientTls::Enable(this, options, "[k7NetworkTCPSocket::EnableTls]") ? 1 : 0;
}

int k7NetworkTCPSocket::OnDestroy() {
    CloseHandles();
    return 1;
}

// The rest of a frame SendMessage took goes to the socket's queue of unsent bytes, which the
// close sends before the end of the stream: the peer never gets a cut frame.
void k7NetworkTCPSocket::CloseHandles() {
    m_pConnecting.reset();  // a connect under way is given up
    if (m_Socket != INVALID_SOCKET && m_nSentSize < m_nSendSize) {
        bool cut = false;
        const int error = k7Net::GetLastError(), systemError = k7Net::GetLastSystemError();
        PolledSendOrHold(m_Socket, m_SendBuf + m_nSentSize, m_nSendSize - m_nSentSize, kBufferSize, &cut);
        k7Net::SetLastError(error, systemError);
    }
    m_nSendSize = m_nSentSize = 0;
    k7ClientConnection::Close(m_Socket, m_hEvent, m_nCloseLingerMs, "[k7NetworkTCPSocket::OnDestroy]");
}

bool k7NetworkTCPSocket::Poll(int32_t* events) {
    return k7ClientConnection::PollEvents(m_Socket, m_hEvent, events, "[k7NetworkClientSocket::SelectEvent]");
}

// Every poll selects again, so it sees the present state: bytes waiting, room to write, closed.
// A connect under way is carried on first. Reads follow one another while bytes wait, up to the
// poll budget, the events selected again after each.
void k7NetworkTCPSocket::SelectEvent() {
    if (m_pConnecting && !k7ClientConnection::ContinueConnect(m_pConnecting, &m_nConnectError, m_Socket, m_hEvent))
        return;
    int32_t events = 0;
    if (!Poll(&events))
        return;
    // A handler that closed or replaced the connection meanwhile ends the dispatch.
    const k7SocketHandle polled = m_Socket;
    m_nPolledBytes = 0;
    while (events & FD_READ) {
        const int before = m_nPolledBytes;
        OnReceive();
        if (m_Socket != polled)
            return;
        if (m_nPolledBytes == before || m_nPolledBytes >= m_nPollBudget || !Poll(&events))
            break;
    }
    if ((events & FD_WRITE) && m_Socket == polled)
        OnSend();
    if ((events & FD_CLOSE) && m_Socket == polled)
        OnDestroy();
}

// One read, appended to the bytes of a frame cut at the end of the previous read.
void k7NetworkTCPSocket::OnReceive() {
    DWORD done = 0;
    OVERLAPPED overlapped{};
    if (!PolledReadFile(SocketAsHandle(m_Socket), m_RecvBuf + m_nRecvSize,
                        static_cast<DWORD>(kBufferSize - m_nRecvSize), &done, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING)
            k7Net::GetError("[k7NetworkClientSocket::OnReceive]");
        return;
    }
    if (done == 0)
        return;
    m_nPolledBytes += static_cast<int>(done);
    m_nRecvSize += static_cast<int>(done);
    DeliverFrames();
}

// Hands every complete frame to the handler. Each packet holds every byte from its frame on
// (its received size counts them); a cut frame stays, moved to the start of the buffer.
void k7NetworkTCPSocket::DeliverFrames() {
    k7NetworkPacket packet;
    const k7SocketHandle owner = m_Socket;
    int offset = 0;
    while (m_nRecvSize >= 2) {
        int size = k7NetworkPacket::FrameSizeOf(m_RecvBuf + offset);
        if (size > kBufferSize) {
            OnDestroy();  // no such frame fits a packet: the stream is not trusted any further
            m_nRecvSize = 0;
            return;
        }
        if (m_nRecvSize < size)
            break;
        packet.CopyToBuffer(m_RecvBuf, m_nRecvSize, offset);
        if (m_pCallback)
            m_pCallback(&packet);
        else
            PacketParsing(&packet);
        if (m_Socket != owner)
            return;  // the handler closed or replaced the connection, and with it the held bytes
        m_nRecvSize -= size;
        offset += size;
    }
    if (offset > 0 && m_nRecvSize > 0)
        std::memmove(m_RecvBuf, m_RecvBuf + offset, static_cast<size_t>(m_nRecvSize));
}

int k7NetworkTCPSocket::OnSend() {
    int result = 1;
    if (m_nSentSize < m_nSendSize) {
        DWORD done = 0;
        OVERLAPPED overlapped{};
        if (PolledWriteFile(SocketAsHandle(m_Socket), m_SendBuf + m_nSentSize,
                            static_cast<DWORD>(m_nSendSize - m_nSentSize), &done, &overlapped)) {
            m_nSentSize += static_cast<int>(done);
        } else if (GetLastError() == ERROR_IO_PENDING) {
            result = 0;  // nothing was written; the next write event tries again
        } else {
            k7Net::GetError("[k7NetworkClientSocket::OnSend]");
            m_nSendSize = m_nSentSize = 0;
            return 0;
        }
    }
    if (m_nSentSize == m_nSendSize)
        m_nSendSize = m_nSentSize = 0;
    return result;
}

void k7NetworkTCPSocket::PacketParsing(k7NetworkPacket*) {}

int k7NetworkTCPSocket::SendMessage(k7NetworkPacket* packet) {
    int size = k7NetworkPacket::FrameSizeOf(packet->GetPacketBuffer());
    if (m_nSendSize != 0)
        return -1;
    if (size > kBufferSize)
        return -1;
    std::memcpy(m_SendBuf, packet->GetPacketBuffer(), static_cast<size_t>(size));
    m_nSendSize = size;
    m_nSentSize = 0;
    if (OnSend())
        return size;
    // A write that would block keeps the packet held for later write events: it was taken.
    return m_nSendSize != 0 ? size : -1;
}

// A closed socket or a failed query stores an all-zero address.
void k7NetworkTCPSocket::GetName(k7SockAddrIn* out) {
    sockaddr_in local{};
    int length = sizeof(local);
    if (getsockname(m_Socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        local = sockaddr_in{};
    std::memcpy(&m_LocalAddr, &local, sizeof(m_LocalAddr));
    if (out)
        *out = m_LocalAddr;
}

uint16_t k7NetworkTCPSocket::getLocalPort() { return k7sys::LocalPort(m_Socket); }
