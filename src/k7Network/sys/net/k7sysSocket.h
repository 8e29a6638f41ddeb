// Socket calls of the platform layer: the Windows Sockets subset the classes use, with its names,
// arguments, results and WSAE* error codes (read with WSAGetLastError, k7sysError.h).
//
// Handles are generation-checked (k7sysSocketTable.h): a handle that was closed fails with
// WSAENOTSOCK even after its descriptor number has been given to a new socket. Differences of
// Linux are answered the Windows way: sends never raise SIGPIPE; an accepted socket inherits the
// listening socket's non-blocking mode; recv/recvfrom into a buffer shorter than a datagram fail
// with WSAEMSGSIZE; shutdown of an unconnected datagram socket succeeds; select works on any
// descriptor number and any number of sockets and keeps microsecond timeouts.
//
// The address and time-out records are the public ones of k7NetworkPlatform.h, laid out as the
// classic ones. IPv6 has no classic numbering the classes rely on: AF_INET6 and its records are
// the system's. An IPv6 socket takes IPv4 addresses too (as IPv4-mapped ones), and an IPv4-mapped
// address is always handed back as the IPv4 one. A caller whose room holds an IPv4 record only
// (16 bytes) gets a real IPv6 address as 0.0.0.0 with its port. The fd_set macros of the classic interface are functions here (FdZero, FdSet,
// FdClr, FdIsSet): the system headers own the macro names.
#pragma once
#include <cstdint>

#include "sys/os/k7sysHandle.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

// --- addresses (the public records of k7NetworkPlatform.h) ------------------------------------
using k7os::in_addr;
using k7os::sockaddr;
using k7os::sockaddr_in;
using k7os::sockaddr_in6;
using k7os::sockaddr_storage;
using k7os::timeval;

typedef sockaddr SOCKADDR;
typedef sockaddr_in SOCKADDR_IN;

constexpr int AF_INET = 2;
constexpr int PF_INET = 2;
constexpr int AF_INET6 = K7_AF_INET6;  // the system's number (see above)
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr uint32_t INADDR_ANY = 0;
constexpr uint32_t INADDR_LOOPBACK = 0x7F000001;  // host byte order, as in the classic headers
constexpr uint32_t INADDR_NONE = 0xFFFFFFFFu;
constexpr int SOMAXCONN = 0x7FFFFFFF;
constexpr int WSAESOCKTNOSUPPORT = 10044;

// --- options, flags, ioctls --------------------------------------------------------------------
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_DEBUG = 0x0001;
constexpr int SO_ACCEPTCONN = 0x0002;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_DONTROUTE = 0x0010;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_OOBINLINE = 0x0100;
constexpr int SO_DONTLINGER = ~SO_LINGER;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDTIMEO = 0x1005;  // DWORD milliseconds
constexpr int SO_RCVTIMEO = 0x1006;  // DWORD milliseconds
constexpr int SO_ERROR = 0x1007;     // WSAE* code
constexpr int SO_TYPE = 0x1008;
constexpr int TCP_NODELAY = 0x0001;
constexpr int IPPROTO_IPV6 = 41;
constexpr int IPV6_V6ONLY = 27;      // BOOL: an IPv6 socket that takes no IPv4-mapped peers

struct linger {
    uint16_t l_onoff;
    uint16_t l_linger;
};

constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int MSG_DONTROUTE = 0x4;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr long FIONREAD = 0x4004667FL;
constexpr long FIONBIO = static_cast<long>(0x8004667EUL);

// --- select ------------------------------------------------------------------------------------
constexpr unsigned kFdSetSize = 64;  // the classic FD_SETSIZE (a system macro name)

// A set of fd_count handles. select reads and rewrites fd_count entries, whatever the capacity:
// FdSetOf<N> is a set with room for N handles, passed to select through AsFdSet().
struct fd_set {
    uint32_t fd_count;
    SOCKET fd_array[kFdSetSize];
};

template <unsigned N>
struct FdSetOf {
    uint32_t fd_count = 0;
    SOCKET fd_array[N];
    fd_set* AsFdSet() { return reinterpret_cast<fd_set*>(this); }
};

