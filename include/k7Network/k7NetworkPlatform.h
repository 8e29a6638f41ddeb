// Records of the platform that the exported classes hold or take, laid out as the classic ones:
// socket addresses (16 bytes, address and port in network byte order), select's time-out, and
// the overlapped-I/O record. They live in namespace k7os so that a host may include the system's
// own socket headers next to the library's. The platform layer uses these same types.
#pragma once
#include <cstdint>

namespace k7os {

struct in_addr {
    uint32_t s_addr;  // network byte order
};

struct sockaddr {
    uint16_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    int16_t sin_family;
    uint16_t sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr) == 16);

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
