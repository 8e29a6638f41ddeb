/*
 * Opens one listening TCP socket and takes connections from it. OnCreate builds an IPv4 address
 * from a number and OnCreateAt parses a text address; both pass it to Listen, which creates,
 * configures, binds and listens in that order. AcceptConnection then waits on the socket with the
 * caller's timeout. m_ListenSocket holds the handle, with K7_INVALID_SOCKET meaning none, and
 * OnDestroy closes it.
 */
#include "k7Network/k7NetworkServerSocket.h"

#include "k7Base/k7Net.h"
#include "k7Base/k7String.h"

#include "sys/net/k7sysDescriptor.h"
#include "sys/net/k7sysSocket.h"

namespace {

// One line naming the call and the address, with the system's reason.
void LogFailure(const char* call, const k7sys::sockaddr_storage& local) {
    char address[64];
    const auto* record = reinterpret_cast<const k7sys::sockaddr*>(&local);
    k7sys::AddressText(record, sizeof(local), address, sizeof(address));
    // IPv6 text contains colons itself, so brackets set it apart from the port, as in [::1]:80.
    const bool six = local.ss_family == k7sys::AF_INET6;
    char text[128];
    k7String::Format(text, sizeof(text), "[k7NetworkServerSocket::OnCreate] %s %s%s%s:%u", call, six ? "[" : "",
                     address, six ? "]" : "", unsigned(k7sys::AddressPort(record)));
    k7Net::GetError(text);
}

}  // namespace

k7NetworkServerSocket::k7NetworkServerSocket() : m_ListenSocket(K7_INVALID_SOCKET) {}

// A copy starts without a socket: the listening socket stays with the original alone.
k7NetworkServerSocket::k7NetworkServerSocket(const k7NetworkServerSocket& other)
    : k7ElementBase(other), m_ListenSocket(K7_INVALID_SOCKET) {}

k7NetworkServerSocket& k7NetworkServerSocket::operator=(const k7NetworkServerSocket& other) {
    if (this != &other)
        k7ElementBase::operator=(other);
    return *this;
}

// Destroying a server socket closes it, so that releasing the acceptor frees its ports.
k7NetworkServerSocket::~k7NetworkServerSocket() { OnDestroy(); }

// The address is stored unchanged and must already be in network byte order, while the port comes
// in host order and is converted here.
int k7NetworkServerSocket::OnCreate(uint32_t address, uint16_t port, int backlog) {
    k7sys::sockaddr_storage local{};
    auto& four = reinterpret_cast<k7sys::sockaddr_in&>(local);
    four.sin_family = k7sys::AF_INET;
    four.sin_addr.s_addr = address;
    four.sin_port = (k7sys::htons)(port);
    return Listen(local, backlog, 0);
}

int k7NetworkServerSocket::OnCreateAt(const char* address, uint16_t port, int backlog, int dualStack) {
    k7sys::sockaddr_storage local{};
    int length = 0;
    // Parsing fails before any socket is created, so m_ListenSocket keeps its value.
    if (!k7sys::ParseAddress(address, port, &local, &length)) {
        char text[128];
        // The address is cut at 64 characters so that the whole line fits the 128-byte buffer.
        k7String::Format(text, sizeof(text), "[k7NetworkServerSocket::OnCreate] not an address: \"%.64s\"",
                         address ? address : "");
        k7Net::GetError(text);
        return 0;
    }
    return Listen(local, backlog, dualStack);
}

// After a failed bind or listen the handle stays in m_ListenSocket, where OnDestroy closes it.
int k7NetworkServerSocket::Listen(const k7SockAddrStorage& local, int backlog, int dualStack) {
    const bool six = local.ss_family == k7sys::AF_INET6;
    m_ListenSocket = k7sys::socket(six ? k7sys::AF_INET6 : k7sys::AF_INET, k7sys::SOCK_STREAM, k7sys::IPPROTO_TCP);
    if (m_ListenSocket == K7_INVALID_SOCKET)
        return 0;
    if (six) {
        // The option is the inverse of dualStack, and it has to be set before bind to take effect.
        int v6Only = dualStack ? 0 : 1;
        k7sys::setsockopt(m_ListenSocket, k7sys::IPPROTO_IPV6, k7sys::IPV6_V6ONLY, reinterpret_cast<char*>(&v6Only),
                          sizeof(v6Only));
    }
    int reuse = 1;
    k7sys::setsockopt(m_ListenSocket, k7sys::SOL_SOCKET, k7sys::SO_REUSEADDR, reinterpret_cast<char*>(&reuse), sizeof(reuse));
    uint32_t nonBlocking = 1;
    // A connection reported by select can vanish before accept is called; on a blocking socket
    // accept would then hang the thread.
    k7sys::ioctlsocket(m_ListenSocket, k7sys::FIONBIO, &nonBlocking);
    // The storage record is larger than either address type, so bind gets the size that matches
    // the family.
    const int length = six ? sizeof(k7sys::sockaddr_in6) : sizeof(k7sys::sockaddr_in);
    if (k7sys::bind(m_ListenSocket, reinterpret_cast<const k7sys::sockaddr*>(&local), length) == k7sys::SOCKET_ERROR) {
        LogFailure("bind", local);
        return 0;
    }
    if (k7sys::listen(m_ListenSocket, backlog) != 0) {
        LogFailure("listen", local);
        return 0;
    }
    return 1;
}


// A timeout and a failed select both return K7_INVALID_SOCKET, so the result alone does not tell
// them apart.
k7SocketHandle k7NetworkServerSocket::AcceptConnection(k7os::timeval* timeout, k7SockAddrIn* peer, int* length) {
    k7sys::fd_set readable{};
    k7sys::FdSet(m_ListenSocket, &readable);
    int ready = k7sys::select(0, &readable, nullptr, nullptr, timeout);
    if (ready == k7sys::SOCKET_ERROR)
        return K7_INVALID_SOCKET;
    if (!k7sys::FdIsSet(m_ListenSocket, &readable))
        return K7_INVALID_SOCKET;
    return k7sys::accept(m_ListenSocket, reinterpret_cast<k7sys::sockaddr*>(peer), length);
}

// Resetting the handle makes a second call harmless, which matters because the destructor calls
// this too.
void k7NetworkServerSocket::OnDestroy() {
    if (m_ListenSocket != K7_INVALID_SOCKET)
        k7sys::closesocket(m_ListenSocket);
    m_ListenSocket = K7_INVALID_SOCKET;
}

k7SocketHandle k7NetworkServerSocket::getListenSocket() { return m_ListenSocket; }

// Asks the socket itself, as no copy of the requested port is kept.
uint16_t k7NetworkServerSocket::getLocalPort() { return k7sys::LocalPort(m_ListenSocket); }
