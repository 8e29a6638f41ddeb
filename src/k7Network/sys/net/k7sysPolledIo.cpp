#include "sys/net/k7sysPolledIo.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "sys/os/k7sysError.h"
#include "sys/net/k7sysSocketTable.h"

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

// A send that failed: the held bytes can no longer reach the peer.
int DropHeld(WriteQueue& held, int systemErrno) {
    held.Clear();
    SetLastErrorFromErrno(systemErrno);
    return SOCKET_ERROR;
}

// Sends what is held as far as the socket takes it; SOCKET_ERROR when the send failed (the held
// bytes are then dropped), else 0. Called with the socket's lock held.
int SendHeldLocked(int fd, WriteQueue& held) {
    return !held.Empty() && held.SendTo(fd) < 0 ? DropHeld(held, errno) : 0;
}

}  // namespace

BOOL PolledReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (!IsSocketHandle(h))
        return ReadFile(h, buffer, length, done, overlapped);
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
    ssize_t n;
    do
        n = ::send(ref.Fd(), buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return Finish(n, done);
}

int PolledSend(SOCKET s, const char* data, int length, size_t holdLimit, bool* cut) {
    *cut = false;
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    if (length <= 0 || !data) {
        SetLastErrorCode(WSAEFAULT, EFAULT);
        return SOCKET_ERROR;
    }
    const size_t size = static_cast<size_t>(length);
    std::lock_guard<std::mutex> guard(ref.Entry().lock);
    WriteQueue& held = ref.Entry().io.pending;
    if (SendHeldLocked(ref.Fd(), held) == SOCKET_ERROR)
        return SOCKET_ERROR;
    if (!held.Empty()) {  // behind the held bytes, whole or not at all
        if (held.Size() + size > holdLimit) {
            SetLastErrorCode(WSAENOBUFS, ENOBUFS);
            return SOCKET_ERROR;
        }
        held.Append(data, size);
        return length;
    }
    size_t sent = 0;
    if (!SendWhatFits(ref.Fd(), data, size, &sent)) {
        *cut = sent > 0;
        return DropHeld(held, errno);
    }
    if (sent == 0) {
        SetLastErrorCode(WSAEWOULDBLOCK, EAGAIN);
        return SOCKET_ERROR;
    }
    if (sent < size)
        held.Append(data + sent, size - sent);
    return length;
}

int SendHeld(SOCKET s) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> guard(ref.Entry().lock);
    return SendHeldLocked(ref.Fd(), ref.Entry().io.pending);
}

}  // namespace k7sys
