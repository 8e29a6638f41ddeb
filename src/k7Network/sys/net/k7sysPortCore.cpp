#include "sys/net/k7sysPortCore.h"
#include "sys/net/k7sysSocket.h"  // before the system headers, whose macros share its names

#include <algorithm>
#include <chrono>

#include "sys/net/k7sysCompletionPort.h"
#include "sys/net/k7sysConnectionStage.h"
#include "sys/net/k7sysPortRescuer.h"
#include "sys/net/k7sysPortThread.h"
#include "sys/net/k7sysSocketTable.h"

namespace k7sys {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> g_nPortIds{0};

// A sweep's look at one listed socket, under its lock: whether the list keeps it (a closed socket
// leaves it). A socket whose lock another thread holds is in use there (a read, a write) and is
// looked at by the next sweep: the sweeping worker does not wait for it, since that thread may
// take the lock again and again (for a peer whose reads complete at once) while the sweeper's
// own sockets wait.
template <class Look>
bool LookUnderLock(SOCKET s, std::vector<Completion>* harvest, Look&& look) {
    SocketRef ref(s);
    if (!ref)
        return false;
    std::unique_lock<CheckedMutex> guard(ref.Entry().lock, std::try_to_lock);
    if (!guard.owns_lock())
        return true;
    LockedSocketIo sock(ref, harvest);
    return look(sock);
}

}  // namespace

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

PortCore::PortCore(std::vector<std::unique_ptr<Poller>> pollers, int workers)
    : m_nId(++g_nPortIds), m_Pollers(std::move(pollers)), m_Counters(m_nId, workers) {
    if (m_Pollers.size() > 1)
        m_Rescuer = std::make_unique<PortRescuer>(*this);
}

PortCore::~PortCore() { m_Rescuer.reset(); }

int PortCore::HomeOfThisThread() {
    PortThread::Home& home = ThisPortThread().home;
    if (home.port != m_nId)
        home = {m_nId, m_nHomes.fetch_add(1, std::memory_order_relaxed) % static_cast<int>(m_Pollers.size())};
    return home.index;
}

// Only pollers some thread waits on are given sockets: a port with more pollers than waiting
// threads (a test's single thread) keeps every socket where a thread looks.
int PortCore::PickPoller() {
    const int homes = PollersInUse();
    if (homes <= 1)
        return 0;
    return static_cast<int>(m_nNextPick.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(homes));
}

namespace {

epoll_event EventsOf(SOCKET s) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = s;
    return event;
}

// EPOLL_CTL_MOD looks at the socket's state again: one that is still readable is reported once more.
void RearmIn(const Poller& p, int fd, SOCKET s) {
    epoll_event event = EventsOf(s);
    ::epoll_ctl(p.epoll, EPOLL_CTL_MOD, fd, &event);
}

}  // namespace

int PortCore::Register(int fd, SOCKET s) {
    epoll_event event = EventsOf(s);
    const int poller = PickPoller();
    return ::epoll_ctl(m_Pollers[poller]->epoll, EPOLL_CTL_ADD, fd, &event) == 0 ? poller : -1;
}

void PortCore::Rearm(int poller, int fd, SOCKET s) { RearmIn(*m_Pollers[poller], fd, s); }

void PortCore::Unregister(int poller, int fd) { ::epoll_ctl(m_Pollers[poller]->epoll, EPOLL_CTL_DEL, fd, nullptr); }

// A completion of a socket stays with its poller when a thread of that poller will see it: the
// posting thread itself (it takes it when it comes back) or one waiting there (woken). Else no
// thread of that poller is in the port, and the completion goes to the shared queue.
void PortCore::Post(const Completion& completion, int p) {
    const PortThread& self = ThisPortThread();
    if (p >= 0) {
        Poller& poller = *m_Pollers[p];
        bool wake = false;
        {
            std::lock_guard<CheckedMutex> guard(poller.mutex);
            const bool ownThread = self.IsWaitingOn(m_nId) && self.IsAtHome(m_nId, p);
            if (ownThread || poller.polling > 0) {
                poller.queue.push_back(completion);
                wake = !ownThread && poller.ClaimWake();
                p = -1;
            }
        }
        if (wake)
            poller.Wake();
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
    if (!ThisPortThread().IsWaitingOn(m_nId))
        WakeAnyPoller();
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
            std::lock_guard<CheckedMutex> guard(p.mutex);
            wake = p.ClaimWake();
        }
        if (wake) {
            p.Wake();
            return;
        }
    }
}