// The classic macros, for a set of any capacity.
template <class Set> void FdZero(Set* set) { set->fd_count = 0; }
template <class Set> bool FdIsSet(SOCKET s, const Set* set) {
    for (uint32_t i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s)
            return true;
    return false;
}
template <class Set> void FdSet(SOCKET s, Set* set) {
    if (!FdIsSet(s, set) && set->fd_count < sizeof(set->fd_array) / sizeof(SOCKET))
        set->fd_array[set->fd_count++] = s;
}
template <class Set> void FdClr(SOCKET s, Set* set) {
    for (uint32_t i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) {
            set->fd_array[i] = set->fd_array[--set->fd_count];
            return;
        }
}

// --- event selection ---------------------------------------------------------------------------
typedef HANDLE WSAEVENT;
inline WSAEVENT const WSA_INVALID_EVENT = nullptr;

constexpr int32_t FD_READ = 0x01;
constexpr int32_t FD_WRITE = 0x02;
constexpr int32_t FD_OOB = 0x04;
constexpr int32_t FD_ACCEPT = 0x08;
constexpr int32_t FD_CONNECT = 0x10;
constexpr int32_t FD_CLOSE = 0x20;
constexpr int FD_READ_BIT = 0;
constexpr int FD_WRITE_BIT = 1;
constexpr int FD_OOB_BIT = 2;
constexpr int FD_ACCEPT_BIT = 3;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;

struct WSANETWORKEVENTS {
    int32_t lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};

// --- calls -------------------------------------------------------------------------------------
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
// For a process out of descriptors (accept failed with WSAEMFILE): closes the connections that
// wait on a listening socket, each accepted with a descriptor the layer keeps in reserve (taken
// when a socket first listens), so that their clients see a close instead of waiting without an
// answer. Returns how many were closed.
int RefuseWaitingConnections(SOCKET listening);
int connect(SOCKET s, const sockaddr* name, int namelen);
// connect that waits at most timeoutMs for the connection, whatever the socket's blocking mode
// (which it keeps). Signals that arrive meanwhile run their handlers and the wait goes on for
// the time left. A connection not made in time fails with WSAETIMEDOUT; the socket is then of no
// further use (close it).
int ConnectWithin(SOCKET s, const sockaddr* name, int namelen, DWORD timeoutMs);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int ioctlsocket(SOCKET s, long cmd, uint32_t* argp);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
// nfds is ignored, as on the classic platform. timeout null waits without limit.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);

uint32_t inet_addr(const char* cp);
// An IPv4 or IPv6 address given as text ("127.0.0.1", "::1", "fe80::1%eth0"; no name lookup)
// and a port (host byte order) into *address and *length (the record's size); false, with
// WSAEINVAL, when the text is neither. An IPv4-mapped IPv6 text gives the IPv4 record.
bool ParseAddress(const char* text, uint16_t port, sockaddr_storage* address, int* length);
// The address of a record as text, without the port ("127.0.0.1", "::1", "fe80::1%eth0"); false,
// with an empty text, when the record is of no known family or the text does not fit size.
bool AddressText(const sockaddr* address, int length, char* text, int size);
// The port of an IPv4 or IPv6 record in host byte order; 0 for any other.
uint16_t AddressPort(const sockaddr* address);
// The peer of a connected stream socket as *address (the IPv4 record for an IPv4-mapped peer):
// for an accepted socket the peer that accept saw (also after the connection has ended), for
// any other the system's answer. 0, or SOCKET_ERROR.
int GetPeerAddress(SOCKET s, sockaddr_storage* address);
// Dotted text in a buffer of the calling thread, valid until its next call.
char* inet_ntoa(in_addr in);

// Byte order (the names are parenthesised so that a system macro of the same name never
// rewrites these declarations).
inline uint16_t(htons)(uint16_t v) { return __builtin_bswap16(v); }
inline uint16_t(ntohs)(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t(htonl)(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t(ntohl)(uint32_t v) { return __builtin_bswap32(v); }

WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT event);
// Records mask and event for the socket and puts it into non-blocking mode.
int WSAEventSelect(SOCKET s, WSAEVENT event, int32_t mask);
// Reports, without waiting, the selected conditions that hold now: FD_READ when bytes are
// waiting, FD_WRITE when the send buffer has room, FD_CLOSE when the peer closed (error 0) or
// reset (WSAECONNRESET) — with FD_READ selected, only once the bytes that arrived before the
// close have been read (the system keeps them after a reset too) — FD_ACCEPT when a connection
// waits, FD_CONNECT when a non-blocking connect has finished (its error code with it).
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events);

}  // namespace k7sys
