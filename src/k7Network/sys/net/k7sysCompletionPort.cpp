#include "sys/net/k7sysCompletionPort.h"
#include "sys/net/k7sysSocket.h"  // before the system headers, whose macros share its names

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sys/os/k7sysError.h"
#include "sys/net/k7sysConnectionStage.h"
#include "sys/net/k7sysDeadlineWatch.h"
#include "sys/net/k7sysGatherFlusher.h"
#include "sys/net/k7sysListenerStage.h"
#include "sys/net/k7sysPortCounters.h"
#include "sys/net/k7sysProxyHeader.h"
#include "sys/net/k7sysSocketTable.h"
#include "sys/net/k7sysThreadSlots.h"
#include "sys/net/k7sysTlsListener.h"
#include "sys/net/k7sysTlsServerConnection.h"
#include "sys/net/k7sysWriteQueue.h"

namespace k7sys {
namespace {

using Clock = std::chrono::steady_clock;

struct Completion {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* record = nullptr;
    int error = 0;                   // 0: success
    SOCKET socket = INVALID_SOCKET;  // the socket it belongs to (checked when dequeued)
    uint64_t serial = 0;             // and that socket's connection
};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// --- limits of the write queues ------------------------------------------------------------------
std::atomic<size_t> g_nSendQueueLimit{kDefaultSendQueueLimit};
std::atomic<DWORD> g_nSendStallMs{kDefaultSendStallMs};
constexpr size_t kTlsReceiveBytes = 17 * 1024;  // ciphertext received at once: a whole record and more

std::atomic<void (*)(ULONG_PTR)> g_DequeuePause{nullptr};

// --- keys in use ---------------------------------------------------------------------------------
// One slot per thread that waits on a port: the key of the completion it is handling.
ThreadSlots<std::atomic<ULONG_PTR>, 1024> g_KeysInUse;

class KeySlot {
public:
    KeySlot() : m_pKey(g_KeysInUse.Take()) {}
    ~KeySlot() {
        if (m_pKey) {
            m_pKey->store(0, std::memory_order_release);
            g_KeysInUse.Give(m_pKey);
        }
    }
    // seq_cst: the store is ordered before the dequeuer's look at the socket's state word, as a
    // closer's store to that word is ordered before the key owner's IsCompletionKeyInUse.
    void Set(ULONG_PTR key) {
        if (m_pKey)
            m_pKey->store(key, std::memory_order_seq_cst);
    }

private:
    std::atomic<ULONG_PTR>* m_pKey;
};

KeySlot& ThisThreadKeySlot() {
    thread_local KeySlot slot;
    return slot;
}

}  // namespace

// --- the port ----------------------------------------------------------------------------------
std::atomic<uint64_t> g_nPortIds{0};

// One worker's share of a port: an epoll set of the sockets given to it, the eventfd that wakes
// a thread waiting there, and the completions made for its sockets outside a wait. Alone on its
// cache lines, so that workers never write a line another worker reads in steady state.
struct alignas(64) Poller {
    Poller(int epollFd, int wakeFd) : epoll(epollFd), wake(wakeFd) {}
    ~Poller() {
        ::close(epoll);
        ::close(wake);
    }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    const int epoll;
    const int wake;
    std::mutex mutex;  // guards the three below
    int polling = 0;  // threads inside epoll_wait on this set (or about to be)
    bool wakePending = false;  // an eventfd wake no poller has taken yet
    std::deque<Completion> queue;
    // The threads at home here that are inside the port's dequeue, and when the last one left it
    // (0: none ever did): what the rescue of k7sysCompletionPort.cpp judges a stuck worker by.
    alignas(64) std::atomic<int> inside{0};
    std::atomic<int64_t> leftNs{0};
};

// A port is one Poller per worker. A socket is given to one poller at association (round robin
// over the pollers some thread waits on), and each thread waiting on the port has one poller as
// its home (the n-th thread to wait takes the n-th), so a socket's receive, dispatch and answer
// stay on one thread with no wake of another. A thread that finds nothing waits in its home's
// epoll set and receives for the sockets that became readable itself; completions made elsewhere
// (posts, reads done at once, failed writes, what a poll found beyond the first) wait in the
// socket's poller queue, or in the port's shared queue, which every thread looks at first.
//
// Any thread still takes any completion: a worker held in a handler must not hold up the other
// sockets of its set. While some worker is out of the port, the rescuer thread ("k7Rescue")
// looks every kRescueTickNs; a poller none of whose threads has been in the port for
// kRescueAfterNs has its queue and its ready sockets moved to the shared queue, and an idle
// worker is woken for them. A socket has one read in flight, so its completions stay in order
// wherever they are taken. With one poller there is nothing to rescue and no rescuer.
class PortCore {
public:
    PortCore(std::vector<std::unique_ptr<Poller>> pollers, int workers);
    ~PortCore();
    PortCore(const PortCore&) = delete;
    PortCore& operator=(const PortCore&) = delete;

    uint64_t Id() const { return m_nId; }
    PortCounters& Counters() { return m_Counters; }
    int EpollOf(int poller) const { return m_Pollers[poller]->epoll; }
    // The poller a socket being associated is given to.
    int PickPoller();
    // Queues a completion made outside a wait (a read done at once, a failed write) for a socket
    // of poller p, or a post (p < 0).
    void Post(const Completion& completion, int p);
    // At most one completion within ms milliseconds; false when the wait ran out. The completion's
    // key is marked in use for the calling thread before its socket is found still live.
    bool Next(Completion* out, DWORD ms);
    // Puts a socket whose bytes wait for its peer on the list of the slow-peer cut-off. Called
    // with the socket's lock held.
    void Watch(SOCKET s, uint64_t serial);
    // Puts a connection in its stage on the list of stage deadlines. Called with the socket's
    // lock held.
    void WatchStage(SOCKET s, uint64_t serial);

private:
    static constexpr uint64_t kWakeToken = ~uint64_t(0);
    static constexpr int kBatch = 128;
    static constexpr int64_t kRescueTickNs = 2 * 1000 * 1000;
    static constexpr int64_t kRescueAfterNs = 2 * 1000 * 1000;
    static constexpr int64_t kRescuerIdleNs = 20 * 1000 * 1000;  // then the rescuer sleeps until a worker leaves

