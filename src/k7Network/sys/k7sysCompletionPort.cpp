#include "k7sysCompletionPort.h"
#include "k7sysSocket.h"  // before the system headers, whose macros share its names

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "k7sysError.h"
#include "k7sysSocketTable.h"

namespace k7sys {
namespace {

using Clock = std::chrono::steady_clock;

struct Completion {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* record = nullptr;
    int error = 0;                   // 0: success
    SOCKET socket = INVALID_SOCKET;  // the socket it belongs to (checked when dequeued)
};

// --- keys in use ---------------------------------------------------------------------------------
// One slot per thread that waits on a port: the key of the completion it is handling.
constexpr int kKeySlots = 1024;
std::atomic<ULONG_PTR> g_KeyInUse[kKeySlots];
std::atomic<bool> g_SlotTaken[kKeySlots];
std::atomic<int> g_SlotsUsed{0};

class KeySlot {
public:
    KeySlot() {
        for (int i = 0; i < kKeySlots; ++i) {
            bool expected = false;
            if (g_SlotTaken[i].compare_exchange_strong(expected, true)) {
                m_pKey = &g_KeyInUse[i];
                int used = g_SlotsUsed.load();
                while (used < i + 1 && !g_SlotsUsed.compare_exchange_weak(used, i + 1)) {
                }
                m_nIndex = i;
                return;
            }
        }
    }
    ~KeySlot() {
        if (m_pKey) {
            m_pKey->store(0, std::memory_order_release);
            g_SlotTaken[m_nIndex].store(false);
        }
    }
    void Set(ULONG_PTR key) {
        if (m_pKey)
            m_pKey->store(key, std::memory_order_release);
    }

private:
    std::atomic<ULONG_PTR>* m_pKey = nullptr;
    int m_nIndex = -1;
};

KeySlot& ThisThreadKeySlot() {
    thread_local KeySlot slot;
    return slot;
}

}  // namespace

// --- the port ----------------------------------------------------------------------------------
std::atomic<uint64_t> g_nPortIds{0};

class PortCore {
public:
    PortCore(int epoll, int wake) : m_nId(++g_nPortIds), m_nEpoll(epoll), m_nWake(wake) {}
    ~PortCore() {
        ::close(m_nEpoll);
        ::close(m_nWake);
    }
    PortCore(const PortCore&) = delete;
    PortCore& operator=(const PortCore&) = delete;

    int Epoll() const { return m_nEpoll; }
    uint64_t Id() const { return m_nId; }
    // Queues a completion made outside the wait (a read done at once, a failed write, a post).
    void Post(const Completion& completion);
    // At most one completion within ms milliseconds; false when the wait ran out.
    bool Next(Completion* out, DWORD ms);

private:
    static constexpr uint64_t kWakeToken = ~uint64_t(0);
    static constexpr int kBatch = 128;

    bool PopLive(Completion* out);
    void Poll(int timeoutMs);
    void HandleEvent(const epoll_event& event);

