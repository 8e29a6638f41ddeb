// k7NetworkTCPSocket: a TCP client connection that hands every received packet to a callback.
//
// The owner connects with OnCreate, or from its loop with BeginConnect, and calls SelectEvent from
// its own loop: each poll reads what is waiting (read after read, up to the poll budget) and
// passes every complete frame to the callback (or, when none was given, to PacketParsing),
// writes the rest of the held outgoing packet when the socket has room, and closes on a close
// event (for a peer's orderly close or its reset, once every byte that arrived before it has
// been read). OnCreate waits for the peer's answer at most the connect time-out. A frame cut at the end of a read is kept and completed by the next reads. SendMessage
// holds one packet at a time and writes what the socket takes; later write events send the rest.
// Reads and writes never wait and never stay outstanding.
//
// The object owns its socket, its event object and both 8912-byte buffers; it has no thread, no
// lock and allocates nothing (but for a connect BeginConnect starts): one thread at a time calls it, and the callback runs on that
// thread. A copy starts closed (it never shares or closes its source's connection); it keeps the
// callback, the user pointer, the last local address and the connect time-out.
#pragma once
#include <memory>

#include "k7NetworkExport.h"
#include "k7NetworkTls.h"

class k7NetworkPacket;
class k7ClientConnector;

class K7NET_API k7NetworkTCPSocket : public k7ElementBase {
public:
    // Receives each whole frame as a packet, on the thread that called SelectEvent.
    typedef void (*PacketCallback)(k7NetworkPacket* packet);
    static constexpr int kBufferSize = 8912;  // bytes of each buffer: one frame of the largest size
    static constexpr uint32_t kDefaultConnectTimeoutMs = 5000;  // OnCreate's wait when none is set
    static constexpr int kDefaultPollBudget = 512 * 1024;  // bytes one SelectEvent reads at most, unless set
    static constexpr uint32_t kDefaultCloseLingerMs = 10000;  // the close's bound when none is set

    k7NetworkTCPSocket();
    // A closed copy (see above).
    k7NetworkTCPSocket(const k7NetworkTCPSocket& other);
    // Closes this object's connection, then takes what a copy keeps of other.
    k7NetworkTCPSocket& operator=(const k7NetworkTCPSocket& other);
    ~k7NetworkTCPSocket() override;

    K7_DECLARE_FACTORY(k7NetworkTCPSocket)

    // Connects to a dotted IPv4 address (no name lookup), port in host byte order. 1 or 0 (the
    // object is then closed); a peer that does not answer within the connect time-out fails it
    // with WSAETIMEDOUT (10060).
    virtual int OnCreate(char* address, uint16_t port, PacketCallback callback, void* userData);
    // Closes the event object and the socket; always 1.
    virtual int OnDestroy();
    // Reads once into the receive buffer and hands each whole frame to the callback (or
    // PacketParsing); called by SelectEvent when bytes wait.
    virtual void OnReceive();
    // 1 when the write went through (wholly or in part) or nothing was held; 0 when it would
    // block (the packet stays held) or failed (the packet is dropped).
    virtual int OnSend();
    // Receives each whole frame when no callback was given; does nothing here.
    virtual void PacketParsing(k7NetworkPacket* packet);
    // Takes the packet's frame into the send buffer and starts writing it: the frame's size when
    // it was taken (written now or by later write events), -1 when it was not taken (a packet
    // is still held, the frame is larger than 8912 bytes) or the write failed.
    virtual int SendMessage(k7NetworkPacket* packet);

