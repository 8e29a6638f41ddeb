#include "sys/net/k7sysDescriptor.h"

#include "sys/os/k7sysError.h"
#include "sys/net/k7sysLinger.h"
#include "sys/net/k7sysSocketTable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

// The system's SOCK_STREAM (1) and SOCK_DGRAM (2) are the classic values the table records.
static_assert(SOCK_STREAM == 1 && SOCK_DGRAM == 2);

namespace k7sys {

namespace {

int IntOption(int fd, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

// Whether the library holds fd: its handle while open, else INVALID_SOCKET; *busy when the
// library holds it at all (open, a close under way, or lingering after the close).
SOCKET HeldHandle(int fd, bool* busy) {
    SocketEntry* entry = EntryOf(fd);
    const uint64_t word = entry ? entry->word.load(std::memory_order_acquire) : 0;
    *busy = (word & (kOpenBit | kClosingBit)) != 0 || IsLingering(fd);
    SOCKET handle = static_cast<SOCKET>(word & 0xFFFFFFFFu);
    return *busy && IsOpenSocket(handle) ? handle : INVALID_SOCKET;
}

}  // namespace

SOCKET AdoptDescriptor(int fd) {
    if (fd < 0 || fd >= kMaxFd) {
        SetLastErrorCode(WSAENOTSOCK, EBADF);
        return INVALID_SOCKET;
    }
    bool busy = false;
    if (SOCKET held = HeldHandle(fd, &busy); held != INVALID_SOCKET)
        return held;
    if (busy) {  // the library is closing this descriptor: it is no one's to hand over
        SetLastErrorCode(WSAENOTSOCK, EBADF);
        return INVALID_SOCKET;
    }
    const int systemType = IntOption(fd, SO_TYPE);
    const int family = IntOption(fd, SO_DOMAIN);
    if ((family != AF_INET && family != AF_INET6) || (systemType != SOCK_STREAM && systemType != SOCK_DGRAM)) {
        SetLastErrorCode(WSAENOTSOCK, ENOTSOCK);
        return INVALID_SOCKET;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    SOCKET handle = RegisterSocket(fd, systemType, flags >= 0 && (flags & O_NONBLOCK), family);
    if (handle == INVALID_SOCKET)
        return INVALID_SOCKET;
    ::sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    SocketEntry& entry = *EntryOf(fd);
    std::lock_guard<CheckedMutex> guard(entry.lock);
    entry.listening = IntOption(fd, SO_ACCEPTCONN) == 1;
    entry.established = ::getpeername(fd, reinterpret_cast<::sockaddr*>(&peer), &length) == 0;
    return handle;
}

int DescriptorOf(SOCKET s) {
    SocketRef ref(s);
    return ref ? ref.Fd() : -1;
}

uint16_t LocalPort(SOCKET s) {
    SocketRef ref(s);
    if (!ref)
        return 0;
    ::sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (::getsockname(ref.Fd(), reinterpret_cast<::sockaddr*>(&local), &length) != 0)
        return 0;
    if (local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const ::sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const ::sockaddr_in6&>(local).sin6_port);
    return 0;
}

}  // namespace k7sys
