#include "sys/net/k7sysHappyEyeballs.h"

#include <algorithm>
#include <mutex>

#include "sys/net/k7sysSocketTable.h"
#include "sys/os/k7sysError.h"

namespace k7sys {

namespace {

int AddressLength(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int PendingError(SOCKET s) {
    int error = 0;
    int length = sizeof(error);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == SOCKET_ERROR)
        return WSAGetLastError();
    return error;
}

// Keeps the last error across closesocket, which may set its own.
void CloseAttempt(SOCKET s) {
    const int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
}

timeval TimeLeft(HappyEyeballs::Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - HappyEyeballs::Clock::now()).count();
    // A moment already past becomes a zero wait, so select polls instead of getting a negative
    // time; 1,250,000 microseconds left become 1 s and 250,000 us.
    left = std::max<long long>(left, 0);
    return timeval{static_cast<int32_t>(left / 1000000), static_cast<int32_t>(left % 1000000)};
}

}  // namespace

HappyEyeballs::HappyEyeballs(const std::vector<sockaddr_storage>& addresses) {
    std::vector<sockaddr_storage> six, four;
    for (const sockaddr_storage& address : addresses)
        (address.ss_family == AF_INET6 ? six : four).push_back(address);
    // The longer family runs on alone once the other is used up: six A, B, C and four X give A, X,
    // B, C.
    for (size_t i = 0; i < std::max(six.size(), four.size()); ++i) {
        if (i < six.size())
            m_Order.push_back(six[i]);
        if (i < four.size())
            m_Order.push_back(four[i]);
    }
}

SOCKET HappyEyeballs::Connect(Clock::time_point deadline) {
    int lastError = m_Order.empty() ? WSAHOST_NOT_FOUND : WSAETIMEDOUT;
    Clock::time_point nextStart = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return Fail(WSAETIMEDOUT);
        const bool canStart = m_nNext < m_Order.size() && m_Attempts.size() < kMostAttempts;
        if (canStart && (m_Attempts.empty() || now >= nextStart)) {
            SOCKET attempt = INVALID_SOCKET;
            bool connected = false;
            // Start has already moved m_nNext on, so this retry takes another address and the loop
            // ends when none is left.
            if (!Start(&attempt, &connected, &lastError))
                continue;  // failed at once: the next address goes at once
            if (connected)
                return Win(attempt);
            m_Attempts.push_back(attempt);
            nextStart = now + std::chrono::milliseconds(kAttemptDelayMs);
            continue;
        }
        if (m_Attempts.empty())
            return Fail(lastError);  // every address was tried and failed
        // Wakes for the next start only if one is possible; with no address left or kMostAttempts
        // under way, only an attempt's end or the deadline matters.
        SOCKET winner = Watch(canStart ? std::min(nextStart, deadline) : deadline, &lastError, &nextStart);
        if (winner != INVALID_SOCKET)
            return Win(winner);
    }
}

bool HappyEyeballs::Start(SOCKET* attempt, bool* connected, int* error) {
    const sockaddr_storage& address = m_Order[m_nNext++];
    SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return false;
    }
    uint32_t nonBlocking = 1;
    // Without this, connect would block here and no second attempt could run beside it.
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), AddressLength(address)) == 0) {
        *attempt = s;
        *connected = true;
        return true;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
        *error = WSAGetLastError();
        CloseAttempt(s);
        return false;
    }
    *attempt = s;
    return true;
}

SOCKET HappyEyeballs::Watch(Clock::time_point until, int* lastError, Clock::time_point* nextStart) {
    FdSetOf<kMostAttempts> writable, failed;
    for (SOCKET s : m_Attempts) {
        FdSet(s, &writable);
        FdSet(s, &failed);
    }
    const timeval wait = TimeLeft(until);
    if (select(0, nullptr, writable.AsFdSet(), failed.AsFdSet(), &wait) == SOCKET_ERROR) {
        *lastError = WSAGetLastError();
        for (SOCKET s : m_Attempts)
            CloseAttempt(s);
        m_Attempts.clear();
        // Skips the untried addresses too, so Connect finds nothing under way and returns this
        // error.
        m_nNext = m_Order.size();
        return INVALID_SOCKET;
    }
    for (size_t i = 0; i < m_Attempts.size();) {
        const SOCKET s = m_Attempts[i];
        // Being writable or failed only says that the attempt ended; the socket's pending error
        // tells a connection from a refusal.
        const bool done = FdIsSet(s, &writable) || FdIsSet(s, &failed);
        const int error = done ? PendingError(s) : 0;
        if (done && error == 0) {
            // Taken off the list first, since Win closes every socket still on it. If several
            // connected together, the earliest started wins.
            m_Attempts.erase(m_Attempts.begin() + static_cast<long>(i));
            return s;
        }
        if (!done) {
            ++i;
            continue;
        }
        *lastError = error;
        CloseAttempt(s);
        // The index stays put, because the next attempt moves into this place.
        m_Attempts.erase(m_Attempts.begin() + static_cast<long>(i));
        *nextStart = Clock::now();  // a failed attempt lets the next one start at once
    }
    return INVALID_SOCKET;
}

SOCKET HappyEyeballs::Win(SOCKET winner) {
    for (SOCKET s : m_Attempts)
        CloseAttempt(s);
    m_Attempts.clear();
    uint32_t blocking = 0;
    ioctlsocket(winner, FIONBIO, &blocking);
    SocketRef ref(winner);
    if (ref) {
        std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
        ref.Entry().connecting = false;
        ref.Entry().established = true;
    }
    WSASetLastError(0);
    return winner;
}

SOCKET HappyEyeballs::Fail(int error) {
    for (SOCKET s : m_Attempts)
        CloseAttempt(s);
    m_Attempts.clear();
    WSASetLastError(error);
    return INVALID_SOCKET;
}

}  // namespace k7sys
