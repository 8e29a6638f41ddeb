// k7NetworkUDPSocket: one datagram socket bound to a local port on all local addresses.
//
// Create makes an IPv4 socket; CreateAt binds to an address given as text and makes an IPv6
// socket for an IPv6 one ("::" takes IPv4 peers too, as IPv4-mapped ones). SendTo sends to an
// address text or a host name, RecvFrom gives the sender of any family. On an IPv6 socket the
// IPv4 records (Send's address, getRecvAddr) still work: an IPv4-mapped sender shows as its IPv4
// address, any other IPv6 sender as 0.0.0.0 with its port, and Send to that 0.0.0.0 and port
// replies to that sender. Send to 0.0.0.0 otherwise is refused (WSAEADDRNOTAVAIL), as no
// datagram can be meant for it.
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
    static constexpr uint32_t kLookupLimitMs = 5000;  // SendTo's wait for a host name's addresses

    k7NetworkUDPSocket();
    // A copy without a socket or buffer; it keeps the last sender's address.
    k7NetworkUDPSocket(const k7NetworkUDPSocket& other);
    // Closes this object's socket and frees its buffer, then takes other's last sender's address.
    k7NetworkUDPSocket& operator=(const k7NetworkUDPSocket& other);
    ~k7NetworkUDPSocket() override;

    K7_DECLARE_FACTORY(k7NetworkUDPSocket)

    // Opens and binds (port 0: the system chooses) and allocates packetSize (at least 4) bytes.
    int Create(int packetSize, uint16_t port);
    // As Create, bound to localAddress: an IPv4 or IPv6 address given as text ("0.0.0.0",
    // "127.0.0.1", "::", "::1"); an IPv6 one makes an IPv6 socket, which for "::" takes IPv4
    // peers as well. 1, or 0 (a text that is no address: "UDP bad local address.\n" is logged
    // and nothing is opened).
    int CreateAt(int packetSize, const char* localAddress, uint16_t port);
    // Sends one datagram to host (an IPv4 or IPv6 address text or a host name; the name's lookup
    // takes at most kLookupLimitMs) and port (host byte order): to the first of its addresses the
    // socket can reach (an IPv4 socket reaches IPv4 addresses only). Bytes sent or -1 (logged;
    // k7Net::GetLastError 11001 for a name without an address, 10060 for no answer in time).
    int SendTo(const char* data, int length, const char* host, uint16_t port);
    // As Recv, and the sender, of either family, goes to *from as well (when not null).
    int RecvFrom(k7SockAddrStorage* from);
    // address in network byte order, port in host byte order; bytes sent or -1 (logged). 0.0.0.0
    // reaches only the IPv6 sender of the last datagram that getRecvAddr shows so (see above).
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

private:
    int Open(int packetSize, const k7SockAddrStorage& local);
    // recvfrom into the buffer; the whole sender goes to m_RecvFrom and its IPv4 form to m_RecvAddr.
    int Receive();

    k7SockAddrStorage m_RecvFrom;  // the last sender, of either family
};