    int HomeOfThisThread();
    // The pollers some thread has taken as its home (the first ones).
    int PollersInUse() const { return std::min<int>(m_nHomes.load(std::memory_order_relaxed), static_cast<int>(m_Pollers.size())); }
    bool Take(Poller& home, Completion* out, DWORD ms);
    bool PopLive(std::deque<Completion>& queue, Completion* out);
    bool PopPost(Completion* out);
    void PostShared(const Completion* completions, size_t count);
    // Whether a thread in p's epoll wait is to be woken for what waits in a queue (then a wake
    // counts as on its way): false when none waits there or a wake is on its way already. Under
    // p's lock.
    static bool ClaimPollerWake(Poller& p);
    static void WakePoller(Poller& p);
    // Wakes one thread waiting in some poller's epoll set, if any waits.
    void WakeAnyPoller();
    // One epoll wait on p's set; the completions it made are appended to harvest. True when it
    // took the eventfd's wake.
    bool Poll(Poller& p, int timeoutMs, std::vector<Completion>& harvest);
    void HandleEvent(const epoll_event& event, std::vector<Completion>& harvest);
    // Fails the writes of every watched socket whose peer took nothing for the stall limit. One
    // thread at a time; the others skip it.
    void SweepStalled(std::vector<Completion>& harvest);
    // Ends every stage past its deadline. One thread at a time.
    void SweepStages();

    void NoteLeft(Poller& home);
    void RunRescuer();
    // Whether some worker is out of the port, or left it since the last look (seen).
    bool AnyWorkerActive(std::vector<int64_t>& seen);
    void Rescue(Poller& p);

    const uint64_t m_nId;  // never reused, unlike an address
    const std::vector<std::unique_ptr<Poller>> m_Pollers;
    std::atomic<int> m_nHomes{0};  // threads that took a home so far
    std::atomic<unsigned> m_nNextPick{0};

    std::mutex m_PostMutex;  // guards m_Posts
    std::deque<Completion> m_Posts;
    std::atomic<size_t> m_nPosts{0};  // m_Posts' size, read without the lock

    DeadlineWatch m_Stalled;  // sockets whose bytes wait for a slow peer
    DeadlineWatch m_Stages;   // connections in their stage

    std::mutex m_RescuerMutex;  // guards m_bStopRescuer; the rescuer's sleep
    std::condition_variable m_RescuerWake;
    bool m_bStopRescuer = false;
    std::atomic<bool> m_bRescuerAwake{true};
    std::thread m_Rescuer;

