// k7sys::HappyEyeballs: connects to whichever of a host's addresses answers first, as RFC 8305
// describes. The addresses are tried IPv6 and IPv4 in turn, IPv6 first, each family in the
// order it was given; an attempt has kAttemptDelayMs to itself before the next one starts beside
// it (at once when it fails). The first connection made wins and every other attempt is closed.
// One address is a plain connect within the deadline.
//
// Ownership and threads: used by one thread for one connect; it owns its attempts' sockets until
// Connect returns, and hands the winner over to the caller.
#pragma once
#include <chrono>
#include <vector>

#include "sys/net/k7sysSocket.h"

namespace k7sys {

class HappyEyeballs {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr DWORD kAttemptDelayMs = 250;  // the Connection Attempt Delay RFC 8305 recommends
    static constexpr unsigned kMostAttempts = 64;  // attempts under way at one time

    // addresses: IPv4 and IPv6 records with their ports.
    explicit HappyEyeballs(const std::vector<sockaddr_storage>& addresses);

    // The connected stream socket, blocking as after a blocking connect; INVALID_SOCKET, with
    // the last error set, when no attempt connected: WSAETIMEDOUT when the deadline came first,
    // else the error of the last attempt that failed (WSAHOST_NOT_FOUND with no address at all).
    SOCKET Connect(Clock::time_point deadline);

private:
    // Starts an attempt on m_Order[m_nNext]; false with *error when it failed at once.
    bool Start(SOCKET* attempt, bool* connected, int* error);
    SOCKET Win(SOCKET winner);
    SOCKET Fail(int error);
    // Waits until until at most for attempts to end; the winner, or INVALID_SOCKET.
    SOCKET Watch(Clock::time_point until, int* lastError, Clock::time_point* nextStart);

    std::vector<sockaddr_storage> m_Order;  // IPv6 and IPv4 in turn
    size_t m_nNext = 0;                     // the next address to try
    std::vector<SOCKET> m_Attempts;         // under way
};

}  // namespace k7sys
