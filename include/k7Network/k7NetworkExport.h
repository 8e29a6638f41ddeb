// Common include of the network library's public headers.
#pragma once
#include <cstdint>
#include "k7Base/k7ElementBase.h"
#include "k7Base/k7Export.h"
#include "k7Base/k7Factory.h"

// A socket handle as the library's classes hold it; all-ones means "no socket".
typedef uint32_t k7SocketHandle;
// No socket.
constexpr k7SocketHandle K7_INVALID_SOCKET = 0xFFFFFFFFu;

// An event object handle (network-event selection); all-ones means "no event object".
typedef void* k7EventHandle;
// No event object.
inline k7EventHandle const K7_INVALID_EVENT = reinterpret_cast<k7EventHandle>(~uintptr_t(0));

// IPv4 socket address records as the classes hand them to a host. They are laid out as the
// system's sockaddr and sockaddr_in (16 bytes; port and address in network byte order), so a
// host may cast a pointer to its own records.

// A socket address of any family, as the system's sockaddr.
struct k7SockAddr {
    uint16_t sa_family;  // address family (AF_INET)
    char sa_data[14];    // the address, as the family lays it out
};
// An IPv4 address, as the system's in_addr.
struct k7InAddr {
    uint32_t s_addr;  // network byte order
};
// An IPv4 socket address, as the system's sockaddr_in.
struct k7SockAddrIn {
    uint16_t sin_family;  // AF_INET
    uint16_t sin_port;    // network byte order
    k7InAddr sin_addr;    // the IPv4 address
    char sin_zero[8];     // zero
};
static_assert(sizeof(k7SockAddr) == 16 && sizeof(k7SockAddrIn) == 16);

// IPv6 and family-independent socket address records, laid out as the system's sockaddr_in6 and
// sockaddr_storage, with the system's family numbers (K7_AF_INET, K7_AF_INET6), so that a host
// may cast a pointer to its own records and hand them to the system's calls.

// The family number of an IPv4 socket address.
constexpr uint16_t K7_AF_INET = 2;
// The family number of an IPv6 socket address.
constexpr uint16_t K7_AF_INET6 = 10;

// An IPv6 socket address, as the system's sockaddr_in6.
struct k7SockAddrIn6 {
    uint16_t sin6_family;     // K7_AF_INET6
    uint16_t sin6_port;       // network byte order
    uint32_t sin6_flowinfo;   // flow information (0)
    uint8_t sin6_addr[16];    // the IPv6 address, network byte order
    uint32_t sin6_scope_id;   // the interface of a link-local address, else 0
};
// Room for a socket address of any family, as the system's sockaddr_storage.
struct alignas(8) k7SockAddrStorage {
    uint16_t ss_family;       // K7_AF_INET or K7_AF_INET6 (0 when empty)
    char ss_data[126];        // the address, as the family lays it out
};
static_assert(sizeof(k7SockAddrIn6) == 28 && sizeof(k7SockAddrStorage) == 128);