    PortCounters m_Counters;
};

namespace {

// The port this thread takes completions from, by its id: the address of a closed port may be
// another port's later.
thread_local uint64_t t_WaitingOn = 0;
// The poller this thread waits in, on the port with that id.
struct Home {
    uint64_t port = 0;
    int index = 0;
};
thread_local Home t_Home;
thread_local SOCKET t_InHandSocket = INVALID_SOCKET;  // the socket whose completion it handles

// Writes that a thread makes to the socket whose completion it handles (a worker answering what
// it just received) are gathered and sent together when the thread posts its next read or comes
// back to the port: one send for all the answers to one receive. Its writes to other sockets, and
// other threads' writes, go out at once (with whatever was gathered before them), so no write
// waits for a thread's unrelated work.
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
    Completion completion{bytes, io.key, record, error, s, io.serial};
    if (harvest)
        harvest->push_back(completion);
    else
        io.port->Post(completion, io.poller);
}

int LastSocketError() { return WsaErrorFromErrno(errno); }

// The first reason the connection is ending, as the layer sees it; once its owner has shut it
// down, the owner ended it.
void NoteEnd(SocketIo& io, EndCause cause) {
    if (io.endCause == EndCause::None && !io.receiveEnded)
        io.endCause = cause;
}

// Why a receive failed: the system's own time limit on unacknowledged bytes (set to the stall
// limit at association) is the slow-peer cut-off too; anything else is the peer's reset.
EndCause CauseOfReceiveError(int error) {
    return error == ETIMEDOUT ? EndCause::SlowPeer : EndCause::Peer;
}

// The slow-peer cut-off covers the bytes the system holds for the peer as well as the port's
// queue: the system ends the connection (ETIMEDOUT) once what it sent stays unacknowledged, or
// its window stays shut, for the stall limit. One call per connection, none on the message path;
// the limit in force at association applies for the connection's life.
void LimitUnacknowledgedTime(int fd) {
    const unsigned int stallMs = g_nSendStallMs.load(std::memory_order_relaxed);
    if (stallMs != 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &stallMs, sizeof(stallMs));  // fails harmlessly on non-TCP sockets
}

// The port's figure of queued bytes follows the socket's queue after each attempt to send it.
void SettleQueued(SocketIo& io) {
    const size_t queued = io.pending.Size();
    if (queued == io.queuedCounted || !io.port)
        return;
    io.port->Counters().AddQueued(static_cast<int64_t>(queued) - static_cast<int64_t>(io.queuedCounted));
    io.queuedCounted = queued;
}

// Finishes the posted read: its completion is emitted, or kept until association.
void CompleteRead(SocketIo& io, SOCKET s, DWORD bytes, int error, std::vector<Completion>* harvest) {
    io.readBytes = bytes;
    io.readError = error;
    if (!io.port) {
        io.read = SocketIo::Read::Completed;  // delivered when the socket is associated
        return;
    }
    io.read = SocketIo::Read::None;
    Emit(io, s, bytes, io.readRecord, error, harvest);
}

// Receives for the posted read if bytes may be waiting. True when the read is finished (the
// completion emitted, or kept until association).
bool TryRead(int fd, SOCKET s, SocketIo& io, std::vector<Completion>* harvest) {
    if (io.read != SocketIo::Read::Posted || !(io.readable || io.receiveEnded))
        return false;
    ssize_t n = 0;  // receiving ended in the layer: the read completes empty
    if (!io.receiveEnded) {
        do
            n = ::recv(fd, io.readBuffer, io.readLength, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        io.readable = false;
        return false;
    }
    if (n <= 0)
        NoteEnd(io, n < 0 ? CauseOfReceiveError(errno) : EndCause::Peer);  // the peer's close or reset
    if (n > 0 && static_cast<size_t>(n) < io.readLength && !io.hungUp)
        io.readable = false;  // a short read drained the socket; the next arrival is a new edge
    CompleteRead(io, s, n > 0 ? static_cast<DWORD>(n) : 0, n < 0 ? LastSocketError() : 0, harvest);
    return true;
}

void Flush(int fd, SOCKET s, SocketIo& io, std::vector<Completion>* harvest);

// The posted read of a TLS connection. Plain bytes decrypted already complete it first; else
// ciphertext is received and fed to the connection until plain bytes come out, the connection
// ends, or the socket is drained. What the connection answers on the way (the handshake's
// records, alerts) is queued and sent. An end completes the read: empty for close_notify (an
// orderly close), failed for every other end, a truncation included, once the bytes decrypted
// before it have been read.
bool TryReadTls(int fd, SOCKET s, SocketIo& io, std::vector<Completion>* harvest) {
    if (io.read != SocketIo::Read::Posted)
        return false;
    TlsServerConnection& tls = *io.serverTls;
    char ciphertext[kTlsReceiveBytes];  // (on the stack: the layer's thread-locals stay small)
    for (;;) {
        if (io.receiveEnded) {  // the owner shut receiving down: the read completes empty
            CompleteRead(io, s, 0, 0, harvest);
            return true;
        }
        const size_t plain = tls.ReadPlain(io.readBuffer, io.readLength, io.pending);
        if (plain > 0) {
            CompleteRead(io, s, static_cast<DWORD>(plain), 0, harvest);
            return true;
        }
        if (tls.Failure() != EndCause::None) {
            NoteEnd(io, tls.Failure());
            CompleteRead(io, s, 0, WSAECONNRESET, harvest);
            return true;
        }
        if (io.readLength == 0 || tls.PeerClosed()) {
            NoteEnd(io, EndCause::Peer);
            CompleteRead(io, s, 0, 0, harvest);
            return true;
        }
        if (!io.readable)
            return false;
        ssize_t n;
        do
            n = ::recv(fd, ciphertext, sizeof(ciphertext), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            io.readable = false;
            return false;
        }
        if (n < 0) {
            NoteEnd(io, CauseOfReceiveError(errno));  // a reset
            CompleteRead(io, s, 0, LastSocketError(), harvest);
            return true;
        }
        if (n == 0) {
            tls.PeerFin();
            continue;
        }
        if (static_cast<size_t>(n) < sizeof(ciphertext) && !io.hungUp)
            io.readable = false;
        tls.Receive(ciphertext, static_cast<size_t>(n), io.pending);
        Flush(fd, s, io, harvest);
    }
}

// The posted read, through the connection's TLS when it has one.
bool ReadIfReady(int fd, SOCKET s, SocketIo& io, std::vector<Completion>* harvest) {
    return io.serverTls ? TryReadTls(fd, s, io, harvest) : TryRead(fd, s, io, harvest);
}

// Ends the socket's writing for good. The connection is shut down as well, so that its owner
// learns of the end from the next read even if the failed completion itself is dropped.
void FailWrites(int fd, SOCKET s, SocketIo& io, int error, std::vector<Completion>* harvest) {
    ::shutdown(fd, SHUT_RDWR);
    NoteEnd(io, error == WSAETIMEDOUT ? EndCause::SlowPeer : EndCause::Peer);
    io.writeFailed = true;
    io.pending.Clear();
    SettleQueued(io);
    if (io.port)
        Emit(io, s, 0, io.writeRecord, error, harvest);
}


// Unsent and unacknowledged bytes the system holds for the peer; -1 when it cannot tell.
int HeldBySystem(int fd) {
    int held = 0;
    return ::ioctl(fd, SIOCOUTQ, &held) == 0 ? held : -1;
}

// Bytes now wait for the peer: the slow-peer cut-off starts to watch the socket.
void WaitForPeer(SOCKET s, SocketIo& io) {
    if (io.watched || !io.port)
        return;
    io.watched = true;
    io.progressMs = NowMs();
    io.port->Watch(s, io.serial);
}

// Writes queued bytes while the socket takes them; sends the deferred FIN once they are out.
void SendQueue(int fd, SOCKET s, SocketIo& io, std::vector<Completion>* harvest) {
    if (io.writeFailed || io.pending.Empty() || !io.writable)
        return;
    ssize_t n = io.pending.SendTo(fd);
    if (n < 0) {
        FailWrites(fd, s, io, LastSocketError(), harvest);
        return;
    }
    if (n > 0 && io.watched)
        io.progressMs = NowMs();
    if (!io.pending.Empty()) {
        io.writable = false;
        WaitForPeer(s, io);
        return;
    }
    if (io.finAfterQueue)
        ::shutdown(fd, SHUT_WR);
}

void Flush(int fd, SOCKET s, SocketIo& io, std::vector<Completion>* harvest) {
    if (io.serverTls)
        io.serverTls->SealHeld(io.pending);
    SendQueue(fd, s, io, harvest);
    SettleQueued(io);
}

// The slow-peer cut-off's look at a socket whose bytes wait in its queue. The peer is taking
// bytes while what the system holds for it changes from one look to the next. When the system
// holds nothing, the peer has taken every byte it was given: the bytes wait on the server (the
// socket's writable event not handled yet, because the server itself stalled or the event waits
// behind others), so they are sent now and the peer's time starts again. Only a peer that leaves
// what the system holds untaken for the stall limit is cut off.
void LookForProgress(int fd, SOCKET s, SocketIo& io, int64_t now, std::vector<Completion>& harvest) {
    const int held = HeldBySystem(fd);
    if (held == 0) {
        io.progressMs = now;
        io.writable = true;
        Flush(fd, s, io, &harvest);
        io.heldBySystem = HeldBySystem(fd);
    } else if (held > 0 && held != io.heldBySystem) {
        io.progressMs = now;
        io.heldBySystem = held;
    }
}

// Sends what s holds; ends the calling thread's gathering of it when uncork.
void FlushSocket(SOCKET s, bool uncork) {
    SocketRef ref(s);
    if (!ref)
        return;  // closed meanwhile: its bytes went to the graceful close
    std::lock_guard<std::mutex> guard(ref.Entry().lock);
    SocketIo& io = ref.Entry().io;
    if (uncork && io.corkedBy == &t_Cork)
        io.corkedBy = nullptr;
    if (io.port)
        Flush(ref.Fd(), s, io, nullptr);
}

void FlushCorked() {
    std::vector<SOCKET>& sockets = t_Cork.sockets;
    if (sockets.empty())
        return;
    ClearGathering();
    for (SOCKET s : sockets)
        FlushSocket(s, true);
    sockets.clear();
}

// --- the stage of a connection before its owner gets it (k7sysListenerStage.h) -------------------
// A stage that ends is settled by the thread that saw it end, once it has let go of every lock:
// a ready connection waits on its listener for the owner's accept, a failed one is closed.
struct StageEnd {
    SOCKET socket;
    bool ready;
    std::shared_ptr<ListenerStage> listener;
};
thread_local std::vector<StageEnd> t_StageEnds;

void SettleStages() {
    if (t_StageEnds.empty())
        return;
    std::vector<StageEnd> ends;
    ends.swap(t_StageEnds);
    for (const StageEnd& end : ends)
        if (!end.listener->Finish(end.socket, end.ready))
            CloseSocketHandle(end.socket);  // counted by the close, with the cause the stage noted
}

// The TLS of a connection on a TLS listener begins once no PROXY header is due.
void StartStageTls(SocketIo& io) {
    const std::shared_ptr<TlsListener>& tls = io.stage->Listener()->Tls();
    if (tls && !io.serverTls && !io.stage->ExpectsHeader() && io.stage->Failure() == EndCause::None)
        io.serverTls = std::make_unique<TlsServerConnection>(tls, NowMs());
}

// One deadline at a time: the header's, then the handshake's.
int64_t StageDeadlineMs(const SocketIo& io) {
    if (io.stage->ExpectsHeader())
        return io.stage->HeaderDeadlineMs();
    return io.serverTls ? io.serverTls->DeadlineMs() : INT64_MAX;
}

void ExpireStage(SocketIo& io) {
    if (io.stage->ExpectsHeader())
        io.stage->Expire();
    else if (io.serverTls)
        io.serverTls->Expire();
}

// Peeks at the first bytes until they hold a whole PROXY header, then takes exactly the header
// off the socket: what follows it stays there for the handshake or the owner.
void TakeHeader(int fd, SocketIo& io) {
    uint8_t bytes[kMaxProxyHeader];
    ssize_t n;
    do
        n = ::recv(fd, bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        io.readable = false;
        return;
    }
    // A reset, or the end, before the header is whole cuts it: the stage fails.
    const bool ended = n <= 0 || io.hungUp;
    const size_t length = io.stage->ReadHeader(bytes, n > 0 ? static_cast<size_t>(n) : 0, ended);
    if (length == 0) {
        io.readable = false;  // more comes with a new edge
        return;
    }
    ssize_t taken;
    do
        taken = ::recv(fd, bytes, length, MSG_DONTWAIT);
    while (taken < 0 && errno == EINTR);
    if (taken != static_cast<ssize_t>(length))
        io.stage->Fail(EndCause::ProxyHeaderMalformed);  // (the bytes were there a moment ago)
    io.readable = true;  // the client's own bytes may follow
}

// Feeds the handshake what has arrived until it ends, fails or the socket is drained. Records
// after the handshake's last one stay in the stream, decrypted for the owner's first read.
void HandshakeInStage(int fd, SOCKET s, SocketIo& io) {
    TlsServerConnection& tls = *io.serverTls;
    char ciphertext[kTlsReceiveBytes];
    while (!tls.Established() && tls.Failure() == EndCause::None && io.readable) {
        ssize_t n;
        do
            n = ::recv(fd, ciphertext, sizeof(ciphertext), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            io.readable = false;
            return;
        }
        if (n <= 0) {
            tls.PeerFin();  // the end or a reset in the handshake fails it
            return;
        }
        if (static_cast<size_t>(n) < sizeof(ciphertext) && !io.hungUp)
            io.readable = false;
        tls.Receive(ciphertext, static_cast<size_t>(n), io.pending);
        Flush(fd, s, io, nullptr);
    }
}

void AdvanceStage(int fd, SOCKET s, SocketIo& io) {
    if (io.stage->ExpectsHeader() && io.readable)
        TakeHeader(fd, io);
    StartStageTls(io);
    if (io.serverTls && !io.serverTls->Established())
        HandshakeInStage(fd, s, io);
}

// Why the stage failed, if it did: its header, its handshake, or a send of the handshake.
EndCause StageFailure(const SocketIo& io) {
    if (io.stage->Failure() != EndCause::None)
        return io.stage->Failure();
    if (io.serverTls && io.serverTls->Failure() != EndCause::None)
        return io.serverTls->Failure();
    return io.writeFailed ? EndCause::Peer : EndCause::None;
}

// Ends the stage when it is over: every step done, or one failed (the cause is noted for the
// close to count).
void EndStageIfOver(SOCKET s, SocketIo& io) {
    ConnectionStage& stage = *io.stage;
    if (stage.Ended())
        return;
    const EndCause cause = StageFailure(io);
    const bool pending = stage.ExpectsHeader() || (io.serverTls && !io.serverTls->Established());
    if (cause == EndCause::None && pending)
        return;
    if (cause == EndCause::None) {
        stage.MarkDone();
    } else {
        stage.Fail(cause);
        NoteEnd(io, cause);
    }
    if (stage.End())
        t_StageEnds.push_back(StageEnd{s, cause == EndCause::None, stage.Listener()});
}

}  // namespace

void FlushGathered(SOCKET s) { FlushSocket(s, false); }

PortCore::PortCore(std::vector<std::unique_ptr<Poller>> pollers, int workers)
    : m_nId(++g_nPortIds), m_Pollers(std::move(pollers)), m_Counters(m_nId, workers) {
    for (const auto& p : m_Pollers) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.u64 = kWakeToken;
        ::epoll_ctl(p->epoll, EPOLL_CTL_ADD, p->wake, &event);
    }
    if (m_Pollers.size() > 1)
        m_Rescuer = std::thread([this] { RunRescuer(); });
}

