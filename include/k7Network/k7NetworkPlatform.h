// Records of the platform that the exported classes hold or take, laid out as the classic ones:
// socket addresses (the k7SockAddr records of k7NetworkExport.h), select's time-out, and the
// overlapped-I/O record. They live in namespace k7os under their classic names so that a host
// may include the system's own socket headers next to the library's. The platform layer uses
// these same types.
#pragma once
#include <cstdint>

#include "k7NetworkExport.h"

namespace k7os {

typedef k7InAddr in_addr;
typedef k7SockAddr sockaddr;
typedef k7SockAddrIn sockaddr_in;

struct timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

struct OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    uint32_t Offset;
    uint32_t OffsetHigh;
    void* hEvent;
};

}  // namespace k7os
