// k7NetworkTCPSocket: a TCP client connection that hands every received packet to a callback.
//
// The owner connects with OnCreate and calls SelectEvent from its own loop: each poll reads once
// and passes every complete frame to the callback (or, when none was given, to PacketParsing),
// writes the rest of the held outgoing packet when the socket has room, and closes on a close
// event (for a peer's orderly close or its reset, once every byte that arrived before it has
// been read). OnCreate waits for the peer's answer at most the connect time-out. A frame cut at the end of a read is kept and completed by the next reads. SendMessage
// holds one packet at a time and writes what the socket takes; later write events send the rest.
// Reads and writes never wait and never stay outstanding.
//
// The object owns its socket, its event object and both 8912-byte buffers; it has no thread, no
// lock and allocates nothing: one thread at a time calls it, and the callback runs on that
// thread. A copy starts closed (it never shares or closes its source's connection); it keeps the
// callback, the user pointer, the last local address and the connect time-out.
#pragma once
#include "k7NetworkExport.h"

class k7NetworkPacket;

class K7NET_API k7NetworkTCPSocket : public k7ElementBase {
public:
    typedef void (*PacketCallback)(k7NetworkPacket* packet);
    static constexpr int kBufferSize = 8912;
    static constexpr uint32_t kDefaultConnectTimeoutMs = 5000;

    k7NetworkTCPSocket();
    k7NetworkTCPSocket(const k7NetworkTCPSocket& other);
    k7NetworkTCPSocket& operator=(const k7NetworkTCPSocket& other);
    ~k7NetworkTCPSocket() override;

    K7_DECLARE_FACTORY(k7NetworkTCPSocket)

    // Connects to a dotted IPv4 address (no name lookup), port in host byte order. 1 or 0 (the
    // object is then closed); a peer that does not answer within the connect time-out fails it
    // with WSAETIMEDOUT (10060).
    virtual int OnCreate(char* address, uint16_t port, PacketCallback callback, void* userData);
    // Closes the event object and the socket; always 1.
    virtual int OnDestroy();
    virtual void OnReceive();
    // 1 when the write went through (wholly or in part) or nothing was held; 0 when it would
    // block (the packet stays held) or failed (the packet is dropped).
    virtual int OnSend();
    virtual void PacketParsing(k7NetworkPacket* packet);
    // Takes the packet's frame into the send buffer and starts writing it: the frame's size when
    // it was taken (written now or by later write events), -1 when it was not taken (a packet
    // is still held, the frame is larger than 8912 bytes) or the write failed.
    virtual int SendMessage(k7NetworkPacket* packet);

    void SelectEvent();
    // How long OnCreate waits for the peer's answer, in milliseconds (0: the default, 5000).
    void setConnectTimeout(uint32_t milliseconds);
    uint32_t getConnectTimeout() const;
    // The local port the socket is bound to (host byte order); 0 while there is no socket.
    uint16_t getLocalPort();
    void GetName(k7SockAddrIn* out);

protected:
    k7SocketHandle m_Socket;
    k7EventHandle m_hEvent;
    void* m_pUserData;
    PacketCallback m_pCallback;
    char m_RecvBuf[kBufferSize];
    int m_nRecvSize;  // bytes of a cut frame held at the start of m_RecvBuf between reads
    char m_SendBuf[kBufferSize];
    int m_nSendSize;
    int m_nSentSize;
    k7SockAddrIn m_LocalAddr;

private:
    void CloseHandles();
    void DeliverFrames();

    uint32_t m_nConnectTimeoutMs;
};
