#include "sys/net/k7sysCompletionPort.h"
#include "sys/net/k7sysSocket.h"  // before the system headers, whose macros share its names

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/net/k7sysGatherFlusher.h"
#include "sys/net/k7sysListenerStage.h"
#include "sys/net/k7sysPortCore.h"
#include "sys/net/k7sysPortCounters.h"
#include "sys/net/k7sysPortThread.h"
#include "sys/net/k7sysSocketIo.h"
#include "sys/net/k7sysSocketTable.h"
#include "sys/os/k7sysError.h"

namespace k7sys {
namespace {

std::atomic<size_t> g_nSendQueueLimit{kDefaultSendQueueLimit};
std::atomic<DWORD> g_nSendStallMs{kDefaultSendStallMs};

std::atomic<void (*)(ULONG_PTR)> g_DequeuePause{nullptr};

class PortHandle : public KernelObject {
public:
    explicit PortHandle(std::shared_ptr<PortCore> core) : m_Core(std::move(core)) {}
    const std::shared_ptr<PortCore>& Core() const { return m_Core; }

private:
    std::shared_ptr<PortCore> m_Core;
};

PortHandle* AsPort(HANDLE h) { return dynamic_cast<PortHandle*>(AsObject(h)); }

HANDLE NewPort(DWORD concurrency) {
    // One poller per worker the port is made for; a port made for any number of waiters
    // (concurrency 0) has one, which they share.
    std::vector<std::unique_ptr<Poller>> pollers(std::max<DWORD>(concurrency, 1));
    for (auto& poller : pollers)
        if (!(poller = OpenPoller()))
            return nullptr;
    return static_cast<k7Handle*>(new PortHandle(std::make_shared<PortCore>(std::move(pollers), static_cast<int>(concurrency))));
}

// A socket polled by its owner (event selection): one try, nothing left pending.
BOOL TryOnce(ssize_t n, DWORD* done) {
    if (n >= 0) {
        if (done)
            *done = static_cast<DWORD>(n);
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        SetLastError(ERROR_IO_PENDING);
    else
        SetLastErrorFromErrno(errno);
    return 0;
}

// Without an overlapped record the call is a plain blocking recv or send: its count, or failure
// with the socket's own error.
BOOL BlockingResult(int n, DWORD* done) {
    if (n < 0)
        return 0;
    if (done)
        *done = static_cast<DWORD>(n);
    return 1;
}

}  // namespace

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key, DWORD concurrency) {
    if (fileHandle == INVALID_HANDLE_VALUE && !existingPort)
        return NewPort(concurrency);
    PortHandle* port = AsPort(existingPort);
    if (!port || !IsSocketHandle(fileHandle)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SOCKET s = HandleAsSocket(fileHandle);
    SocketRef ref(s);
    if (!ref)
        return nullptr;
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    LockedSocketIo sock(ref, nullptr);
    SocketIo& io = sock.io;
    if (io.association.port || io.staging.stage) {
        SetLastError(ERROR_INVALID_PARAMETER);  // a socket belongs to one port for its life
        return nullptr;
    }
    // A connection that went through a stage on this port is in one of its sets already.
    int poller = io.association.poller;
    if (io.staging.port != port->Core()) {
        if (io.staging.port)
            io.staging.port->Unregister(io.association.poller, ref.Fd());
        poller = port->Core()->Register(ref.Fd(), s);
        if (poller < 0) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
    }
    sock.Associate(port->Core(), poller, key);
    return existingPort;
}

BOOL GetQueuedCompletionStatus(HANDLE h, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped, DWORD ms) {
    PortHandle* port = AsPort(h);
    if (overlapped)
        *overlapped = nullptr;
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SendGatheredWrites();
    LookForOverdueGathers();
    PortThread& self = ThisPortThread();
    self.handling = INVALID_SOCKET;
    self.keyInUse.Set(0);  // the previous completion is done with
    self.waitingOn = port->Core()->Id();
    Completion completion;
    if (!port->Core()->Next(&completion, ms)) {
        SetLastError(WAIT_TIMEOUT);
        return 0;
    }
    port->Core()->Counters().AddLocal(&ThreadTally::completions, 1);
    if (auto pause = g_DequeuePause.load(std::memory_order_relaxed))
        pause(completion.key);
    self.handling = completion.socket;
    if (bytes)
        *bytes = completion.bytes;
    if (key)
        *key = completion.key;
    if (overlapped)
        *overlapped = completion.record;
    // A success clears the last error, so that a caller that reads it after an empty completion
    // never sees an older failure (an abort) and drops a closed connection's news.
    SetLastErrorCode(completion.error);
    return completion.error == 0;
}

BOOL PostQueuedCompletionStatus(HANDLE h, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) {
    PortHandle* port = AsPort(h);
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    port->Core()->Post(Completion{bytes, key, overlapped, 0, INVALID_SOCKET}, -1);
    return 1;
}

BOOL SocketReadFile(SOCKET s, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (done)
        *done = 0;
    if (!overlapped)
        return BlockingResult(recv(s, static_cast<char*>(buffer), static_cast<int>(length), 0), done);
    // The answers to the last read go out before the next read is posted: s's own under the lock
    // the read takes.
    SendGatheredWritesBut(s);
    SocketRef ref(s);
    if (!ref)
        return 0;
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    if (ref.Entry().eventMask != 0) {
        ssize_t n;
        do
            n = ::recv(ref.Fd(), buffer, length, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        return TryOnce(n, done);
    }
    LockedSocketIo sock(ref, nullptr);
    SendGatheredWritesOf(sock);
    return sock.PostRead(static_cast<char*>(buffer), length, overlapped, done);
}

BOOL SocketWriteFile(SOCKET s, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (done)
        *done = 0;
    if (!overlapped)
        return BlockingResult(send(s, static_cast<const char*>(buffer), static_cast<int>(length), 0), done);
    SocketRef ref(s);
    if (!ref)
        return 0;
    const char* bytes = static_cast<const char*>(buffer);
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    if (ref.Entry().eventMask != 0) {
        ssize_t n;
        do
            n = ::send(ref.Fd(), bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return TryOnce(n, done);
    }
    return LockedSocketIo(ref, nullptr).Write(bytes, length, overlapped, done);
}

bool ExpectAssociation(SOCKET s, HANDLE h) {
    PortHandle* port = AsPort(h);
    SocketRef ref(s);
    if (!port || !ref)
        return false;
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    PortAssociation& association = ref.Entry().io.association;
    if (!association.port)
        association.expectedBy = port->Core();
    return true;
}

void SetIdleTimeout(HANDLE h, DWORD ms) {
    if (PortHandle* port = AsPort(h))
        port->Core()->SetIdleTimeout(ms);
}

bool SetListenerStage(SOCKET listening, HANDLE h, std::shared_ptr<ListenerStage> stage) {
    PortHandle* port = AsPort(h);
    SocketRef ref(listening);
    if (!ref)
        return false;
    if (stage && !port) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (stage)
        stage->BindPort(port->Core());
    std::shared_ptr<ListenerStage> before;
    {
        std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
        before = std::exchange(ref.Entry().listenerStage, std::move(stage));
    }
    if (before)
        before->Close();  // its connections were never the owner's
    return true;
}

void SetSendQueueLimits(size_t maxQueuedBytes, DWORD maxStallMs) {
    g_nSendQueueLimit.store(maxQueuedBytes, std::memory_order_relaxed);
    g_nSendStallMs.store(maxStallMs, std::memory_order_relaxed);
}

size_t SendQueueLimit() { return g_nSendQueueLimit.load(std::memory_order_relaxed); }
DWORD SendStallLimitMs() { return g_nSendStallMs.load(std::memory_order_relaxed); }

size_t QueuedSendFootprint(SOCKET s) {
    SocketRef ref(s);
    if (!ref)
        return 0;
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    return ref.Entry().io.send.queue.Footprint();
}

void SetDequeuePauseForTests(void (*pause)(ULONG_PTR key)) { g_DequeuePause.store(pause, std::memory_order_relaxed); }

PortCounters* CountersOfPort(HANDLE h) {
    PortHandle* port = AsPort(h);
    return port ? &port->Core()->Counters() : nullptr;
}

void NoteEndCause(SOCKET s, EndCause cause) {
    SocketRef ref(s);
    if (!ref)
        return;
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    ref.Entry().io.NoteEnd(cause);
}

}  // namespace k7sys