PortCore::~PortCore() {
    if (!m_Rescuer.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(m_RescuerMutex);
        m_bStopRescuer = true;
    }
    m_RescuerWake.notify_one();
    m_Rescuer.join();
}

int PortCore::HomeOfThisThread() {
    if (t_Home.port != m_nId)
        t_Home = {m_nId, m_nHomes.fetch_add(1, std::memory_order_relaxed) % static_cast<int>(m_Pollers.size())};
    return t_Home.index;
}

// Only pollers some thread waits on are given sockets: a port with more pollers than waiting
// threads (a test's single thread) keeps every socket where a thread looks.
int PortCore::PickPoller() {
    const int homes = PollersInUse();
    if (homes <= 1)
        return 0;
    return static_cast<int>(m_nNextPick.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(homes));
}

// A completion of a socket stays with its poller when a thread of that poller will see it: the
// posting thread itself (it takes it when it comes back) or one waiting there (woken). Else no
// thread of that poller is in the port, and the completion goes to the shared queue.
void PortCore::Post(const Completion& completion, int p) {
    const bool postedHere = t_WaitingOn == m_nId;
    if (p >= 0) {
        Poller& poller = *m_Pollers[p];
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(poller.mutex);
            const bool ownThread = postedHere && t_Home.port == m_nId && t_Home.index == p;
            if (ownThread || poller.polling > 0) {
                poller.queue.push_back(completion);
                wake = !ownThread && ClaimPollerWake(poller);
                p = -1;
            }
        }
        if (wake)
            WakePoller(poller);
        if (p < 0)
            return;
    }
    PostShared(&completion, 1);
}

