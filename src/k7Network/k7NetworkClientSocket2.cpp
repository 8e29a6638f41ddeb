/*
 * A polled client that offers its received bytes unframed to PacketParsing, whose return value
 * says how many it took. As the parser decides where messages end, ReceiveProcess checks each
 * answer before advancing, and bytes not taken stay at the front of m_RecvBuffer to be offered
 * again together with later ones. The remaining operations forward to the shared template, with
 * this class's own log tags. SelectEvent must be called repeatedly, as it advances a begun
 * connect, flushes held sends and triggers the reads.
 */
#include "k7Network/k7NetworkClientSocket2.h"

#include "k7NetworkClientSocketCommon.h"

using namespace k7sys;

using Common = k7ClientSocketCommon<k7NetworkClientSocket2>;

// This specialization must stand before the first use of Tags in this file, which the functions
// below bring about.
template <>
const ClientSocketTags& Common::Tags() {
    static const ClientSocketTags tags{"[k7NetworkClientSocket2::OnConnectTo]", "[k7NetworkClientSocket2::SetSocket]", "[k7NetworkClientSocket2::SelectEvent]",
                                       "[k7NetworkClientSocket2::SendPacketMessage]", "[k7NetworkClientSocket2::OnReceive]", "[k7NetworkClientSocket2::EnableTls]",
                                       "[k7NetworkClientSocket2::DisConnect]"};
    return tags;
}

k7NetworkClientSocket2::k7NetworkClientSocket2()
    : m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_nRecvSize(0), m_RecvBuffer{},
      m_nConnectTimeoutMs(kDefaultConnectTimeoutMs), m_nConnectError(0), m_nPollBudget(kDefaultPollBudget),
      m_nPolledBytes(0), m_nCloseLingerMs(kDefaultCloseLingerMs) {}

k7NetworkClientSocket2::k7NetworkClientSocket2(const k7NetworkClientSocket2& other)
    : k7ElementBase(other), m_Socket(INVALID_SOCKET), m_hEvent(K7_INVALID_EVENT), m_nRecvSize(0), m_RecvBuffer{},
      m_nConnectTimeoutMs(other.m_nConnectTimeoutMs), m_nConnectError(0), m_nPollBudget(other.m_nPollBudget),
      m_nPolledBytes(0), m_nCloseLingerMs(other.m_nCloseLingerMs) {
    Common::CopySettings(other, *this);
}

k7NetworkClientSocket2& k7NetworkClientSocket2::operator=(const k7NetworkClientSocket2& other) {
    Common::Assign(*this, other);
    return *this;
}

// The connection is closed before the TLS settings, keyed by this object's address, are forgotten.
k7NetworkClientSocket2::~k7NetworkClientSocket2() { Common::Destroy(*this); }

int k7NetworkClientSocket2::OnCreate(char* address, uint16_t port) { return _Create(inet_addr(address), port); }

int k7NetworkClientSocket2::OnCreate(uint32_t address, uint16_t port) { return _Create(address, port); }

void k7NetworkClientSocket2::setConnectTimeout(uint32_t milliseconds) { Common::SetConnectTimeout(*this, milliseconds); }

uint32_t k7NetworkClientSocket2::getConnectTimeout() const { return m_nConnectTimeoutMs; }

int k7NetworkClientSocket2::EnableTls(const k7NetworkTlsClientOptions& options) { return Common::EnableTls(*this, options); }

int k7NetworkClientSocket2::_Create(uint32_t address, uint16_t port) { return Common::Connect(*this, address, port); }

int k7NetworkClientSocket2::ConnectTo(const char* host, uint16_t port) { return Common::ConnectTo(*this, host, port); }

int k7NetworkClientSocket2::BeginConnect(const char* host, uint16_t port) { return Common::BeginConnect(*this, host, port); }

int k7NetworkClientSocket2::IsConnecting() const { return m_pConnecting ? 1 : 0; }

