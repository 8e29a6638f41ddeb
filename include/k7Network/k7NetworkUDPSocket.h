// k7NetworkUDPSocket: one IPv4 datagram socket bound to a local port on all local addresses.
//
// Send sends one datagram to any address and port; Recv waits for one datagram, keeps its bytes
// in the receive buffer (read them through getPacket) and its sender in getRecvAddr. No framing,
// no queue, no thread: each call is one system call on the caller's thread; the socket stays
// blocking and no option is set (broadcast is not enabled).
//
// The object owns its socket and its receive buffer (allocated by Create, released by Destroy).
// It takes no lock: Destroy must not run while another call on the object is in progress. A copy
// starts closed, without a buffer (it never shares or frees its source's); it keeps the address
// of the last sender.
#pragma once
#include "k7NetworkExport.h"

class K7NET_API k7NetworkUDPSocket : public k7ElementBase {
public:
    static constexpr int kMinPacketSize = 4;  // the smallest receive buffer Create accepts

    k7NetworkUDPSocket();
    // A copy without a socket or buffer; it keeps the last sender's address.
    k7NetworkUDPSocket(const k7NetworkUDPSocket& other);
    // Closes this object's socket and frees its buffer, then takes other's last sender's address.
    k7NetworkUDPSocket& operator=(const k7NetworkUDPSocket& other);
    ~k7NetworkUDPSocket() override;

    K7_DECLARE_FACTORY(k7NetworkUDPSocket)

    // Opens and binds (port 0: the system chooses) and allocates packetSize (at least 4) bytes.
    int Create(int packetSize, uint16_t port);
    // address in network byte order, port in host byte order; bytes sent or -1.
    int Send(char* data, int length, uint32_t address, uint16_t port);
    // Waits for one datagram; its length, or -1 (also for a datagram longer than the buffer).
    int Recv();
    // The receive buffer: the last datagram Recv took.
    char* getPacket() { return m_pPacket; }
    // The receive buffer from offset on.
    char* getPacket(int offset) { return m_pPacket + offset; }
    // The sender of the last datagram Recv took (a sockaddr_in's layout).
    k7SockAddr* getRecvAddr() { return &m_RecvAddr; }
    // Shuts down and closes the socket and frees the buffer; 1, or 0 when closing failed (logged).
    int Destroy();
    // The port the socket is bound to (host byte order), also when Create was given 0; 0 while
    // there is no socket.
    uint16_t getLocalPort();

protected:
    k7SocketHandle m_Socket;  // the bound socket; K7_INVALID_SOCKET when there is none
    k7SockAddr m_RecvAddr;  // the last sender
    int m_nPacketSize;  // bytes of m_pPacket
    char* m_pPacket;  // the receive buffer (k7mem), null before Create
};
