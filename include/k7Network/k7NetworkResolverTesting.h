// Test hooks of host-name lookup: for tests only, never for a host's normal run.
//
// The client classes (ConnectTo, k7NetworkUDPSocket::SendTo) look host names up with the system's
// resolver on a thread of their own, which a call that runs out of time leaves behind to finish.
// A test replaces the resolver to make a name resolve to chosen addresses (both families, one of
// them dead) or to never answer, and counts the lookups still running to see that none is left.
//
// Threads: callable from any thread; a lookup already begun keeps the resolver it began with.
#pragma once
#include "k7NetworkExport.h"

// A stand-in resolver: fills at most capacity records (IPv4 or IPv6; their ports are ignored)
// for host and returns how many it filled, 0 for a name without an address. It runs on the
// lookup's own thread and may block as long as it likes.
typedef int (*k7NetworkResolverForTesting)(const char* host, k7SockAddrStorage* addresses, int capacity);

// Replaces the system's resolver with resolver for the lookups begun from now on; null puts the
// system's back.
K7NET_API void k7NetworkReplaceResolverForTesting(k7NetworkResolverForTesting resolver);

// The number of host-name lookups whose thread has not finished yet.
K7NET_API int k7NetworkLookupsRunningForTesting();