// A posting thread that is one of the port's waiters takes the completion itself when it comes
// back; otherwise one waiting thread is woken. The count is raised before any poller's lock is
// taken, and a waiter counts itself as polling before it reads the count: one of them sees the other.
void PortCore::PostShared(const Completion* completions, size_t count) {
    {
        std::lock_guard<std::mutex> guard(m_PostMutex);
        m_Posts.insert(m_Posts.end(), completions, completions + count);
        m_nPosts.store(m_Posts.size(), std::memory_order_seq_cst);
    }
    if (t_WaitingOn != m_nId)
        WakeAnyPoller();
}

bool PortCore::ClaimPollerWake(Poller& p) {
    if (p.polling == 0 || p.wakePending)
        return false;
    p.wakePending = true;
    return true;
}

// The eventfd is registered edge-triggered: every write is a new edge that ends one epoll wait,
// so its count is never read back (2^64 writes would be needed to fill it).
void PortCore::WakePoller(Poller& p) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(p.wake, &one, sizeof(one));
}

// A poller with a wake on its way already is passed over: its thread, and each thread that takes
// a post after it, wakes another while posts remain.
void PortCore::WakeAnyPoller() {
    const size_t n = m_Pollers.size();
    const size_t first = n > 1 ? m_nNextPick.load(std::memory_order_relaxed) % n : 0;
    for (size_t i = 0; i < n; ++i) {
        Poller& p = *m_Pollers[(first + i) % n];
        bool wake;
        {
            std::lock_guard<std::mutex> guard(p.mutex);
            wake = ClaimPollerWake(p);
        }
        if (wake) {
            WakePoller(p);
            return;
        }
    }
}

// The key is marked in use before the socket is looked at: either the closer's owner then sees
// the key in use and does not lend the object behind it, or this thread sees the socket closed.
bool PortCore::PopLive(std::deque<Completion>& queue, Completion* out) {
    while (!queue.empty()) {
        *out = queue.front();
        queue.pop_front();
        ThisThreadKeySlot().Set(out->key);
        if (out->socket == INVALID_SOCKET || IsLiveConnection(out->socket, out->serial))
            return true;
        // The connection was closed: its completion must not reach whatever uses the key now.
    }
    ThisThreadKeySlot().Set(0);
    return false;
}

bool PortCore::PopPost(Completion* out) {
    std::lock_guard<std::mutex> guard(m_PostMutex);
    const bool popped = PopLive(m_Posts, out);
    m_nPosts.store(m_Posts.size(), std::memory_order_relaxed);
    return popped;
}

// The first socket watched wakes a thread waiting in epoll without a time limit, so that the
// sweep runs while bytes wait (and an idle port has no timer at all).
void PortCore::Watch(SOCKET s, uint64_t serial) {
    if (m_Stalled.Add(s, serial))
        WakeAnyPoller();
}

void PortCore::SweepStalled(std::vector<Completion>& harvest) {
    const int64_t now = NowMs();
    const DWORD stallMs = g_nSendStallMs.load(std::memory_order_relaxed);
    m_Stalled.Sweep(now, [&](SOCKET s, uint64_t serial) {
        SocketRef ref(s);
        if (!ref)
            return false;
        std::lock_guard<std::mutex> guard(ref.Entry().lock);
        SocketIo& io = ref.Entry().io;
        if (io.port.get() != this || io.serial != serial || !io.watched)
            return false;
        if (!io.pending.Empty())
            LookForProgress(ref.Fd(), s, io, now, harvest);
        if (io.pending.Empty() || io.writeFailed) {
            io.watched = false;
            return false;
        }
        if (stallMs != 0 && now - io.progressMs >= static_cast<int64_t>(stallMs)) {
            io.watched = false;  // the peer took nothing for too long: the connection ends
            FailWrites(ref.Fd(), s, io, WSAETIMEDOUT, &harvest);
            return false;
        }
        return true;
    });
}

// As Watch: the first stage watched wakes a thread waiting without a time limit.
void PortCore::WatchStage(SOCKET s, uint64_t serial) {
    if (m_Stages.Add(s, serial))
        WakeAnyPoller();
}

void PortCore::SweepStages() {
    const int64_t now = NowMs();
    m_Stages.Sweep(now, [&](SOCKET s, uint64_t serial) {
        SocketRef ref(s);
        if (!ref)
            return false;
        std::lock_guard<std::mutex> guard(ref.Entry().lock);
        SocketIo& io = ref.Entry().io;
        if (io.stagedOn.get() != this || io.serial != serial || !io.stage || io.stage->Ended())
            return false;
        if (now < StageDeadlineMs(io))
            return true;
        ExpireStage(io);
        EndStageIfOver(s, io);
        return false;
    });
}

