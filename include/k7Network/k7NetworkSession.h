// k7NetworkSession: the server's end of one accepted TCP connection.
//
// The host derives its session class, overrides PacketParsing (and, if it wishes, OnCreate,
// OnDestroy, SendPacketMessage) and makes a fixed pool of sessions before the server starts; the
// session manager lends a free one to each accepted connection and takes it back when the
// connection ends. Received bytes land in m_RecvBuf through one overlapped read at a time; a
// worker thread hands their count to Dispatch, which lets PacketParsing cut messages from the
// front and keeps the rest. Sends are overlapped writes straight from a packet's buffer; the
// packet may be reused as soon as the call returns. What the peer does not take at once waits in
// a bounded queue (SetSendLimits); every byte a send accepted goes out before the close's FIN.
//
// Ownership and threads: the host owns the session; the manager keeps a plain pointer. OnCreate
// runs on the acceptor thread and OnDestroy under the manager's mutex; Dispatch, PacketParsing
// and WaitPacketReceive on one worker at a time; SendMessage and SendPacketMessage on any thread
// at any time. m_Socket, m_bIsActive, m_nWorkingIndex and m_pIpText are read and written as atomic words.
// A copy starts without the connection (no socket, inactive), so it never closes its source's.
//
// Peers of either family: m_nIpAddress and the address OnCreate is given hold an IPv4 address.
// For an IPv4-mapped peer (an IPv4 client of a dual-stack listener) that is its IPv4 address and
// GetIpString its dotted text, as for any IPv4 peer. For a real IPv6 peer the IPv4 address is
// 0 (0.0.0.0) and GetIpString shows the IPv6 text when it fits the 32-byte field ("::1",
// "2001:db8::7"), else "0.0.0.0"; m_nPort is its port either way. GetPeerAddress and GetPeerText
// give any peer's whole address.
//
// On a listening address with TLS or the PROXY protocol (k7NetworkServerContext), a session is
// lent only once the connection's TLS handshake is done and its PROXY header read: a connection
// that fails either never reaches OnCreate, and the peer OnCreate sees is the client the header
// names.
#pragma once
#include "k7NetworkExport.h"
#include "k7NetworkPlatform.h"

class k7NetworkPacket;

// The overlapped-I/O record of a session's read or write, with what it is used for.
struct OVERLAPPED2 : public k7os::OVERLAPPED {
    int32_t IoType;  // K7_IO_WRITE or K7_IO_READ
};
// OVERLAPPED2::IoType of a write.
constexpr int32_t K7_IO_WRITE = 1;
// OVERLAPPED2::IoType of a read.
constexpr int32_t K7_IO_READ = 2;

class K7NET_API k7NetworkSession : public k7ElementBase {
public:
    static constexpr int kRecvBufferSize = 8912;  // bytes of m_RecvBuf: one frame of the largest size
    static constexpr int kHeaderSize = 4;  // the shortest message the parser is offered

    k7NetworkSession();
    // A copy without the connection (no socket, inactive), with other's buffer and peer address.
    k7NetworkSession(const k7NetworkSession& other);
    // Takes other's buffer and peer address; keeps this session's own connection.
    k7NetworkSession& operator=(const k7NetworkSession& other);
    ~k7NetworkSession() override;

    K7_DECLARE_FACTORY(k7NetworkSession)

    // Attaches an accepted connection and posts the first read; 1.
    virtual int OnCreate(k7SocketHandle socket, k7SockAddrIn* peer);
    // Shuts down and closes the connection; 1. The flag (0 from a worker after a failed
    // completion, 1 from DisConnectAllSession) is for derived sessions.
    virtual int OnDestroy(int flag);
    // Consumes whole messages from the front of data; returns the bytes taken, 0 for none yet.
    // The base class takes everything.
    virtual int PacketParsing(char* data, int count);
    // Starts an overlapped write of the whole frame; 1 if started, 0 on failure (logged).
    virtual int SendPacketMessage(k7NetworkPacket* packet);

