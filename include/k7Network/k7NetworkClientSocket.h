// k7NetworkClientSocket: the client end of a TCP connection that carries framed packets.
//
// A host derives from it, overrides PacketParsing, connects with OnCreate (or adopts a connected
// socket with SetSocket) and calls SelectEvent from its own loop: each poll reads once, cuts
// every complete frame out of the receive buffer and hands it to PacketParsing as a packet on
// the stack (valid during the call only; a scrambled frame arrives with its flag set). A close
// event, a failed read or a frame size over the limit closes the connection; a peer's orderly
// close is seen only once every byte sent before it has been delivered (over as many polls as
// that takes), a reset at once. Sends are direct; a packet whose size word announces more than
// the packet holds is refused (-1, logged).
//
// The object owns its socket, its event object and its receive buffer; it has no thread, no lock
// and allocates nothing: one thread at a time calls it. A copy starts closed (it never shares or
// closes its source's connection); it keeps only the class's identity.
#pragma once
#include "k7NetworkExport.h"

class k7NetworkPacket;

class K7NET_API k7NetworkClientSocket : public k7ElementBase {
public:
    static constexpr int kRecvBufferSize = 26736;  // three frames of the largest size
    static constexpr int kReadSize = 8912;         // at most one largest frame per read

    k7NetworkClientSocket();
    k7NetworkClientSocket(const k7NetworkClientSocket& other);
    k7NetworkClientSocket& operator=(const k7NetworkClientSocket& other);
    ~k7NetworkClientSocket() override;

    K7_DECLARE_FACTORY(k7NetworkClientSocket)

    virtual void OnReceive();
    virtual void OnDestroy();
    virtual void PacketParsing(k7NetworkPacket* packet);
    virtual int SendPacketMessage(const char* data, int length);
    virtual int SendPacketMessage(k7NetworkPacket* packet);
    virtual void DisConnect();

    // Connects to a dotted IPv4 address (no name lookup), or to an address in network byte
    // order; port in host byte order. 1 on success, 0 on failure (the object is then closed).
    int OnCreate(char* address, uint16_t port);
    int OnCreate(uint32_t address, uint16_t port);
    // Adopts a connected socket given as a library handle (a system descriptor first goes
    // through k7NetworkSocketFromDescriptor, k7NetworkSocketHandle.h); returns 1. A value that is
    // not a live handle is refused with a log line: 0, the object unchanged.
    int SetSocket(k7SocketHandle socket);
    void SelectEvent();
    int IsConnected() const;
    // The local port the socket is bound to (host byte order); 0 while there is no socket.
    uint16_t getLocalPort();

protected:
    k7SocketHandle GetSocket();
    char* GetRecvBuffer();
    void ReceiveProcess(int result);

    k7SocketHandle m_Socket;
    k7EventHandle m_hEvent;
    int m_nRecvSize;
    char m_RecvBuffer[kRecvBufferSize];

private:
    int _Create(uint32_t address, uint16_t port);
};