    // One poll of the owner's loop (see above). Does nothing on a closed object.
    void SelectEvent();
    // As OnCreate, to host: an IPv4 or IPv6 address given as text ("127.0.0.1", "::1",
    // "fe80::1%eth0") or a host name. The name's lookup and the connect together take at most the
    // connect time-out: a name service that does not answer fails the call in time (11001 no
    // address, 11002 the name service failed, 10060 no answer in time; logged with the reason).
    // With several addresses, IPv6 ones are tried first and IPv4 ones start a quarter of a second
    // later; the first connection made is kept, the others are closed. Not virtual: a derived
    // OnCreate is not called. Over IPv6, GetName gives an IPv4-mapped local address as the IPv4
    // one and any other as 0.0.0.0 with the local port.
    int ConnectTo(const char* host, uint16_t port, PacketCallback callback, void* userData);
    // Starts a connect to host as ConnectTo does, but returns at once: the following SelectEvent
    // calls carry it on without waiting (the name's lookup, the attempts on its addresses, the
    // TLS handshake) and end it within the connect time-out. 1 while it is under way
    // (IsConnecting) or once it is made, 0 when it failed at once (logged; GetConnectError tells
    // why). Until it is made SendMessage returns -1 and takes nothing; OnDestroy gives it up.
    int BeginConnect(const char* host, uint16_t port, PacketCallback callback, void* userData);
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
    // How long the close (OnDestroy, a peer's close, the destructor) may take to deliver the bytes
    // sends accepted, in milliseconds (0: the default, kDefaultCloseLingerMs): they go out in the
    // background, then the end of the stream; a peer that has not taken them all by then is reset
    // and the bytes it did not get are reported in a log line.
    void setCloseLinger(uint32_t milliseconds);
    // The close's bound for delivering the bytes sends accepted, in milliseconds.
    uint32_t getCloseLinger() const;
    // How long OnCreate waits for the peer's answer, in milliseconds (0: the default, 5000).
    void setConnectTimeout(uint32_t milliseconds);
    // OnCreate's wait for the peer's answer, in milliseconds.
    uint32_t getConnectTimeout() const;
    // Makes the connections OnCreate makes from now on use TLS (k7NetworkTls.h):
    // the server's certificate is verified against options.caFile (null: the system's CA store)
    // and its name against options.serverName (null: the address connected to). Call before
    // OnCreate; a copy of the object keeps it. 1, or 0 with a log line when the CA file cannot
    // be read or the name is too long: the object then connects no more (OnCreate, ConnectTo
    // and SetSocket fail with 10022 and a log line) until an EnableTls succeeds.
    int EnableTls(const k7NetworkTlsClientOptions& options);
    // The local port the socket is bound to (host byte order); 0 while there is no socket.
    uint16_t getLocalPort();
    // Reads the local address of the socket into m_LocalAddr (zeros without a socket) and, when out
    // is not null, into out.
    void GetName(k7SockAddrIn* out);

protected:
    k7SocketHandle m_Socket;  // the connection; K7_INVALID_SOCKET when closed
    k7EventHandle m_hEvent;  // the event object of the network-event selection
    void* m_pUserData;  // the owner's pointer, given to OnCreate; the object never reads it
    PacketCallback m_pCallback;  // where frames go; null: PacketParsing
    char m_RecvBuf[kBufferSize];  // received bytes; a cut frame is kept at the start
    int m_nRecvSize;  // bytes of a cut frame held at the start of m_RecvBuf between reads
    char m_SendBuf[kBufferSize];  // the held outgoing frame
    int m_nSendSize;  // its length; 0 when none is held
    int m_nSentSize;  // its bytes written so far
    k7SockAddrIn m_LocalAddr;  // the local address GetName read last

private:
    void CloseHandles();
    void DeliverFrames();
    // Selects the events again into *events; false when it failed (the object is left as it is).
    bool Poll(int32_t* events);

    uint32_t m_nConnectTimeoutMs;
    std::unique_ptr<k7ClientConnector> m_pConnecting;  // the connect BeginConnect started, while under way
    int m_nConnectError;                               // why that connect failed; 0 if it did not
    int m_nPollBudget;                                 // bytes one SelectEvent reads at most
    int m_nPolledBytes;                                // bytes the running SelectEvent has read
    uint32_t m_nCloseLingerMs;                         // the close's bound for delivering sent bytes
};
