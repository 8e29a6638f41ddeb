/*
 * A polled client that cuts the received stream into size-prefixed frames and hands each to
 * PacketParsing as a packet. Connecting, polling, sending and closing are forwarded to the shared
 * template, which works on this object's members. SelectEvent drives the receiving: OnReceive
 * reads behind the held bytes, ReceiveProcess delivers the whole frames and keeps an unfinished
 * one for the next read. m_nRecvSize counts the bytes held from the front of m_RecvBuffer, and a
 * close sets it to 0.
 */
#include "k7Network/k7NetworkClientSocket.h"

#include "k7NetworkClientSocketCommon.h"

using namespace k7sys;

using Common = k7ClientSocketCommon<k7NetworkClientSocket>;

template <>
const ClientSocketTags& Common::Tags() {
    // The order must match the fields of ClientSocketTags, as the strings are assigned by
    // position.
    static const ClientSocketTags tags{"[k7NetworkClientSocket::OnConnectTo]", "[k7NetworkClientSocket::SetSocket]", "[k7NetworkClientSocket::SelectEvent]",
                                       "[k7NetworkClientSocket::SendPacketMessage]", "[k7NetworkClientSocket::OnReceive]", "[k7NetworkClientSocket::EnableTls]",
                                       "[k7NetworkClientSocket::DisConnect]"};
    return tags;
}

k7NetworkClientSocket::k7NetworkClientSocket()
    : m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_nRecvSize(0), m_RecvBuffer{},
      m_nConnectTimeoutMs(kDefaultConnectTimeoutMs), m_nConnectError(0), m_nPollBudget(kDefaultPollBudget),
      m_nPolledBytes(0), m_nCloseLingerMs(kDefaultCloseLingerMs) {}

// The copy holds no connection and no received bytes; CopySettings also brings over the TLS
// settings, which are stored outside the object.
k7NetworkClientSocket::k7NetworkClientSocket(const k7NetworkClientSocket& other)
    : k7ElementBase(other), m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_nRecvSize(0), m_RecvBuffer{},
      m_nConnectTimeoutMs(other.m_nConnectTimeoutMs), m_nConnectError(0), m_nPollBudget(other.m_nPollBudget),
      m_nPolledBytes(0), m_nCloseLingerMs(other.m_nCloseLingerMs) {
    Common::CopySettings(other, *this);
}

// Assigning to itself changes nothing; otherwise this object's connection is closed first.
k7NetworkClientSocket& k7NetworkClientSocket::operator=(const k7NetworkClientSocket& other) {
    Common::Assign(*this, other);
    return *this;
}

k7NetworkClientSocket::~k7NetworkClientSocket() { Common::Destroy(*this); }

// inet_addr reads dotted IPv4 text and gives network byte order, as _Create expects; a host name
// needs ConnectTo.
int k7NetworkClientSocket::OnCreate(char* address, uint16_t port) { return _Create(inet_addr(address), port); }

int k7NetworkClientSocket::OnCreate(uint32_t address, uint16_t port) { return _Create(address, port); }

void k7NetworkClientSocket::setConnectTimeout(uint32_t milliseconds) { Common::SetConnectTimeout(*this, milliseconds); }

uint32_t k7NetworkClientSocket::getConnectTimeout() const { return m_nConnectTimeoutMs; }

int k7NetworkClientSocket::EnableTls(const k7NetworkTlsClientOptions& options) { return Common::EnableTls(*this, options); }

int k7NetworkClientSocket::_Create(uint32_t address, uint16_t port) { return Common::Connect(*this, address, port); }

int k7NetworkClientSocket::ConnectTo(const char* host, uint16_t port) { return Common::ConnectTo(*this, host, port); }

// Returns 1 unless the connect failed at once, so 1 may mean made or still under way; IsConnecting
// tells which.
int k7NetworkClientSocket::BeginConnect(const char* host, uint16_t port) { return Common::BeginConnect(*this, host, port); }

int k7NetworkClientSocket::IsConnecting() const { return m_pConnecting ? 1 : 0; }

int k7NetworkClientSocket::GetConnectError() const { return m_nConnectError; }

void k7NetworkClientSocket::setPollBudget(int bytes) { Common::SetPollBudget(*this, bytes); }

int k7NetworkClientSocket::getPollBudget() const { return m_nPollBudget; }

void k7NetworkClientSocket::setCloseLinger(uint32_t milliseconds) { Common::SetCloseLinger(*this, milliseconds); }

uint32_t k7NetworkClientSocket::getCloseLinger() const { return m_nCloseLingerMs; }

int k7NetworkClientSocket::SetSocket(k7SocketHandle socket) { return Common::SetSocket(*this, socket); }

void k7NetworkClientSocket::SelectEvent() { Common::SelectEvent(*this); }

// Tells that a socket is held, not that the peer is still there: its close is noticed at a later
// poll.
int k7NetworkClientSocket::IsConnected() const { return m_Socket != INVALID_SOCKET ? 1 : 0; }

void k7NetworkClientSocket::OnReceive() { Common::ReceiveInto(*this, Common::ReadLength(*this)); }

void k7NetworkClientSocket::PacketParsing(k7NetworkPacket*) {}

// Every whole frame held goes to PacketParsing as a packet on the stack.
void k7NetworkClientSocket::ReceiveProcess(int result) {
    if (!Common::Hold(*this, result))
        return;
    // Kept to notice, after each handler call, that the connection was closed or replaced.
    const k7SocketHandle owner = m_Socket;
    int position = 0;
    // The size word takes 2 bytes. With 10 bytes held and frames of 4 and 5, position goes to 4,
    // then 9; the last byte waits for the next read.
    while (m_nRecvSize - position >= 2) {
        int frame = k7NetworkPacket::FrameSizeOf(m_RecvBuffer + position);
        // Checked before the copy, since such a frame would not fit the packet's buffer.
        if (frame > k7NetworkPacket::kBufferSize) {
            DisConnect();  // the stream is not trusted any further
            return;
        }
        if (m_nRecvSize - position < frame)
            break;
        {
            // The packet lives only for this call, so a handler must not keep its address.
            k7NetworkPacket packet;
            packet.CopyToBuffer(m_RecvBuffer, frame, position);
            PacketParsing(&packet);
        }
        position += frame;
        if (m_Socket != owner)
            return;  // the handler closed or replaced the connection, and with it the held bytes
    }
    // One move for the whole batch, after the last delivery, keeps the positions valid during the
    // loop.
    Common::Drop(*this, position);
}

void k7NetworkClientSocket::OnDestroy() { DisConnect(); }

int k7NetworkClientSocket::SendPacketMessage(const char* data, int length) { return Common::Send(*this, data, length); }

int k7NetworkClientSocket::SendPacketMessage(k7NetworkPacket* packet) { return Common::Send(*this, packet); }

void k7NetworkClientSocket::DisConnect() { Common::Close(*this); }

k7SocketHandle k7NetworkClientSocket::GetSocket() { return m_Socket; }

// Points behind the held bytes, where the next read lands, not at the first held byte.
char* k7NetworkClientSocket::GetRecvBuffer() { return m_RecvBuffer + m_nRecvSize; }

uint16_t k7NetworkClientSocket::getLocalPort() { return k7sys::LocalPort(m_Socket); }