    const uint64_t m_nId;  // never reused, unlike an address
    const int m_nEpoll;
    const int m_nWake;
    std::mutex m_Mutex;  // guards everything below
    std::condition_variable m_Idle;
    int m_nIdle = 0;           // waiters sleeping on m_Idle
    int m_nIdleForever = 0;    // of them, those without a time limit
    bool m_bPolling = false;   // a waiter is inside epoll_wait
    bool m_bWakePending = false;
    std::deque<Completion> m_Queue;
    std::vector<Completion> m_Harvest;  // completions of the current poll (poller only)
};

namespace {

thread_local PortCore* t_WaitingOn = nullptr;  // the port this thread takes completions from
thread_local uint64_t t_nInHandPort = 0;        // the port whose completion this thread handles

// Writes that a thread makes while it handles a completion (a worker answering what it just
// received) are gathered per socket and sent together when the thread posts its next read or
// comes back to the port: one send for all the answers to one receive.
constexpr size_t kCorkFlushBytes = 64 * 1024;  // a socket with this much gathered is sent at once
void FlushCorked();
struct CorkList {
    std::vector<SOCKET> sockets;
    ~CorkList() { FlushCorked(); }
};
thread_local CorkList t_Cork;

class PortHandle : public KernelObject {
public:
    explicit PortHandle(std::shared_ptr<PortCore> core) : m_Core(std::move(core)) {}
    const std::shared_ptr<PortCore>& Core() const { return m_Core; }

private:
    std::shared_ptr<PortCore> m_Core;
};

PortHandle* AsPort(HANDLE h) { return dynamic_cast<PortHandle*>(AsObject(h)); }

// Delivers a completion: into the poller's harvest when there is one, else onto the port.
void Emit(SocketIo& io, SOCKET s, DWORD bytes, OVERLAPPED* record, int error, std::vector<Completion>* harvest) {
    Completion completion{bytes, io.key, record, error, s};
    if (harvest)
        harvest->push_back(completion);
    else
        io.port->Post(completion);
}

int LastSocketError() { return WsaErrorFromErrno(errno); }

// Receives for the posted read if bytes may be waiting. True when the read is finished (the
// completion emitted, or kept until association).
bool TryRead(int fd, SOCKET s, SocketIo& io, std::vector<Completion>* harvest) {
    if (io.read != SocketIo::Read::Posted || !io.readable)
        return false;
    ssize_t n;
    do
        n = ::recv(fd, io.readBuffer, io.readLength, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        io.readable = false;
        return false;
    }
    io.readBytes = n > 0 ? static_cast<DWORD>(n) : 0;
    io.readError = n < 0 ? LastSocketError() : 0;
    if (n > 0 && static_cast<size_t>(n) < io.readLength && !io.hungUp)
        io.readable = false;  // a short read drained the socket; the next arrival is a new edge
    if (!io.port) {
        io.read = SocketIo::Read::Completed;  // delivered when the socket is associated
        return true;
    }
    io.read = SocketIo::Read::None;
    Emit(io, s, io.readBytes, io.readRecord, io.readError, harvest);
    return true;
}

// Ends the socket's writing for good. The connection is shut down as well, so that its owner
// learns of the end from the next read even if the failed completion itself is dropped.
void FailWrites(int fd, SOCKET s, SocketIo& io, int error, std::vector<Completion>* harvest) {
    ::shutdown(fd, SHUT_RDWR);
    io.writeFailed = true;
    io.pending.clear();
    io.pending.shrink_to_fit();
    io.pendingHead = 0;
    if (io.port)
        Emit(io, s, 0, io.writeRecord, error, harvest);
}

// Sends from bytes/length what the socket takes now; the count sent, or -1 (errno) on failure.
ssize_t SendNow(int fd, const char* bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

// Writes queued bytes while the socket takes them.
void Flush(int fd, SOCKET s, SocketIo& io, std::vector<Completion>* harvest) {
    if (io.writeFailed || io.pendingHead == io.pending.size() || !io.writable)
        return;
    size_t left = io.pending.size() - io.pendingHead;
    ssize_t n = SendNow(fd, io.pending.data() + io.pendingHead, left);
    if (n < 0) {
        FailWrites(fd, s, io, LastSocketError(), harvest);
        return;
    }
    io.pendingHead += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < left) {
        io.writable = false;
        return;
    }
    io.pendingHead = 0;
    io.pending.clear();
    if (io.pending.capacity() > 65536)
        io.pending.shrink_to_fit();
}

void FlushCorked() {
    std::vector<SOCKET>& sockets = t_Cork.sockets;
    for (SOCKET s : sockets) {
        SocketRef ref(s);
        if (!ref)
            continue;  // closed meanwhile: its bytes went with it
        std::lock_guard<std::mutex> guard(ref.Entry().lock);
        SocketIo& io = ref.Entry().io;
        io.corked = false;
        if (io.port)
            Flush(ref.Fd(), s, io, nullptr);
    }
    sockets.clear();
}

}  // namespace

void PortCore::Post(const Completion& completion) {
    bool wakePoller = false;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Queue.push_back(completion);
        if (t_WaitingOn == this) {
            // The posting thread is one of the port's waiters: it takes the completion itself
            // when it comes back.
        } else if (m_nIdle > 0) {
            m_Idle.notify_one();
        } else if (m_bPolling && !m_bWakePending) {
            m_bWakePending = true;
            wakePoller = true;
        }
    }
    if (wakePoller) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(m_nWake, &one, sizeof(one));
    }
}

bool PortCore::PopLive(Completion* out) {
    while (!m_Queue.empty()) {
        *out = m_Queue.front();
        m_Queue.pop_front();
        if (out->socket == INVALID_SOCKET || IsOpenSocket(out->socket))
            return true;
        // The socket was closed: its completion must not reach whatever uses the key now.
    }
    return false;
}

