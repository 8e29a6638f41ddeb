// System socket descriptors and the layer's socket handles, and a socket's local port.
//
// A handle is not a descriptor (k7sysSocketTable.h): these are the only ways between the two.
// Callable from any thread.
#pragma once
#include <cstdint>

#include "sys/os/k7sysTypes.h"

namespace k7sys {

// Takes over an open IPv4 or IPv6 TCP or UDP socket descriptor of the system and returns its handle;
// from then on the layer owns the descriptor (closesocket closes it). A descriptor the layer
// already holds gives its present handle. INVALID_SOCKET with WSAENOTSOCK when fd is not such a
// socket (the descriptor is left alone then).
SOCKET AdoptDescriptor(int fd);

// The descriptor behind an open handle, for the system's own calls (setsockopt, getsockopt);
// the layer still owns it. -1 with WSAENOTSOCK when s is not an open handle.
int DescriptorOf(SOCKET s);

// The local port a socket is bound to, in host byte order; 0 when s is not an open handle or is
// not bound.
uint16_t LocalPort(SOCKET s);

}  // namespace k7sys
