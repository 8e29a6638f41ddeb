// k7sys::HappyEyeballs: connects to whichever of a host's addresses answers first, as RFC 8305
// describes. The addresses are tried IPv6 and IPv4 in turn, IPv6 first, each family in the
// order it was given; an attempt has kAttemptDelayMs to itself before the next one starts beside
// it (at once when it fails). The first connection made wins and every other attempt is closed.
// One address is a plain connect within the deadline.
//
// Connect waits for the outcome; Step advances the same attempts without waiting past a given
// time, so a caller's loop can drive a connect a little at every turn.
//
// Ownership and threads: used by one thread for one connect; it owns its attempts' sockets until
// the winner is handed over, and closes the others when it ends or is destroyed.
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

    // addresses: IPv4 and IPv6 records with their ports; nothing starts before Connect or Step.
    HappyEyeballs(const std::vector<sockaddr_storage>& addresses, Clock::time_point deadline);
    ~HappyEyeballs();
    HappyEyeballs(const HappyEyeballs&) = delete;
    HappyEyeballs& operator=(const HappyEyeballs&) = delete;

    // The connected stream socket, blocking as after a blocking connect; INVALID_SOCKET, with
    // the last error set (the system's errno with it), when no attempt connected: WSAETIMEDOUT
    // when the deadline came first, else the error of the last attempt that failed
    // (WSAHOST_NOT_FOUND with no address at all).
    SOCKET Connect();
    // As Connect, waiting until `until` at most: INVALID_SOCKET with *ended false while attempts
    // are still under way; else *ended is true and the result is Connect's.
    SOCKET Step(Clock::time_point until, bool* ended);

private:
    // Starts an attempt on m_Order[m_nNext]; false (the error kept) when it failed at once.
    bool Start(SOCKET* attempt, bool* connected);
    SOCKET Win(SOCKET winner);
    SOCKET Fail(int error, int systemError);
    void KeepLastError();
    // Waits until until at most for attempts to end; the winner, or INVALID_SOCKET.
    SOCKET Watch(Clock::time_point until);

    std::vector<sockaddr_storage> m_Order;  // IPv6 and IPv4 in turn
    Clock::time_point m_Deadline;
    size_t m_nNext = 0;                     // the next address to try
    std::vector<SOCKET> m_Attempts;         // under way
    Clock::time_point m_NextStart;          // when the next attempt may start beside those under way
    int m_nLastError;                       // of the last attempt that failed
    int m_nLastSystemError = 0;             // its errno
};

}  // namespace k7sys
