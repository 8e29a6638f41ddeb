// Records of the platform that the exported classes hold or take, laid out as the classic ones:
// socket addresses (the k7SockAddr records of k7NetworkExport.h), select's time-out, and the
// overlapped-I/O record. They live in namespace k7os under their classic names so that a host
// may include the system's own socket headers next to the library's. The platform layer uses
// these same types.
#pragma once
#include <cstdint>

#include "k7NetworkExport.h"

namespace k7os {

// An IPv4 address.
typedef k7InAddr in_addr;
// A socket address of any family.
typedef k7SockAddr sockaddr;
// An IPv4 socket address.
typedef k7SockAddrIn sockaddr_in;
// An IPv6 socket address.
typedef k7SockAddrIn6 sockaddr_in6;
// Room for a socket address of any family.
typedef k7SockAddrStorage sockaddr_storage;

// select's time-out, with 32-bit fields (not the system's timeval).
struct timeval {
    int32_t tv_sec;   // seconds
    int32_t tv_usec;  // and microseconds
};

// The record of one overlapped read or write; a session's records are its OVERLAPPED2s.
struct OVERLAPPED {
    uintptr_t Internal;      // reserved (0)
    uintptr_t InternalHigh;  // reserved (0)
    uint32_t Offset;         // file offset; unused on sockets (0)
    uint32_t OffsetHigh;     // file offset, high part (0)
    void* hEvent;            // unused (null)
};

}  // namespace k7os