// Set by the connects that BeginConnect starts: 0 while one is under way or made, else the
// failure's code. OnCreate and ConnectTo leave it alone.
int k7NetworkClientSocket2::GetConnectError() const { return m_nConnectError; }

void k7NetworkClientSocket2::setPollBudget(int bytes) { Common::SetPollBudget(*this, bytes); }

int k7NetworkClientSocket2::getPollBudget() const { return m_nPollBudget; }

void k7NetworkClientSocket2::setCloseLinger(uint32_t milliseconds) { Common::SetCloseLinger(*this, milliseconds); }

uint32_t k7NetworkClientSocket2::getCloseLinger() const { return m_nCloseLingerMs; }

int k7NetworkClientSocket2::SetSocket(k7SocketHandle socket) { return Common::SetSocket(*this, socket); }

void k7NetworkClientSocket2::SelectEvent() { Common::SelectEvent(*this); }

int k7NetworkClientSocket2::IsConnected() const { return m_Socket != INVALID_SOCKET ? 1 : 0; }

// Bytes the parser left unconsumed may fill the buffer: with no room left the connection ends.
void k7NetworkClientSocket2::OnReceive() {
    // With a full buffer ReadLength would give 0, and a read of 0 bytes brings nothing that could
    // let the parser go on.
    if (m_nRecvSize >= kRecvBufferSize) {
        DisConnect();
        return;
    }
    Common::ReceiveInto(*this, Common::ReadLength(*this));
}

// Takes nothing by default, so without a parser of the host's the bytes pile up until OnReceive
// finds the buffer full and disconnects.
int k7NetworkClientSocket2::PacketParsing(char*, int) { return 0; }

// The held bytes are offered to PacketParsing from the front for as long as it takes some.
void k7NetworkClientSocket2::ReceiveProcess(int result) {
    if (!Common::Hold(*this, result))
        return;
    const k7SocketHandle owner = m_Socket;
    int consumed = 0;
    // Hold returned true, so at least one byte is there for the first offer.
    int taken = PacketParsing(m_RecvBuffer, m_nRecvSize);
    for (;;) {
        // Comes before any look at taken: after a close the parser's answer refers to bytes no
        // longer held.
        if (m_Socket != owner)
            return;  // the parser closed or replaced the connection, and with it the held bytes
        if (taken < 0 || taken > kMaxConsumed) {
            DisConnect();
            return;
        }
        // Zero means the parser needs more bytes. With 100 held and answers 40, 40 and 0, consumed
        // is 80 and Drop moves the last 20 to the front.
        if (taken == 0)
            break;
        consumed += taken;
        if (consumed >= m_nRecvSize)
            break;
        taken = PacketParsing(m_RecvBuffer + consumed, m_nRecvSize - consumed);
    }
    // With 100 held and 80 consumed, an answer of 30 to the last 20 gives 110; Drop would make the
    // count -10. The connection stays open.
    if (consumed > m_nRecvSize) {
        m_nRecvSize = 0;  // the parser claimed more than it was offered: every held byte is dropped
        return;
    }
    Common::Drop(*this, consumed);
}

void k7NetworkClientSocket2::OnDestroy() { DisConnect(); }

// Returns 0 when no socket is held and -1 when nothing was taken; a send that fails with part of
// the data gone out also disconnects.
int k7NetworkClientSocket2::SendPacketMessage(const char* data, int length) { return Common::Send(*this, data, length); }

// The frame's size is checked against the packet first; the bytes then go through the overload
// above.
int k7NetworkClientSocket2::SendPacketMessage(k7NetworkPacket* packet) { return Common::Send(*this, packet); }

// Also gives up a connect still under way, and discards received bytes not yet parsed.
void k7NetworkClientSocket2::DisConnect() { Common::Close(*this); }

k7SocketHandle k7NetworkClientSocket2::GetSocket() { return m_Socket; }

char* k7NetworkClientSocket2::GetRecvBuffer() { return m_RecvBuffer + m_nRecvSize; }

uint16_t k7NetworkClientSocket2::getLocalPort() { return k7sys::LocalPort(m_Socket); }