    // As SendPacketMessage, but 0 at once on a session without a connection.
    int SendMessage(k7NetworkPacket* packet);
    // Posts the read into the free tail of the buffer; 1 if posted, 0 on failure.
    int WaitPacketReceive();
    // After a read completed with count bytes (0 is ignored).
    void Dispatch(uint32_t count);
    // Ends a connection whose bytes cannot be cut into messages (for a parser that finds a frame
    // it cannot read; it then returns 0): the connection is shut down, the worker disconnects the
    // session when its read completes empty, and the server's statistics count a framing error.
    void EndForFramingError();
    // 1 while a connection is attached, else 0; any thread may read it.
    int GetIsActive();
    // The handle of the connection attached now (K7_INVALID_SOCKET while the session is free):
    // it names that connection, for k7NetworkSessionManager::DisConnectConnection. Any thread.
    k7SocketHandle GetConnection();
    // The peer's dotted address while a connection is attached, an empty text once it is let go.
    // Any thread may read it at any time: the text it points to is never changed while in use
    // (m_IpString is written only while the session is free, and keeps the last peer's address).
    char* GetIpString();
    // The peer's address of either family, with its port, into *address: 1 while a connection
    // is attached, else 0. An IPv4-mapped peer (an IPv4 client of a dual-stack listener) comes
    // as its IPv4 address. Any thread may call it.
    int GetPeerAddress(k7SockAddrStorage* address);
    // The peer's address as text ("192.0.2.7", "2001:db8::7", "fe80::1%eth0"; an IPv4-mapped
    // peer as its IPv4 text) into text of size bytes (46 hold any address; a link-local one's
    // interface name may need up to 63): 1, or 0 with an empty text when no connection is
    // attached or the text does not fit. Any thread may call it.
    int GetPeerText(char* text, int size);
    // For every connection of the process: the most bytes that may wait for a peer that reads
    // slower than the host sends (default 1 MiB; a send that would go beyond is refused whole:
    // it returns 0 and logs, and the connection stays), and how long bytes may wait while the
    // peer takes none before the connection is ended (default 30,000 ms; 0: no limit).
    static void SetSendLimits(uint32_t maxQueuedBytes, uint32_t maxStallMs);
    // Scrambles two values into one 64-bit value (DataDecript restores them).
    void DataEncript(uint32_t first, uint32_t second, uint64_t* result);
    // Restores the two values DataEncript scrambled into value.
    void DataDecript(uint64_t value, uint32_t* first, uint32_t* second);

protected:
    // The body of Dispatch: appends count received bytes and lets PacketParsing take whole
    // messages.
    void DispatchReceive(uint32_t count);

private:
    int StartWrite(k7NetworkPacket* packet);
    void Detach();
    void ShowAddress(bool attached);
    void ShowIPv6Peer(k7SocketHandle socket);

public:
    OVERLAPPED2 m_SendOverlapped;        // record of every write
    OVERLAPPED2 m_RecvOverlapped;        // record of the read in flight
    k7SocketHandle m_Socket;             // the connection; K7_INVALID_SOCKET when free
    int32_t m_bIsActive;                 // 1 while a connection is attached
    char m_RecvBuf[kRecvBufferSize];     // received bytes not yet consumed, packed at the start
    int32_t m_nRecvSize;                 // bytes held in m_RecvBuf
    int32_t m_nSessionIndex;             // position in the manager's pool
    char m_IpString[32];                 // the peer's dotted address; empty when free
    uint32_t m_nIpAddress;               // the peer's IPv4 address, network byte order (see below)
    uint16_t m_nPort;                    // the peer's port, network byte order, of either family
    int32_t m_nWorkingIndex;             // the worker handling the session now, else -1

private:
    char* m_pIpText;                     // what GetIpString returns: m_IpString, or an empty text
};
