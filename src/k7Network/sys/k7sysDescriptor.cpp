/*
 * Takes an existing system descriptor into the socket table and answers simple questions about
 * sockets held there. Adoption first looks for a handle the table already has, so adopting twice
 * gives the same one; otherwise it checks the descriptor with the system, registers it and fills
 * in the mode fields from the socket's real state. The two queries hold a SocketRef while they
 * read, so a closed handle gives -1 or port 0.
 */
#include "k7sysDescriptor.h"

#include "k7sysError.h"
#include "k7sysSocketTable.h"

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

// The handle the table holds for fd while it is open, or INVALID_SOCKET.
SOCKET HeldHandle(int fd) {
    SocketEntry* entry = EntryOf(fd);
    if (!entry)
        return INVALID_SOCKET;
    // A closed socket leaves its handle in the low 32 bits, so IsOpenSocket must still confirm it;
    // generation 0 means the number was never registered.
    SOCKET handle = static_cast<SOCKET>(entry->word.load(std::memory_order_acquire) & 0xFFFFFFFFu);
    return HandleGeneration(handle) != 0 && IsOpenSocket(handle) ? handle : INVALID_SOCKET;
}

}  // namespace

SOCKET AdoptDescriptor(int fd) {
    if (fd < 0 || static_cast<uint32_t>(fd) > kFdMask) {
        SetLastErrorCode(WSAENOTSOCK, EBADF);
        return INVALID_SOCKET;
    }
    if (SOCKET held = HeldHandle(fd); held != INVALID_SOCKET)
        return held;
    const int systemType = IntOption(fd, SO_TYPE);
    // Only IPv4 stream and datagram sockets pass. A failed query yields -1 and is refused too,
    // with the descriptor left open.
    if (IntOption(fd, SO_DOMAIN) != AF_INET || (systemType != SOCK_STREAM && systemType != SOCK_DGRAM)) {
        SetLastErrorCode(WSAENOTSOCK, ENOTSOCK);
        return INVALID_SOCKET;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    SOCKET handle = RegisterSocket(fd, systemType, flags >= 0 && (flags & O_NONBLOCK));
    if (handle == INVALID_SOCKET)
        return INVALID_SOCKET;
    ::sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    // Registration resets these fields, so they can be filled in only after it.
    SocketEntry& entry = *EntryOf(fd);
    std::lock_guard<std::mutex> guard(entry.lock);
    entry.listening = IntOption(fd, SO_ACCEPTCONN) == 1;
    entry.established = ::getpeername(fd, reinterpret_cast<::sockaddr*>(&peer), &length) == 0;
    return handle;
}

int DescriptorOf(SOCKET s) {
    // The ref ends on return, so the number is good only while the caller keeps s open.
    SocketRef ref(s);
    return ref ? ref.Fd() : -1;
}

uint16_t LocalPort(SOCKET s) {
    SocketRef ref(s);
    if (!ref)
        return 0;
    ::sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (::getsockname(ref.Fd(), reinterpret_cast<::sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
        return 0;
    return ntohs(local.sin_port);
}

}  // namespace k7sys
