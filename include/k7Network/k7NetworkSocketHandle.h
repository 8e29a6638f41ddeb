// Socket handles and the system's socket descriptors.
//
// The library's classes hold socket handles (k7SocketHandle), not the system's descriptors: a
// handle also carries a generation, so that a stale copy of a closed socket never reaches a newer
// connection that got the same descriptor number. A descriptor passed where a handle is expected
// (SetSocket, ConnectSession) is refused or fails with 10038 (WSAENOTSOCK, k7Net::GetLastError in
// k7Base/k7Net.h). These two functions are the way between them. Callable from any thread.
#pragma once
#include "k7NetworkExport.h"

// Takes over an open IPv4 or IPv6 TCP socket (connected or listening) or UDP socket of the system and
// returns its handle, for SetSocket or ConnectSession. From then on the library owns the
// descriptor and closes it with the socket; the host no longer closes it. A descriptor the
// library already holds gives its present handle. K7_INVALID_SOCKET, with k7Net::GetLastError
// 10038, when fd is not such a socket; the descriptor is then left as it was.
K7NET_API k7SocketHandle k7NetworkSocketFromDescriptor(int fd);

// The system descriptor behind a live handle, for the system's own calls on it: socket options
// such as TCP_NODELAY or SO_KEEPALIVE with setsockopt, getsockname. The descriptor stays the
// library's: never close it. -1, with k7Net::GetLastError 10038, when socket is not a live handle.
K7NET_API int k7NetworkDescriptorOfSocket(k7SocketHandle socket);