void PortCore::HandleEvent(const epoll_event& event) {
    if (event.data.u64 == kWakeToken) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(m_nWake, &count, sizeof(count));
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_bWakePending = false;
        return;
    }
    SOCKET s = static_cast<SOCKET>(event.data.u64);
    SocketRef ref(s);
    if (!ref)
        return;  // closed since the event was raised: dropped by its generation
    SocketEntry& entry = ref.Entry();
    std::lock_guard<std::mutex> guard(entry.lock);
    SocketIo& io = entry.io;
    if (io.port.get() != this)
        return;
    if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        io.readable = true;
    // The end (or a reset) may sit behind bytes still waiting; its edge has come and gone, so
    // the socket stays readable until a receive reports it.
    if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        io.hungUp = true;
    if (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        io.writable = true;
    TryRead(ref.Fd(), s, io, &m_Harvest);
    Flush(ref.Fd(), s, io, &m_Harvest);
}

void PortCore::Poll(int timeoutMs) {
    epoll_event events[kBatch];
    int n = ::epoll_wait(m_nEpoll, events, kBatch, timeoutMs);
    for (int i = 0; i < n; ++i)
        HandleEvent(events[i]);
}

bool PortCore::Next(Completion* out, DWORD ms) {
    const bool forever = ms == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
        if (PopLive(out)) {
            ThisThreadKeySlot().Set(out->key);
            if (!m_Queue.empty() && m_nIdle > 0)
                m_Idle.notify_one();
            return true;
        }
        auto left = forever ? std::chrono::milliseconds(-1)
                            : std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!forever && left.count() <= 0 && ms != 0) {
            if (!m_bPolling && m_nIdleForever > 0)
                m_Idle.notify_one();  // a waiter without a time limit must take the polling on
            return false;
        }
        if (!m_bPolling) {
            m_bPolling = true;
            lock.unlock();
            Poll(forever ? -1 : static_cast<int>(std::min<int64_t>(std::max<int64_t>(left.count(), 0), 1 << 30)));
            lock.lock();
            m_bPolling = false;
            for (const Completion& c : m_Harvest)
                m_Queue.push_back(c);
            m_Harvest.clear();
            if (PopLive(out)) {
                ThisThreadKeySlot().Set(out->key);
                if (!m_Queue.empty() && m_nIdle > 0)
                    m_Idle.notify_one();
                return true;
            }
            if (ms == 0 || (!forever && Clock::now() >= deadline)) {
                if (m_nIdleForever > 0)
                    m_Idle.notify_one();  // hand the polling on; timed waiters come back by themselves
                return false;
            }
            continue;
        }
        if (ms == 0)
            return false;
        ++m_nIdle;
        m_nIdleForever += forever;
        if (forever)
            m_Idle.wait(lock);
        else
            m_Idle.wait_until(lock, deadline);
        m_nIdleForever -= forever;
        --m_nIdle;
    }
}

