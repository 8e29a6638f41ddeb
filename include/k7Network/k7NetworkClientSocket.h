// k7NetworkClientSocket: the client end of a TCP connection that carries framed packets.
//
// A host derives from it, overrides PacketParsing, connects with OnCreate or from its loop with
// BeginConnect (or adopts a connected socket with SetSocket) and calls SelectEvent from its own
// loop: each poll reads what is waiting (read after read, up to the poll budget), cuts every
// complete frame out of the receive buffer and hands it to PacketParsing as a packet on
// the stack (valid during the call only; a scrambled frame arrives with its flag set). A close
// event, a failed read or a frame size over the limit closes the connection; a peer's orderly
// close, or its reset, is seen only once every byte that arrived before it has been delivered
// (over as many polls as that takes). Sends never wait and never cut a frame: what the system
// cannot take now of a frame it took in part is held and sent by the following polls (and before
// the end of the stream when the object closes), frames sent meanwhile go behind it, and a send
// that would hold more than kSendHoldLimit bytes is refused (-1, WSAENOBUFS logged; the
// connection stays). A packet whose size word announces more than the packet holds is refused
// (-1, logged). OnCreate waits for the peer's answer at most the connect time-out.
//
// The object owns its socket, its event object and its receive buffer; the bytes of a send held
// for later polls belong to the socket (the platform layer keeps them). It has no thread and no
// lock, and receiving allocates nothing: one thread at a time calls it. A copy starts closed (it never shares or
// closes its source's connection); it keeps only the class's identity.
#pragma once
#include <memory>

#include "k7NetworkExport.h"
#include "k7NetworkTls.h"

class k7NetworkPacket;
class k7ClientConnector;

template <class>
struct k7ClientSocketCommon;

class K7NET_API k7NetworkClientSocket : public k7ElementBase {
public:
    static constexpr int kRecvBufferSize = 26736;  // three frames of the largest size
    static constexpr int kReadSize = 8912;         // at most one largest frame per read
    // Bytes a send may leave held (the rest of a frame the system took in part, and the frames
    // sent behind it) before a further send is refused.
    static constexpr int kSendHoldLimit = 65536;
    static constexpr uint32_t kDefaultConnectTimeoutMs = 5000;  // OnCreate's wait when none is set
    static constexpr int kDefaultPollBudget = 512 * 1024;  // bytes one SelectEvent reads at most, unless set
    static constexpr uint32_t kDefaultCloseLingerMs = 10000;  // the close's bound when none is set

    k7NetworkClientSocket();
    // A closed copy that keeps the connect time-out.
    k7NetworkClientSocket(const k7NetworkClientSocket& other);
    // Closes this object's connection, then takes other's connect time-out.
    k7NetworkClientSocket& operator=(const k7NetworkClientSocket& other);
    ~k7NetworkClientSocket() override;

    K7_DECLARE_FACTORY(k7NetworkClientSocket)

    // Reads once into the free end of the receive buffer and hands what arrived on
    // (ReceiveProcess); called by SelectEvent when bytes wait.
    virtual void OnReceive();
    // Closes the connection (as DisConnect).
    virtual void OnDestroy();
    // Receives each whole frame as a packet, on the thread that called SelectEvent; does nothing
    // here.
    virtual void PacketParsing(k7NetworkPacket* packet);
    // Sends length bytes as they are (see above): length when sent or held, 0 without a connection
    // or for a length of 0 or less, -1 when nothing was taken (logged).
    virtual int SendPacketMessage(const char* data, int length);
    // Sends the packet's frame as the call above does; -1 for a packet whose size word announces
    // more than it holds.
    virtual int SendPacketMessage(k7NetworkPacket* packet);
    // Closes the connection and the event object and drops the held received bytes; a closed object
    // may connect again.
    virtual void DisConnect();