// The key is marked in use before the socket is looked at: either the closer's owner then sees
// the key in use and does not lend the object behind it, or this thread sees the socket closed.
bool PortCore::PopLive(std::deque<Completion>& queue, Completion* out) {
    KeyInUseSlot& keyInUse = ThisPortThread().keyInUse;
    while (!queue.empty()) {
        *out = queue.front();
        queue.pop_front();
        keyInUse.Set(out->key);
        if (out->socket == INVALID_SOCKET || IsLiveConnection(*out->entry, out->socket, out->serial))
            return true;
        // The connection was closed: its completion must not reach whatever uses the key now.
    }
    keyInUse.Set(0);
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
void PortCore::Watch(const LockedSocketIo& sock) {
    if (m_Stalled.Add(sock.s, sock.io.association.serial))
        WakeAnyPoller();
}

void PortCore::SweepStalled(std::vector<Completion>& harvest) {
    const int64_t now = NowMs();
    const DWORD stallMs = SendStallLimitMs();
    m_Stalled.Sweep(now, [&](SOCKET s, uint64_t serial) {
        return LookUnderLock(s, &harvest, [&](LockedSocketIo& sock) {
            const SocketIo& io = sock.io;
            if (io.association.port.get() != this || io.association.serial != serial || !io.send.watched)
                return false;
            return sock.StaysWatched(now, stallMs);
        });
    });
}

// As Watch: the first stage watched wakes a thread waiting without a time limit.
void PortCore::WatchStage(const LockedSocketIo& sock) {
    if (m_Stages.Add(sock.s, sock.io.association.serial))
        WakeAnyPoller();
}

void PortCore::SweepStages() {
    const int64_t now = NowMs();
    m_Stages.Sweep(now, [&](SOCKET s, uint64_t serial) {
        return LookUnderLock(s, nullptr, [&](LockedSocketIo& sock) {
            const SocketIo& io = sock.io;
            if (io.staging.port.get() != this || io.association.serial != serial || !InStage(io))
                return false;
            return StageStaysWatched(sock, now);
        });
    });
}

// As Watch: the first connection watched wakes a thread waiting without a time limit.
void PortCore::WatchIdle(const LockedSocketIo& sock) {
    if (m_Idle.Add(sock.s, sock.io.association.serial))
        WakeAnyPoller();
}

void PortCore::SweepIdle(std::vector<Completion>& harvest) {
    const int64_t now = NowMs();
    m_Idle.Sweep(now, [&](SOCKET s, uint64_t serial) {
        return LookUnderLock(s, &harvest, [&](LockedSocketIo& sock) {
            const SocketIo& io = sock.io;
            if (io.association.port.get() != this || io.association.serial != serial)
                return false;
            return sock.StaysAwake(now);
        });
    });
}

void PortCore::HandleEvent(const epoll_event& event, std::vector<Completion>& harvest, const Poller& p, bool waitForLock) {
    SOCKET s = static_cast<SOCKET>(event.data.u64);
    SocketRef ref(s);
    if (!ref)
        return;  // closed since the event was raised: dropped by its generation
    std::unique_lock<CheckedMutex> guard(ref.Entry().lock, std::defer_lock);
    if (waitForLock) {
        guard.lock();
    } else if (!guard.try_lock()) {
        RearmIn(p, ref.Fd(), s);  // what it is ready for is reported again (the lock's holder may take it first)
        return;
    }
    LockedSocketIo sock(ref, &harvest);
    SocketIo& io = sock.io;
    if (io.association.port.get() != this && io.staging.port.get() != this)
        return;
    if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        io.read.readable = true;
    // The end (or a reset) may sit behind bytes still waiting; its edge has come and gone, so
    // the socket stays readable until a receive reports it.
    if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        io.read.hungUp = true;
    if (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        io.send.writable = true;
    if (InStage(io)) {
        AdvanceStage(sock);
        return;
    }
    sock.ReadIfReady();
    sock.Flush();
}

bool PortCore::Poll(Poller& p, int timeoutMs, std::vector<Completion>& harvest) {
    const bool stalls = m_Stalled.Any();
    const bool stages = m_Stages.Any();
    const bool idle = m_Idle.Any();
    if ((stalls || stages || idle) && (timeoutMs < 0 || timeoutMs > DeadlineWatch::kSweepIntervalMs))
        timeoutMs = DeadlineWatch::kSweepIntervalMs;
    epoll_event events[kBatch];
    int n;
    {
        IdleSpan idle(m_Counters);
        n = ::epoll_wait(p.epoll, events, kBatch, timeoutMs);
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == Poller::kWakeToken)
            woken = true;
        else
            HandleEvent(events[i], harvest, p, true);
    }
    if (stalls)
        SweepStalled(harvest);
    if (stages)
        SweepStages();
    if (idle)
        SweepIdle(harvest);
    SettleStageEnds();
    return woken;
}

bool PortCore::Next(Completion* out, DWORD ms) {
    Poller& home = *m_Pollers[HomeOfThisThread()];
    if (!m_Rescuer)
        return Take(home, out, ms);  // one poller: every thread waits in it, nothing to rescue
    home.inside.fetch_add(1, std::memory_order_relaxed);
    const bool taken = Take(home, out, ms);
    m_Rescuer->NoteLeft(home);
    return taken;
}

// Posts first, then the home's queue, then a wait in the home's epoll set; once the round of the
// last wait is taken (Poller::RoundOver), a look at the set without waiting comes before the rest
// of the queue. Every wake is made after a lock is left: a waiter woken while the lock is still held
// would only block on it again.
bool PortCore::Take(Poller& home, Completion* out, DWORD ms) {
    const bool forever = ms == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    std::vector<Completion>& harvest = ThisPortThread().harvest;
    bool polled = false;
    for (;;) {
        if (m_nPosts.load(std::memory_order_relaxed) > 0 && PopPost(out)) {
            if (m_nPosts.load(std::memory_order_relaxed) > 0)
                WakeAnyPoller();
            return true;
        }
        std::unique_lock<CheckedMutex> lock(home.mutex);
        const bool roundOver = home.RoundOver();
        if (!roundOver && PopLive(home.queue, out)) {
            home.TookOne();
            // Another thread at home here (more threads than pollers) takes what is left.
            const bool wake = !home.queue.empty() && home.ClaimWake();
            lock.unlock();
            if (wake)
                home.Wake();
            return true;
        }
        int timeoutMs = roundOver ? 0 : -1;  // the look at the end of a round does not wait
        if (!forever && !roundOver) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 && polled)
                return false;
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
        }
        ++home.polling;
        lock.unlock();
        const bool postWaits = !roundOver && m_nPosts.load(std::memory_order_seq_cst) > 0;
        const bool woken = !postWaits && Poll(home, timeoutMs, harvest);
        polled = polled || !postWaits;
        lock.lock();
        --home.polling;
        if (woken)
            home.wakePending = false;
        if (!postWaits)
            home.EndWait(harvest);
    }
}

// The set's own wake is given back to it: a thread of that poller may be about to wait there.
void PortCore::TakeOver(Poller& p) {
    std::vector<Completion> rescued;
    {
        std::lock_guard<CheckedMutex> guard(p.mutex);
        rescued.assign(p.queue.begin(), p.queue.end());
        p.queue.clear();
    }
    epoll_event events[kBatch];
    const int n = ::epoll_wait(p.epoll, events, kBatch, 0);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == Poller::kWakeToken)
            p.Wake();
        else
            HandleEvent(events[i], rescued, p, false);  // a socket in use is not waited for
    }
    SettleStageEnds();
    if (!rescued.empty()) {
        m_Counters.Count(m_Counters.rescued, static_cast<int64_t>(rescued.size()));
        PostShared(rescued.data(), rescued.size());
    }
}

}  // namespace k7sys