// --- calls -------------------------------------------------------------------------------------
void DetachFromPort(SocketEntry& entry, int fd) {
    SocketIo& io = entry.io;
    if (io.port)
        ::epoll_ctl(io.port->Epoll(), EPOLL_CTL_DEL, fd, nullptr);
    io = SocketIo{};  // drops the pending read and the queued bytes
}

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key, DWORD) {
    if (fileHandle == INVALID_HANDLE_VALUE && !existingPort) {
        int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            SetLastErrorFromErrno(errno);
            ::close(epoll);
            return nullptr;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.u64 = ~uint64_t(0);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
        return static_cast<k7Handle*>(new PortHandle(std::make_shared<PortCore>(epoll, wake)));
    }
    PortHandle* port = AsPort(existingPort);
    if (!port || !IsSocketHandle(fileHandle)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SOCKET s = HandleAsSocket(fileHandle);
    SocketRef ref(s);
    if (!ref)
        return nullptr;
    SocketEntry& entry = ref.Entry();
    std::lock_guard<std::mutex> guard(entry.lock);
    SocketIo& io = entry.io;
    if (io.port) {
        SetLastError(ERROR_INVALID_PARAMETER);  // a socket belongs to one port for its life
        return nullptr;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = s;
    if (::epoll_ctl(port->Core()->Epoll(), EPOLL_CTL_ADD, ref.Fd(), &event) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    io.port = port->Core();
    io.key = key;
    // What happened before the association reaches the port now; bytes already waiting are
    // reported by the registration itself.
    if (io.read == SocketIo::Read::Completed) {
        io.read = SocketIo::Read::None;
        Emit(io, s, io.readBytes, io.readRecord, io.readError, nullptr);
    }
    if (io.writeFailed)
        Emit(io, s, 0, io.writeRecord, WSAECONNRESET, nullptr);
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
    FlushCorked();
    t_nInHandPort = 0;
    ThisThreadKeySlot().Set(0);  // the previous completion is done with
    t_WaitingOn = port->Core().get();
    Completion completion;
    if (!port->Core()->Next(&completion, ms)) {
        SetLastError(WAIT_TIMEOUT);
        return 0;
    }
    t_nInHandPort = port->Core()->Id();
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
    port->Core()->Post(Completion{bytes, key, overlapped, 0, INVALID_SOCKET});
    return 1;
}

bool IsCompletionKeyInUse(ULONG_PTR key) {
    int used = g_SlotsUsed.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
        if (g_KeyInUse[i].load(std::memory_order_acquire) == key)
            return true;
    return false;
}

namespace {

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

BOOL Pending() {
    SetLastError(ERROR_IO_PENDING);
    return 0;
}

}  // namespace

BOOL SocketReadFile(SOCKET s, void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (done)
        *done = 0;
    if (!overlapped)
        return BlockingResult(recv(s, static_cast<char*>(buffer), static_cast<int>(length), 0), done);
    FlushCorked();  // the answers to the last read go out before the next read is posted
    SocketRef ref(s);
    if (!ref)
        return 0;
    SocketEntry& entry = ref.Entry();
    std::lock_guard<std::mutex> guard(entry.lock);
    if (entry.eventMask != 0) {
        ssize_t n;
        do
            n = ::recv(ref.Fd(), buffer, length, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        return TryOnce(n, done);
    }
    SocketIo& io = entry.io;
    if (io.read != SocketIo::Read::None) {
        SetLastErrorCode(WSAEINVAL);  // one overlapped read at a time
        return 0;
    }
    io.read = SocketIo::Read::Posted;
    io.readBuffer = static_cast<char*>(buffer);
    io.readLength = length;
    io.readRecord = overlapped;
    if (!TryRead(ref.Fd(), s, io, nullptr))
        return Pending();
    if (io.readError != 0)
        return Pending();  // the failure arrives as the completion
    if (done)
        *done = io.readBytes;
    return 1;
}

BOOL SocketWriteFile(SOCKET s, const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (done)
        *done = 0;
    if (!overlapped)
        return BlockingResult(send(s, static_cast<const char*>(buffer), static_cast<int>(length), 0), done);
    SocketRef ref(s);
    if (!ref)
        return 0;
    SocketEntry& entry = ref.Entry();
    const char* bytes = static_cast<const char*>(buffer);
    std::lock_guard<std::mutex> guard(entry.lock);
    if (entry.eventMask != 0) {
        ssize_t n;
        do
            n = ::send(ref.Fd(), bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return TryOnce(n, done);
    }
    SocketIo& io = entry.io;
    io.writeRecord = overlapped;
    if (io.writeFailed) {
        SetLastErrorCode(WSAECONNRESET, ECONNRESET);
        return 0;
    }
    const bool cork = t_nInHandPort != 0 && io.port && io.port->Id() == t_nInHandPort;
    size_t sent = 0;
    if (!cork && io.pendingHead == io.pending.size()) {  // nothing queued: the bytes may go out at once
        ssize_t n = SendNow(ref.Fd(), bytes, length);
        if (n < 0) {
            int systemErrno = errno;
            FailWrites(ref.Fd(), s, io, WsaErrorFromErrno(systemErrno), nullptr);
            SetLastErrorFromErrno(systemErrno);
            return 0;
        }
        sent = static_cast<size_t>(n);
        if (sent == length) {
            if (done)
                *done = length;
            return 1;
        }
        io.writable = false;
    }
    size_t queued = io.pending.size() - io.pendingHead;
    if (queued + (length - sent) > kMaxPendingWriteBytes) {
        // The peer does not read: end the connection rather than let the queue grow.
        FailWrites(ref.Fd(), s, io, WSAENOBUFS, nullptr);
        SetLastErrorCode(WSAENOBUFS, ENOBUFS);
        return 0;
    }
    if (io.pendingHead > 0 && io.pendingHead == io.pending.size()) {
        io.pending.clear();
        io.pendingHead = 0;
    }
    io.pending.insert(io.pending.end(), bytes + sent, bytes + length);
    if (cork) {
        if (!io.corked) {
            io.corked = true;
            t_Cork.sockets.push_back(s);
        }
        if (io.pending.size() - io.pendingHead >= kCorkFlushBytes)
            Flush(ref.Fd(), s, io, nullptr);
    }
    return Pending();
}

}  // namespace k7sys