    // Connects to a dotted IPv4 address (no name lookup), or to an address in network byte
    // order; port in host byte order. 1 on success, 0 on failure (the object is then closed).
    // A peer that does not answer within the connect time-out fails it with WSAETIMEDOUT (10060).
    int OnCreate(char* address, uint16_t port);
    // As above, with the IPv4 address in network byte order.
    int OnCreate(uint32_t address, uint16_t port);
    // Connects to host: an IPv4 or IPv6 address given as text ("127.0.0.1", "::1",
    // "fe80::1%eth0") or a host name; port in host byte order. 1 on success, 0 on failure (the
    // object is then closed, the reason logged and in k7Net::GetLastError). The name's lookup and
    // the connect together take at most the connect time-out: a name service that does not
    // answer fails the call in time (11001 no address, 11002 the name service failed, 10060 no
    // answer in time). With several addresses, IPv6 ones are tried first and IPv4 ones start a
    // quarter of a second later; the first connection made is kept, the others are closed.
    int ConnectTo(const char* host, uint16_t port);
    // How long OnCreate waits for the peer's answer, in milliseconds (0: the default, 5000).
    void setConnectTimeout(uint32_t milliseconds);
    // OnCreate's wait for the peer's answer, in milliseconds.
    uint32_t getConnectTimeout() const;
    // Makes the connections OnCreate (or SetSocket) makes from now on use TLS (k7NetworkTls.h):
    // the server's certificate is verified against options.caFile (null: the system's CA store)
    // and its name against options.serverName (null: the address connected to). Call before
    // OnCreate; a copy of the object keeps it. 1, or 0 with a log line when the CA file cannot
    // be read or the name is too long: the object then connects no more (OnCreate, ConnectTo
    // and SetSocket fail with 10022 and a log line) until an EnableTls succeeds.
    int EnableTls(const k7NetworkTlsClientOptions& options);
    // Adopts a connected socket given as a library handle (a system descriptor first goes
    // through k7NetworkSocketFromDescriptor, k7NetworkSocketHandle.h); returns 1. A value that is
    // not a live handle is refused with a log line: 0, the object unchanged. With TLS enabled
    // the handshake starts now and the following polls finish it (frames sent meanwhile wait, in
    // order); 0, logged, when TLS cannot start on that socket (it is held all the same).
    int SetSocket(k7SocketHandle socket);
    // Starts a connect to host as ConnectTo does, but returns at once: the following SelectEvent
    // calls carry it on without waiting (the name's lookup, the attempts on its addresses, the
    // TLS handshake) and end it within the connect time-out. 1 while it is under way
    // (IsConnecting) or once it is made (IsConnected), 0 when it failed at once (logged;
    // GetConnectError tells why). Until it is made sends return 0, as without a connection;
    // DisConnect gives it up.
    int BeginConnect(const char* host, uint16_t port);
    // 1 while a connect BeginConnect started is under way, else 0.
    int IsConnecting() const;
    // Why the last connect BeginConnect started failed: 10060 (no answer or no handshake within
    // the connect time-out), 10061 (refused), 11001 (no address), 10053 (certificate refused or
    // handshake failed), ...; 0 while it is under way and once it was made.
    int GetConnectError() const;
    // The most bytes one SelectEvent reads (0: the default, kDefaultPollBudget): it reads and
    // delivers what is waiting until the socket has no more or the budget is spent, so a burst
    // up to the budget arrives in one poll. Each poll reads once at least.
    void setPollBudget(int bytes);
    // The bytes one SelectEvent reads at most.
    int getPollBudget() const;
    // How long the close (DisConnect, a peer's close, the destructor) may take to deliver the bytes
    // sends accepted, in milliseconds (0: the default, kDefaultCloseLingerMs): they go out in the
    // background, then the end of the stream; a peer that has not taken them all by then is reset
    // and the bytes it did not get are reported in a log line.
    void setCloseLinger(uint32_t milliseconds);
    // The close's bound for delivering the bytes sends accepted, in milliseconds.
    uint32_t getCloseLinger() const;
    // One poll of the host's loop: reads what arrived and delivers it, sends what was held, closes
    // on the peer's close. Does nothing on a closed object.
    void SelectEvent();
    // 1 while the object has a connection, else 0.
    int IsConnected() const;
    // The local port the socket is bound to (host byte order); 0 while there is no socket.
    uint16_t getLocalPort();

protected:
    // The connection, or K7_INVALID_SOCKET.
    k7SocketHandle GetSocket();
    // The free end of the receive buffer, where the next read goes.
    char* GetRecvBuffer();
    // Takes a read's result (bytes, 0, or -1 for a failure, which closes) and delivers what the
    // held bytes now hold.
    void ReceiveProcess(int result);

    k7SocketHandle m_Socket;  // the connection; K7_INVALID_SOCKET when closed
    k7EventHandle m_hEvent;  // the event object of the network-event selection
    int m_nRecvSize;  // bytes held at the start of m_RecvBuffer
    char m_RecvBuffer[kRecvBufferSize];  // received bytes not yet delivered

private:
    template <class>
    friend struct k7ClientSocketCommon;  // the steps both client socket classes share
    int _Create(uint32_t address, uint16_t port);

    uint32_t m_nConnectTimeoutMs;
    std::unique_ptr<k7ClientConnector> m_pConnecting;  // the connect BeginConnect started, while under way
    int m_nConnectError;                               // why that connect failed; 0 if it did not
    int m_nPollBudget;                                 // bytes one SelectEvent reads at most
    int m_nPolledBytes;                                // bytes the running SelectEvent has read
    uint32_t m_nCloseLingerMs;                         // the close's bound for delivering sent bytes
};
