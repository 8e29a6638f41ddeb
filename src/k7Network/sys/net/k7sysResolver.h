// k7sys::Resolver: one lookup of a host's addresses that its caller may give up on.
//
// An address given as text ("127.0.0.1", "::1") is answered at once, without a lookup. A name is
// looked up with getaddrinfo on a thread of its own, since getaddrinfo cannot be interrupted:
// the caller waits for the answer until its deadline and may leave before it comes; the thread
// then finishes on its own and drops the answer. At most kMostRunning lookups run at a time in the
// process: one more fails at once (WSATRY_AGAIN) instead of piling threads up behind a name
// service that does not answer.
//
// Ownership and threads: a Resolver belongs to the thread that made it. The lookup's state is
// shared with its thread and freed by whichever of the two lets go of it last.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "sys/net/k7sysSocket.h"

namespace k7sys {

class Resolver {
public:
    using Clock = std::chrono::steady_clock;
    using Addresses = std::vector<sockaddr_storage>;
    // Stands in for getaddrinfo in tests: fills at most capacity records (their ports are
    // ignored) and returns how many it filled; 0 for a name without an address.
    using ResolverForTesting = int (*)(const char* host, sockaddr_storage* addresses, int capacity);

    static constexpr int kMostRunning = 16;       // lookups running at a time in the process
    static constexpr int kMostAddresses = 32;     // addresses kept of one answer
    static constexpr size_t kLongestHost = 253;   // the longest name DNS carries

    // Starts the lookup of host, whose addresses are to carry port (host byte order).
    Resolver(const char* host, uint16_t port);
    // Gives the lookup up if it is still running.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Waits until deadline at most for the answer: 0 with the addresses in *addresses (in the
    // order of the system's preference), else WSAHOST_NOT_FOUND (the name has no address),
    // WSATRY_AGAIN (the name service failed, or too many lookups are running), WSAETIMEDOUT (no
    // answer by the deadline) or WSAEINVAL (an empty or over-long host text).
    int Wait(Clock::time_point deadline, Addresses* addresses);

    // Null puts getaddrinfo back. For tests only: a lookup that has begun keeps its resolver.
    static void ReplaceResolverForTesting(ResolverForTesting resolver);
    // Lookups whose thread has not finished yet.
    static int RunningForTesting();

    struct State;  // the lookup's state, shared with its thread (k7sysResolver.cpp)

private:
    std::shared_ptr<State> m_pState;
};

}  // namespace k7sys