void PortCore::HandleEvent(const epoll_event& event, std::vector<Completion>& harvest) {
    SOCKET s = static_cast<SOCKET>(event.data.u64);
    SocketRef ref(s);
    if (!ref)
        return;  // closed since the event was raised: dropped by its generation
    SocketEntry& entry = ref.Entry();
    std::lock_guard<std::mutex> guard(entry.lock);
    SocketIo& io = entry.io;
    if (io.port.get() != this && io.stagedOn.get() != this)
        return;
    if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        io.readable = true;
    // The end (or a reset) may sit behind bytes still waiting; its edge has come and gone, so
    // the socket stays readable until a receive reports it.
    if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        io.hungUp = true;
    if (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        io.writable = true;
    if (io.stage && !io.stage->Ended()) {
        AdvanceStage(ref.Fd(), s, io);
        Flush(ref.Fd(), s, io, &harvest);
        EndStageIfOver(s, io);  // a failed send of the handshake ends it too
        return;
    }
    ReadIfReady(ref.Fd(), s, io, &harvest);
    Flush(ref.Fd(), s, io, &harvest);
}

bool PortCore::Poll(Poller& p, int timeoutMs, std::vector<Completion>& harvest) {
    const bool stalls = m_Stalled.Any();
    const bool stages = m_Stages.Any();
    if ((stalls || stages) && (timeoutMs < 0 || timeoutMs > DeadlineWatch::kSweepIntervalMs))
        timeoutMs = DeadlineWatch::kSweepIntervalMs;
    epoll_event events[kBatch];
    int n;
    {
        IdleSpan idle(m_Counters);
        n = ::epoll_wait(p.epoll, events, kBatch, timeoutMs);
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeToken)
            woken = true;
        else
            HandleEvent(events[i], harvest);
    }
    if (stalls)
        SweepStalled(harvest);
    if (stages)
        SweepStages();
    SettleStages();
    return woken;
}

bool PortCore::Next(Completion* out, DWORD ms) {
    Poller& home = *m_Pollers[HomeOfThisThread()];
    if (!m_Rescuer.joinable())
        return Take(home, out, ms);  // one poller: every thread waits in it, nothing to rescue
    home.inside.fetch_add(1, std::memory_order_relaxed);
    const bool taken = Take(home, out, ms);
    NoteLeft(home);
    return taken;
}

// Posts first, then the home's queue, then a wait in the home's epoll set. Every wake is made
// after a lock is left: a waiter woken while the lock is still held would only block on it again.
bool PortCore::Take(Poller& home, Completion* out, DWORD ms) {
    const bool forever = ms == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    thread_local std::vector<Completion> harvest;
    bool polled = false;
    for (;;) {
        if (m_nPosts.load(std::memory_order_relaxed) > 0 && PopPost(out)) {
            if (m_nPosts.load(std::memory_order_relaxed) > 0)
                WakeAnyPoller();
            return true;
        }
        std::unique_lock<std::mutex> lock(home.mutex);
        if (PopLive(home.queue, out)) {
            // Another thread at home here (more threads than pollers) takes what is left.
            const bool wake = !home.queue.empty() && ClaimPollerWake(home);
            lock.unlock();
            if (wake)
                WakePoller(home);
            return true;
        }
        int timeoutMs = -1;
        if (!forever) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 && polled)
                return false;
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
        }
        ++home.polling;
        lock.unlock();
        const bool postWaits = m_nPosts.load(std::memory_order_seq_cst) > 0;
        const bool woken = !postWaits && Poll(home, timeoutMs, harvest);
        polled = polled || !postWaits;
        lock.lock();
        --home.polling;
        if (woken)
            home.wakePending = false;
        home.queue.insert(home.queue.end(), harvest.begin(), harvest.end());
        harvest.clear();
    }
}

// --- the rescue of a worker held in a handler ----------------------------------------------------
// A thread leaving the port wakes the rescuer when it sleeps (one load while it is awake).
void PortCore::NoteLeft(Poller& home) {
    home.leftNs.store(MonotonicNs(), std::memory_order_relaxed);  // ordered by the decrement after it
    home.inside.fetch_sub(1, std::memory_order_seq_cst);
    if (m_bRescuerAwake.load(std::memory_order_seq_cst))
        return;
    if (!m_bRescuerAwake.exchange(true, std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> guard(m_RescuerMutex);
        m_RescuerWake.notify_one();
    }
}

bool PortCore::AnyWorkerActive(std::vector<int64_t>& seen) {
    const int homes = PollersInUse();
    const int64_t now = MonotonicNs();
    bool active = false;
    for (int i = 0; i < homes; ++i) {
        Poller& p = *m_Pollers[i];
        const bool out = p.inside.load(std::memory_order_seq_cst) == 0;  // then the time of that leave is seen
        const int64_t left = p.leftNs.load(std::memory_order_relaxed);
        // With one home there is no other thread to take the work over.
        if (homes > 1 && out && left != 0 && now - left >= kRescueAfterNs)
            Rescue(p);
        active = active || out || left != seen[i];
        seen[i] = left;
    }
    // Posts left by a thread that is still busy (it takes its own posts when it comes back).
    if (active && m_nPosts.load(std::memory_order_relaxed) > 0)
        WakeAnyPoller();
    return active;
}

void PortCore::RunRescuer() {
    pthread_setname_np(pthread_self(), "k7Rescue");
    std::vector<int64_t> seen(m_Pollers.size(), 0);
    int64_t activeNs = MonotonicNs();
    std::unique_lock<std::mutex> lock(m_RescuerMutex);
    while (!m_bStopRescuer) {
        m_RescuerWake.wait_for(lock, std::chrono::nanoseconds(kRescueTickNs), [this] { return m_bStopRescuer; });
        if (m_bStopRescuer)
            break;
        lock.unlock();
        if (AnyWorkerActive(seen))
            activeNs = MonotonicNs();
        lock.lock();
        if (MonotonicNs() - activeNs < kRescuerIdleNs)
            continue;
        // Asleep from here: a worker that leaves after this store sees it and wakes the rescuer;
        // one that left before it is seen by the look that follows.
        m_bRescuerAwake.store(false, std::memory_order_seq_cst);
        lock.unlock();
        const bool active = AnyWorkerActive(seen);
        lock.lock();
        if (active)
            m_bRescuerAwake.store(true, std::memory_order_seq_cst);
        m_RescuerWake.wait(lock, [this] { return m_bStopRescuer || m_bRescuerAwake.load(std::memory_order_seq_cst); });
        activeNs = MonotonicNs();
    }
}

// Moves what waits for a held worker (its queue, and the sockets of its set that became ready,
// received for here) to the shared queue, where any worker takes it. The set's own wake is given
// back to it: a thread of that poller may be about to wait there.
void PortCore::Rescue(Poller& p) {
    std::vector<Completion> rescued;
    {
        std::lock_guard<std::mutex> guard(p.mutex);
        rescued.assign(p.queue.begin(), p.queue.end());
        p.queue.clear();
    }
    epoll_event events[kBatch];
    const int n = ::epoll_wait(p.epoll, events, kBatch, 0);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeToken)
            WakePoller(p);
        else
            HandleEvent(events[i], rescued);
    }
    SettleStages();
    if (!rescued.empty()) {
        m_Counters.Count(m_Counters.rescued, static_cast<int64_t>(rescued.size()));
        PostShared(rescued.data(), rescued.size());
    }
}

