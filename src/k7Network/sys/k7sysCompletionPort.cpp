#include <sys/socket.h>

#include <cerrno>

#include "k7sysError.h"
#include "k7sysHandle.h"
#include "k7sysSocketTable.h"

namespace k7sys {

struct SocketIo {};

void DetachFromPort(SocketEntry& entry) {
    delete entry.io;
    entry.io = nullptr;
}

// A socket on no completion port: the read or write is tried at once without waiting; what
// would block reports ERROR_IO_PENDING and has done nothing.
BOOL SocketReadFile(SOCKET s, void* buffer, DWORD length, DWORD* done, OVERLAPPED*) {
    if (done)
        *done = 0;
    SocketRef ref(s);
    if (!ref)
        return 0;
    ssize_t n;
    do
        n = ::recv(ref.Fd(), buffer, length, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            SetLastError(ERROR_IO_PENDING);
        else
            SetLastErrorFromErrno(errno);
        return 0;
    }
    if (done)
        *done = static_cast<DWORD>(n);
    return 1;
}

BOOL SocketWriteFile(SOCKET s, const void* buffer, DWORD length, DWORD* done, OVERLAPPED*) {
    if (done)
        *done = 0;
    SocketRef ref(s);
    if (!ref)
        return 0;
    ssize_t n;
    do
        n = ::send(ref.Fd(), buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            SetLastError(ERROR_IO_PENDING);
        else
            SetLastErrorFromErrno(errno);
        return 0;
    }
    if (done)
        *done = static_cast<DWORD>(n);
    return 1;
}

}  // namespace k7sys
