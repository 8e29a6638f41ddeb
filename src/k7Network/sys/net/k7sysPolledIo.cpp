/*
 * Gives a polled socket reads, writes, sends and event checks that look, under the socket's lock,
 * for a PolledTls object in its table entry and go through it if there is one, else to the plain
 * calls. PolledSend uses the entry's send queue on both paths, so frames keep their order. TLS
 * results arrive as a count or a WSA code, which the helpers turn into the last error the caller's
 * interface expects. FinishTlsHandshake needs an earlier StartTls and fails with WSAEINVAL without
 * it.
 */
#include "sys/net/k7sysPolledIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "sys/os/k7sysError.h"
#include "sys/net/k7sysPolledTls.h"
#include "sys/net/k7sysSocketTable.h"

namespace k7sys {
namespace {

// Result of one speculative system call: n bytes, or the failure recorded as the last error.
BOOL Finish(ssize_t n, DWORD* done) {
    // errno must still be that of the caller's system call, so the result has to be passed here at
    // once.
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
    // systemErrno was passed by value, so Clear cannot disturb the error that gets reported.
    held.Clear();
    SetLastErrorFromErrno(systemErrno);
    return SOCKET_ERROR;
}

// Sends what is held as far as the socket takes it; SOCKET_ERROR when the send failed (the held
// bytes are then dropped), else 0. Called with the socket's lock held.
int SendHeldLocked(int fd, WriteQueue& held) {
    // A partial send also counts as success; callers look at held.Empty() to learn whether bytes
    // remain.
    return !held.Empty() && held.SendTo(fd) < 0 ? DropHeld(held, errno) : 0;
}

// Records a connection-level error of a TLS socket as the thread's last error.
void SetTlsError(int code) {
    int systemErrno = 0;
    switch (code) {
        case WSAECONNRESET: systemErrno = ECONNRESET; break;
        case WSAECONNABORTED: systemErrno = ECONNABORTED; break;
        case WSAENOBUFS: systemErrno = ENOBUFS; break;
        case WSAESHUTDOWN: systemErrno = ESHUTDOWN; break;
        case WSAETIMEDOUT: systemErrno = ETIMEDOUT; break;
        default: break;
    }
    SetLastErrorCode(code, systemErrno);
}

// A read of a TLS socket (lock held): bytes into *done (0 for the end after close_notify), or
// 0 with ERROR_IO_PENDING (nothing yet) or the connection's end as the last error.
BOOL ReadTls(SocketRef& ref, void* buffer, DWORD length, DWORD* done) {
    ref.Entry().lock.AssertHeld();
    int error = 0;
    ssize_t n = ref.Entry().tls->Read(ref.Fd(), ref.Entry().io.send.queue, static_cast<char*>(buffer), length, &error);
    if (n >= 0) {
        if (done)
            *done = static_cast<DWORD>(n);
        return 1;
    }
    // PolledTls::Read leaves error at 0 when it merely has nothing yet; any other value tells how
    // the connection ended.
    if (error == 0)
        SetLastError(ERROR_IO_PENDING);
    else
        SetTlsError(error);
    return 0;
}

}  // namespace

BOOL PolledReadFile(HANDLE h, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (!IsSocketHandle(h))
        return ReadFile(h, buffer, length, done, overlapped);
    // Cleared before anything can fail, so a caller never sees a stale count.
    if (done)
        *done = 0;
    SocketRef ref(HandleAsSocket(h));
    if (!ref)
        return 0;
    {
        // The lock covers the TLS check and the TLS read, which changes the shared queue; the
        // plain recv below runs without it.
        std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
        if (ref.Entry().tls)
            return ReadTls(ref, buffer, length, done);
    }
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
    {
        std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
        if (PolledTls* tls = ref.Entry().tls.get()) {
            int error = 0;
            // Write takes the whole length or nothing, so on success *done equals length; only the
            // plain path below can report a part.
            ssize_t n = tls->Write(ref.Fd(), ref.Entry().io.send.queue, static_cast<const char*>(buffer), length,
                                   PolledTls::kQueueLimit, &error);
            if (n < 0) {
                // No room now: nothing was taken, as when the socket itself is full.
                if (error == WSAENOBUFS)
                    SetLastError(ERROR_IO_PENDING);
                else
                    SetTlsError(error);
                return 0;
            }
            if (done)
                *done = static_cast<DWORD>(n);
            return 1;
        }
    }
    ssize_t n;
    // MSG_NOSIGNAL turns a send on a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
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
    // Held for the whole call: checking the held size, sending and appending must be one step, or
    // the frames of two callers could mix.
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    WriteQueue& held = ref.Entry().io.send.queue;
    if (PolledTls* tls = ref.Entry().tls.get()) {
        // A record is never cut for the caller: a failed send shows as the connection's end.
        int error = 0;
        if (tls->Write(ref.Fd(), held, data, size, holdLimit, &error) < 0) {
            SetTlsError(error);
            return SOCKET_ERROR;
        }
        return length;
    }
    if (SendHeldLocked(ref.Fd(), held) == SOCKET_ERROR)
        return SOCKET_ERROR;
    if (!held.Empty()) {  // behind the held bytes, whole or not at all
        // With holdLimit 1000 and 600 bytes held, 400 more just fit and 500 are refused whole. The
        // limit is not applied to the rest of a partly sent frame further down, which has to be
        // kept because its start is already out.
        if (held.Size() + size > holdLimit) {
            SetLastErrorCode(WSAENOBUFS, ENOBUFS);
            return SOCKET_ERROR;
        }
        held.Append(data, size);
        return length;
    }
    size_t sent = 0;
    // The held queue is empty at this point, so on failure DropHeld only sets the error.
    if (!SendWhatFits(ref.Fd(), data, size, &sent)) {
        *cut = sent > 0;
        return DropHeld(held, errno);
    }
    // No byte of the frame is out, so refusing it leaves the stream intact and the caller can
    // offer it again.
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
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    if (PolledTls* tls = ref.Entry().tls.get()) {
        // Pump returns no result: a failure stays recorded in the PolledTls object and shows in
        // the next read, write or event poll.
        tls->Pump(ref.Fd(), ref.Entry().io.send.queue);
        return 0;
    }
    return SendHeldLocked(ref.Fd(), ref.Entry().io.send.queue);
}

int PolledRecv(SOCKET s, char* buffer, int length) {
    {
        // This scope ends before the plain recv, so a recv that waits does not keep the socket's
        // lock.
        SocketRef ref(s);
        if (!ref)
            return SOCKET_ERROR;
        std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
        if (ref.Entry().tls) {
            if (length < 0 || (!buffer && length > 0)) {
                SetLastErrorCode(WSAEFAULT, EFAULT);
                return SOCKET_ERROR;
            }
            DWORD done = 0;
            if (ReadTls(ref, buffer, static_cast<DWORD>(length), &done))
                return static_cast<int>(done);
            // ReadTls reports in the manner of ReadFile; callers of a recv expect WSAEWOULDBLOCK
            // instead.
            if (GetLastError() == ERROR_IO_PENDING)
                SetLastErrorCode(WSAEWOULDBLOCK, EAGAIN);
            return SOCKET_ERROR;
        }
    }
    return recv(s, buffer, length, 0);
}

int PolledEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events) {
    {
        SocketRef ref(s);
        if (!ref)
            return SOCKET_ERROR;
        SocketEntry& entry = ref.Entry();
        std::lock_guard<CheckedMutex> guard(entry.lock);
        if (PolledTls* tls = entry.tls.get()) {
            if (!events) {
                SetLastErrorCode(WSAEFAULT, EFAULT);
                return SOCKET_ERROR;
            }
            *events = WSANETWORKEVENTS{};
            // Pumped before the state is looked at, so the events include bytes that have just
            // arrived, and the handshake advances even if the owner only polls.
            tls->Pump(ref.Fd(), entry.io.send.queue);
            // Events are worked out from the present state, not from recorded changes, so a
            // condition that lasts is reported again on each call.
            const int32_t mask = entry.eventMask;
            int32_t found = 0;
            if ((mask & FD_READ) && tls->Readable())
                found |= FD_READ;
            int error = 0;
            const bool closed = tls->Closed(&error);
            // FD_WRITE needs room in two places: in the layer's own queue, below kQueueLimit, and
            // in the kernel, asked through a poll that does not wait.
            const bool room = entry.io.send.queue.Size() < PolledTls::kQueueLimit;
            if ((mask & FD_WRITE) && !closed && tls->HandshakeDone() && room) {
                pollfd fd{ref.Fd(), POLLOUT, 0};
                if (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLOUT) && !(fd.revents & POLLERR))
                    found |= FD_WRITE;
            }
            if ((mask & FD_CLOSE) && closed) {
                found |= FD_CLOSE;
                events->iErrorCode[FD_CLOSE_BIT] = error;
            }
            events->lNetworkEvents = found;
            return 0;
        }
    }
    return WSAEnumNetworkEvents(s, event, events);
}