// --- calls -------------------------------------------------------------------------------------
namespace {

// An epoll set and its eventfd; null with the last error set when either cannot be made.
std::unique_ptr<Poller> OpenPoller() {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        SetLastErrorFromErrno(errno);
        ::close(epoll);
        return nullptr;
    }
    return std::make_unique<Poller>(epoll, wake);
}

}  // namespace

WriteQueue DetachFromPort(SocketEntry& entry, int fd) {
    SocketIo& io = entry.io;
    if (io.serverTls && !io.writeFailed)
        io.serverTls->CloseNotify(io.pending);  // the owner's close: close_notify after what is queued
    if (io.port) {
        ::epoll_ctl(io.port->EpollOf(io.poller), EPOLL_CTL_DEL, fd, nullptr);
        io.port->Counters().SessionEnded(io.endCause);
    } else {
        if (io.stagedOn)
            ::epoll_ctl(io.stagedOn->EpollOf(io.poller), EPOLL_CTL_DEL, fd, nullptr);
        if (io.stage) {  // ended in its stage: the owner never saw it, so the port counts it whole
            PortCounters& counters = io.stagedOn->Counters();
            counters.Count(counters.accepted);
            counters.Count(counters.ended[static_cast<int>(io.endCause)]);
        } else if (io.expectedBy) {
            io.expectedBy->Counters().Count(io.expectedBy->Counters().ended[static_cast<int>(io.endCause)]);
        }
    }
    WriteQueue unsent = std::move(io.pending);
    SettleQueued(io);  // what is left goes to the graceful close, off the port's figures
    io = SocketIo{};  // drops the pending read
    return unsent;
}

bool DeferFinBehindQueue(SocketEntry& entry) {
    std::lock_guard<std::mutex> guard(entry.lock);
    if (entry.io.pending.Empty())
        return false;
    entry.io.finAfterQueue = true;
    return true;
}

void SendTlsCloseNotify(SocketEntry& entry, int fd, SOCKET s) {
    std::lock_guard<std::mutex> guard(entry.lock);
    SocketIo& io = entry.io;
    if (!io.serverTls || io.writeFailed || io.finAfterQueue)
        return;
    io.serverTls->CloseNotify(io.pending);
    Flush(fd, s, io, nullptr);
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
        std::lock_guard<std::mutex> guard(ref.Entry().lock);
        before = std::exchange(ref.Entry().listenerStage, std::move(stage));
    }
    if (before)
        before->Close();  // its connections were never the owner's
    return true;
}

bool BeginStage(SOCKET s, const std::shared_ptr<ListenerStage>& listener, const ::sockaddr_storage& peer) {
    SocketRef ref(s);
    std::shared_ptr<PortCore> core = listener->Port();
    if (!ref || !core)
        return false;
    SocketEntry& entry = ref.Entry();
    std::lock_guard<std::mutex> guard(entry.lock);
    SocketIo& io = entry.io;
    PortCore& port = *core;
    io.stagedOn = std::move(core);
    io.serial = entry.serial.load(std::memory_order_relaxed);
    io.stage.reset(new ConnectionStage(listener, peer, NowMs()));
    StartStageTls(io);  // a TLS listener without PROXY: the handshake's clock and cap start now
    const EndCause cause = StageFailure(io);
    if (cause != EndCause::None) {  // an untrusted address, the cap: the caller closes it
        io.stage->Fail(cause);
        io.stage->End();
        NoteEnd(io, cause);
        return false;
    }
    io.poller = port.PickPoller();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = s;
    if (!listener->Track(s) || ::epoll_ctl(port.EpollOf(io.poller), EPOLL_CTL_ADD, ref.Fd(), &event) != 0) {
        listener->Finish(s, false);
        io.stage->End();  // the listening socket closed meanwhile, or no room in the set: ended by the server
        return false;
    }
    port.WatchStage(s, io.serial);
    return true;
}

