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
