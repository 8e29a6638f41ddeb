#include "sys/net/k7sysHappyEyeballs.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "k7Base/k7Net.h"
#include "sys/net/k7sysDescriptor.h"
#include "sys/net/k7sysSocketTable.h"
#include "sys/os/k7sysError.h"

#include <sys/socket.h>  // after the layer's headers: its names stay the layer's above

namespace k7sys {

namespace {

int AddressLength(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The attempt's own error as the system gave it (errno), so the reason keeps its system text.
int PendingErrno(SOCKET s) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(DescriptorOf(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

void CloseAttempt(SOCKET s) {
    const int error = k7Net::GetLastError(), systemError = k7Net::GetLastSystemError();
    closesocket(s);
    k7Net::SetLastError(error, systemError);
}

timeval TimeLeft(HappyEyeballs::Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - HappyEyeballs::Clock::now()).count();
    left = std::max<long long>(left, 0);
    return timeval{static_cast<int32_t>(left / 1000000), static_cast<int32_t>(left % 1000000)};
}

}  // namespace

HappyEyeballs::HappyEyeballs(const std::vector<sockaddr_storage>& addresses, Clock::time_point deadline)
    : m_Deadline(deadline), m_NextStart(Clock::now()) {
    std::vector<sockaddr_storage> six, four;
    for (const sockaddr_storage& address : addresses)
        (address.ss_family == AF_INET6 ? six : four).push_back(address);
    for (size_t i = 0; i < std::max(six.size(), four.size()); ++i) {
        if (i < six.size())
            m_Order.push_back(six[i]);
        if (i < four.size())
            m_Order.push_back(four[i]);
    }
    m_nLastError = m_Order.empty() ? WSAHOST_NOT_FOUND : WSAETIMEDOUT;
}

HappyEyeballs::~HappyEyeballs() {
    for (SOCKET s : m_Attempts)
        CloseAttempt(s);
}

SOCKET HappyEyeballs::Connect() {
    for (;;) {
        bool ended = false;
        const SOCKET s = Step(m_Deadline, &ended);
        if (ended)
            return s;
    }
}

SOCKET HappyEyeballs::Step(Clock::time_point until, bool* ended) {
    *ended = true;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= m_Deadline)
            return Fail(WSAETIMEDOUT, ETIMEDOUT);
        const bool canStart = m_nNext < m_Order.size() && m_Attempts.size() < kMostAttempts;
        if (canStart && (m_Attempts.empty() || now >= m_NextStart)) {
            SOCKET attempt = INVALID_SOCKET;
            bool connected = false;
            if (!Start(&attempt, &connected))
                continue;  // failed at once: the next address goes at once
            if (connected)
                return Win(attempt);
            m_Attempts.push_back(attempt);
            m_NextStart = now + std::chrono::milliseconds(kAttemptDelayMs);
            continue;
        }
        if (m_Attempts.empty())
            return Fail(m_nLastError, m_nLastSystemError);  // every address was tried and failed
        const Clock::time_point watchUntil = std::min(until, canStart ? std::min(m_NextStart, m_Deadline) : m_Deadline);
        const SOCKET winner = Watch(watchUntil);
        if (winner != INVALID_SOCKET)
            return Win(winner);
        if (Clock::now() >= until && Clock::now() < m_Deadline) {
            *ended = false;
            return INVALID_SOCKET;
        }
    }
}

void HappyEyeballs::KeepLastError() {
    m_nLastError = k7Net::GetLastError();
    m_nLastSystemError = k7Net::GetLastSystemError();
}

bool HappyEyeballs::Start(SOCKET* attempt, bool* connected) {
    const sockaddr_storage& address = m_Order[m_nNext++];
    SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        KeepLastError();
        return false;
    }
    uint32_t nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), AddressLength(address)) == 0) {
        *attempt = s;
        *connected = true;
        return true;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
        KeepLastError();
        CloseAttempt(s);
        return false;
    }
    *attempt = s;
    return true;
}

SOCKET HappyEyeballs::Watch(Clock::time_point until) {
    FdSetOf<kMostAttempts> writable, failed;
    for (SOCKET s : m_Attempts) {
        FdSet(s, &writable);
        FdSet(s, &failed);
    }
    const timeval wait = TimeLeft(until);
    if (select(0, nullptr, writable.AsFdSet(), failed.AsFdSet(), &wait) == SOCKET_ERROR) {
        KeepLastError();
        for (SOCKET s : m_Attempts)
            CloseAttempt(s);
        m_Attempts.clear();
        m_nNext = m_Order.size();
        return INVALID_SOCKET;
    }
    for (size_t i = 0; i < m_Attempts.size();) {
        const SOCKET s = m_Attempts[i];
        const bool done = FdIsSet(s, &writable) || FdIsSet(s, &failed);
        const int error = done ? PendingErrno(s) : 0;
        if (done && error == 0) {
            m_Attempts.erase(m_Attempts.begin() + static_cast<long>(i));
            return s;
        }
        if (!done) {
            ++i;
            continue;
        }
        m_nLastError = WsaErrorFromErrno(error);
        m_nLastSystemError = error;
        CloseAttempt(s);
        m_Attempts.erase(m_Attempts.begin() + static_cast<long>(i));
        m_NextStart = Clock::now();  // a failed attempt lets the next one start at once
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
    k7Net::SetLastError(0, 0);
    return winner;
}

SOCKET HappyEyeballs::Fail(int error, int systemError) {
    for (SOCKET s : m_Attempts)
        CloseAttempt(s);
    m_Attempts.clear();
    m_nNext = m_Order.size();
    k7Net::SetLastError(error, systemError);
    return INVALID_SOCKET;
}

}  // namespace k7sys