bool EndReceivingInLayer(SocketEntry& entry, SOCKET s) {
    std::lock_guard<std::mutex> guard(entry.lock);
    SocketIo& io = entry.io;
    if (!io.port || entry.type != SOCK_STREAM)
        return false;
    io.receiveEnded = true;
    ReadIfReady(-1, s, io, nullptr);  // a posted read completes empty (the descriptor is not read)
    return true;
}

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key, DWORD concurrency) {
    if (fileHandle == INVALID_HANDLE_VALUE && !existingPort) {
        // One poller per worker the port is made for; a port made for any number of waiters
        // (concurrency 0) has one, which they share.
        std::vector<std::unique_ptr<Poller>> pollers(std::max<DWORD>(concurrency, 1));
        for (auto& poller : pollers)
            if (!(poller = OpenPoller()))
                return nullptr;
        return static_cast<k7Handle*>(new PortHandle(std::make_shared<PortCore>(std::move(pollers), static_cast<int>(concurrency))));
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
    if (io.port || io.stage) {
        SetLastError(ERROR_INVALID_PARAMETER);  // a socket belongs to one port for its life
        return nullptr;
    }
    // A connection that went through a stage on this port is in one of its sets already.
    int poller = io.poller;
    if (io.stagedOn != port->Core()) {
        if (io.stagedOn)
            ::epoll_ctl(io.stagedOn->EpollOf(io.poller), EPOLL_CTL_DEL, ref.Fd(), nullptr);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.u64 = s;
        poller = port->Core()->PickPoller();
        if (::epoll_ctl(port->Core()->EpollOf(poller), EPOLL_CTL_ADD, ref.Fd(), &event) != 0) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
    }
    io.stagedOn.reset();
    LimitUnacknowledgedTime(ref.Fd());
    io.port = port->Core();
    io.poller = poller;
    io.expectedBy.reset();
    io.key = key;
    io.serial = entry.serial.load(std::memory_order_relaxed);
    io.port->Counters().SessionStarted();
    // What happened before the association reaches the port now; bytes already waiting are
    // reported by the registration itself.
    if (io.read == SocketIo::Read::Completed) {
        io.read = SocketIo::Read::None;
        Emit(io, s, io.readBytes, io.readRecord, io.readError, nullptr);
    }
    if (io.writeFailed)
        Emit(io, s, 0, io.writeRecord, WSAECONNRESET, nullptr);
    if (!io.pending.Empty())
        WaitForPeer(s, io);  // written before the association (a greeting): the slow-peer cut-off applies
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
    t_InHandSocket = INVALID_SOCKET;
    ThisThreadKeySlot().Set(0);  // the previous completion is done with
    t_WaitingOn = port->Core()->Id();
    Completion completion;
    if (!port->Core()->Next(&completion, ms)) {
        SetLastError(WAIT_TIMEOUT);
        return 0;
    }
    port->Core()->Counters().AddLocal(&ThreadTally::completions, 1);
    if (auto pause = g_DequeuePause.load(std::memory_order_relaxed))
        pause(completion.key);
    t_InHandSocket = completion.socket;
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

bool ExpectAssociation(SOCKET s, HANDLE h) {
    PortHandle* port = AsPort(h);
    SocketRef ref(s);
    if (!port || !ref)
        return false;
    std::lock_guard<std::mutex> guard(ref.Entry().lock);
    SocketIo& io = ref.Entry().io;
    if (!io.port)
        io.expectedBy = port->Core();
    return true;
}

bool IsCompletionKeyInUse(ULONG_PTR key) {
    const int used = g_KeysInUse.Used();
    for (int i = 0; i < used; ++i)
        if (g_KeysInUse[i].load(std::memory_order_seq_cst) == key)
            return true;
    return false;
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
    std::lock_guard<std::mutex> guard(ref.Entry().lock);
    return ref.Entry().io.pending.Footprint();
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
    std::lock_guard<std::mutex> guard(ref.Entry().lock);
    NoteEnd(ref.Entry().io, cause);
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

// A write the socket took or queued: one frame of the server.
void CountSent(SocketIo& io, DWORD length) {
    if (!io.port)
        return;
    PortCounters& counters = io.port->Counters();
    counters.AddLocal(&ThreadTally::framesSent, 1);
    counters.AddLocal(&ThreadTally::bytesSent, length);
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
    if (!ReadIfReady(ref.Fd(), s, io, nullptr))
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
    const DWORD whole = length;
    io.writeRecord = overlapped;
    if (io.writeFailed) {
        SetLastErrorCode(WSAECONNRESET, ECONNRESET);
        return 0;
    }
    if (io.finAfterQueue) {
        SetLastErrorCode(WSAESHUTDOWN, EPIPE);
        return 0;
    }
    const size_t queued = io.pending.Size() + (io.serverTls ? io.serverTls->HeldBytes() : 0);
    if (queued > 0 && queued + length > SendQueueLimit()) {
        // Refused whole, like any failed write; the connection and what it queued stay.
        if (io.port)
            io.port->Counters().Count(io.port->Counters().writesRefused);
        SetLastErrorCode(WSAENOBUFS, ENOBUFS);
        return 0;
    }
    const bool gather = t_InHandSocket == s && io.port && (!io.corkedBy || io.corkedBy == &t_Cork);
    if (io.serverTls) {
        // Sealed in the order of the writes (gathered ones together, when they are sent); the
        // records wait in the queue like plain bytes.
        if (!(gather ? io.serverTls->Hold(bytes, length) : io.serverTls->Seal(bytes, length, io.pending))) {
            SetLastErrorCode(WSAECONNRESET, ECONNRESET);
            return 0;
        }
    } else if (!gather && queued == 0) {  // nothing queued: the bytes may go out at once
        size_t n = 0;
        if (!SendWhatFits(ref.Fd(), bytes, length, &n)) {
            int systemErrno = errno;
            FailWrites(ref.Fd(), s, io, WsaErrorFromErrno(systemErrno), nullptr);
            SetLastErrorFromErrno(systemErrno);
            return 0;
        }
        if (n == length) {
            CountSent(io, whole);
            if (done)
                *done = length;
            return 1;
        }
        bytes += n;
        length -= static_cast<DWORD>(n);
        io.writable = false;
        io.pending.Append(bytes, length);
    } else {
        io.pending.Append(bytes, length);
    }
    if (!gather) {
        Flush(ref.Fd(), s, io, nullptr);  // with whatever a gathering thread held back before it
        if (!io.pending.Empty())
            WaitForPeer(s, io);
    } else {
        if (!io.corkedBy) {
            io.corkedBy = &t_Cork;
            t_Cork.sockets.push_back(s);
            MarkGathering(s);
        }
        if (io.pending.Size() + (io.serverTls ? io.serverTls->HeldBytes() : 0) >= kCorkFlushBytes)
            Flush(ref.Fd(), s, io, nullptr);
    }
    CountSent(io, whole);
    return Pending();
}

}  // namespace k7sys
