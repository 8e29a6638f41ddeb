/*
 * Makes one non-blocking receive or send on a socket and reports it the ReadFile/WriteFile way.
 * Both calls hold a SocketRef across the system call, so the descriptor cannot be closed under it,
 * and pass the result to Finish. The overlapped record is used only for handles that are not
 * sockets.
 */
#include "k7sysPolledIo.h"

#include <sys/socket.h>

#include <cerrno>

#include "k7sysError.h"
#include "k7sysSocketTable.h"

namespace k7sys {
namespace {

// Result of one speculative system call: n bytes, or the failure recorded as the last error.
BOOL Finish(ssize_t n, DWORD* done) {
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

}  // namespace

BOOL PolledReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (!IsSocketHandle(h))
        return ReadFile(h, buffer, length, done, overlapped);
    // Cleared before the first check that can fail, since Finish sets the count only on success.
    if (done)
        *done = 0;
    SocketRef ref(HandleAsSocket(h));
    if (!ref)
        return 0;
    ssize_t n;
    do
        n = ::recv(ref.Fd(), buffer, length, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return Finish(n, done);
}

BOOL PolledWriteFile(HANDLE h, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (!IsSocketHandle(h))
        return WriteFile(h, buffer, length, done, overlapped);
    if (done)
        *done = 0;
    SocketRef ref(HandleAsSocket(h));
    if (!ref)
        return 0;
    // A send may take only part of the bytes; done tells how many. MSG_NOSIGNAL turns a broken
    // connection into an error instead of SIGPIPE.
    ssize_t n;
    do
        n = ::send(ref.Fd(), buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return Finish(n, done);
}

}  // namespace k7sys