int StartTls(SOCKET s, std::shared_ptr<TlsContext> context, const std::string& serverName) {
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    SocketEntry& entry = ref.Entry();
    std::lock_guard<CheckedMutex> guard(entry.lock);
    // All conditions are checked before the entry is touched, so a refused call leaves the socket
    // as it was.
    if (entry.type != SOCK_STREAM || entry.tls || entry.io.association.port || !context) {
        SetLastErrorCode(WSAEINVAL, EINVAL);
        return SOCKET_ERROR;
    }
    entry.tls = std::make_shared<PolledTls>(std::move(context), serverName);
    entry.tls->Pump(ref.Fd(), entry.io.send.queue);
    return 0;
}

// Alternates between pumping under the lock and waiting without it, so other calls on the socket
// can run meanwhile. The pump comes before the time check: a timeoutMs of 0 still makes one
// attempt.
int FinishTlsHandshake(SOCKET s, DWORD timeoutMs, std::string* reason) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    SocketRef ref(s);
    if (!ref)
        return SOCKET_ERROR;
    SocketEntry& entry = ref.Entry();
    for (;;) {
        short wanted = POLLIN;
        {
            std::lock_guard<CheckedMutex> guard(entry.lock);
            PolledTls* tls = entry.tls.get();
            if (!tls) {
                SetLastErrorCode(WSAEINVAL, EINVAL);
                return SOCKET_ERROR;
            }
            tls->Pump(ref.Fd(), entry.io.send.queue);
            int error = 0;
            if (tls->Closed(&error) || tls->Failed()) {
                *reason = tls->TakeEndReason();
                // Closed gives error 0 when the peer sent close_notify; that fails here too and so
                // needs a code of its own.
                SetTlsError(error != 0 ? error : WSAECONNABORTED);
                return SOCKET_ERROR;
            }
            if (tls->HandshakeDone())
                return 0;
            // Asked for only while bytes are queued: a socket with room would otherwise end each
            // poll at once and make this loop spin.
            if (!entry.io.send.queue.Empty())
                wanted |= POLLOUT;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            char text[64];
            std::snprintf(text, sizeof(text), "no TLS handshake within %u ms", timeoutMs);
            *reason = text;
            SetTlsError(WSAETIMEDOUT);
            return SOCKET_ERROR;
        }
        // Each wait is capped at 60000 ms, which keeps the value within poll's int; a 90000 ms
        // timeout takes a wait of up to 60000 and then one for the rest.
        pollfd fd{ref.Fd(), wanted, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60000)));  // a signal only ends the wait early
    }
}

void EndTls(SOCKET s) {
    SocketRef ref(s);
    if (!ref)
        return;
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    if (PolledTls* tls = ref.Entry().tls.get())
        tls->End(ref.Fd(), ref.Entry().io.send.queue);
}

// The reason is handed out once: if FinishTlsHandshake has already taken it, this returns an empty
// string.
std::string TakeTlsEndReason(SOCKET s) {
    SocketRef ref(s);
    if (!ref)
        return "";
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    PolledTls* tls = ref.Entry().tls.get();
    return tls ? tls->TakeEndReason() : "";
}

}  // namespace k7sys
