// k7NetworkServerSocket: one listening TCP socket of the server.
//
// OnCreate opens, configures (address reuse, non-blocking), binds and listens; AcceptConnection
// waits up to a time-out with select and accepts one connection. Owned by the acceptor (one
// reference), used on the acceptor thread. Destroying it closes a socket still open. A copy starts
// without a socket.
#pragma once
#include <cstdint>

#include "k7NetworkExport.h"
#include "k7NetworkPlatform.h"

class K7NET_API k7NetworkServerSocket : public k7ElementBase {
public:
    k7NetworkServerSocket();
    // A copy without a listening socket.
    k7NetworkServerSocket(const k7NetworkServerSocket& other);
    // Keeps this object as it is: a listening socket is never shared by copying.
    k7NetworkServerSocket& operator=(const k7NetworkServerSocket& other);
    ~k7NetworkServerSocket() override;

    K7_DECLARE_FACTORY(k7NetworkServerSocket)

    // address in network byte order (0: every interface), port in host byte order; 1 or 0.
    int OnCreate(uint32_t address, uint16_t port, int backlog);
    // As OnCreate, on an IPv4 or IPv6 address given as text: "0.0.0.0", "127.0.0.1", "::"
    // (every interface), "::1", an interface's address ("fe80::1%eth0"); no name lookup. An IPv6
    // socket takes IPv4 connections too (as IPv4-mapped peers) when dualStack is 1, and IPv6
    // ones only when it is 0. 0, with the text logged, when it is no address.
    int OnCreateAt(const char* address, uint16_t port, int backlog, int dualStack);
    // The accepted socket, or K7_INVALID_SOCKET on time-out or error. The peer's record holds an
    // IPv4 address: an IPv4-mapped peer's IPv4 address, 0.0.0.0 (with the port) for any other
    // IPv6 peer, whose whole address the session gives (k7NetworkSession::GetPeerAddress).
    k7SocketHandle AcceptConnection(k7os::timeval* timeout, k7SockAddrIn* peer, int* length);
    // Closes the listening socket, if any.
    void OnDestroy();
    // The listening socket, or K7_INVALID_SOCKET.
    k7SocketHandle getListenSocket();
    // The port the socket listens on (host byte order), also when OnCreate was given 0; 0 while
    // there is no socket.
    uint16_t getLocalPort();

    k7SocketHandle m_ListenSocket;  // K7_INVALID_SOCKET when there is none

private:
    int Listen(const k7SockAddrStorage& local, int backlog, int dualStack);
};
