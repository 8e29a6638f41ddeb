// The inside of a completion port (private to the layer): one Poller per worker
// (k7sysPoller.h), a shared queue of posts, and the two lists of connections watched against a
// deadline (slow peers, stages).
//
// A socket is given to one poller at association (round robin over the pollers some thread
// waits on), and each thread waiting on the port has one poller as its home (the n-th thread to
// wait takes the n-th), so a socket's receive, dispatch and answer stay on one thread with no
// wake of another. A thread that finds nothing waits in its home's epoll set and receives for the
// sockets that became readable itself; completions made elsewhere (posts, reads done at once,
// failed writes, what a poll found beyond the first) wait in the socket's poller queue, or in the
// port's shared queue, which every thread looks at first.
//
// Any thread still takes any completion: a worker held in a handler must not hold up the other
// sockets of its set. While some worker is out of the port, the rescuer (k7sysPortRescuer.h)
// looks in; a poller none of whose threads has been in the port for a while has its queue and its
// ready sockets taken over (TakeOver) to the shared queue, and an idle worker is woken for them. A
// socket has one read in flight, so its completions stay in order wherever they are taken. With
// one poller there is nothing to rescue and no rescuer.
//
// Ownership and threads: shared by the port's handle and every socket associated with it (or
// staged on it), so that it outlives its last socket. Any thread. Lock order: a socket's lock,
// then a poller's mutex or the posts' mutex (never two of those at once); no lock is held while
// a thread is woken.
#pragma once
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sys/net/k7sysCompletion.h"
#include "sys/net/k7sysDeadlineWatch.h"
#include "sys/net/k7sysPoller.h"
#include "sys/net/k7sysPortCounters.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

class LockedSocketIo;
class PortRescuer;

// The steady clock in milliseconds, as the port's deadlines count.
int64_t NowMs();

class PortCore {
public:
    PortCore(std::vector<std::unique_ptr<Poller>> pollers, int workers);
    ~PortCore();
    PortCore(const PortCore&) = delete;
    PortCore& operator=(const PortCore&) = delete;

    uint64_t Id() const { return m_nId; }
    PortCounters& Counters() { return m_Counters; }

    // Registers a socket being associated (or staged) in one poller's set, edge-triggered; the
    // poller, or -1 (errno) when the set takes no more.
    int Register(int fd, SOCKET s);
    void Unregister(int poller, int fd);
    // Asks poller's set to report the socket again if it is still readable or writable (an edge
    // made anew), so that a socket left with bytes unread comes back after the others' turn.
    void Rearm(int poller, int fd, SOCKET s);

    // Queues a completion made outside a wait (a read done at once, a failed write) for a socket
    // of poller p, or a post (p < 0).
    void Post(const Completion& completion, int p);
    // At most one completion within ms milliseconds; false when the wait ran out. The completion's
    // key is marked in use for the calling thread before its socket is found still live.
    bool Next(Completion* out, DWORD ms);
    // Puts a socket whose bytes wait for its peer on the list of the slow-peer cut-off.
    void Watch(const LockedSocketIo& sock);
    // Puts a connection in its stage on the list of stage deadlines.
    void WatchStage(const LockedSocketIo& sock);
    // The idle time-out of the sockets associated from now on (0: none), and the list it is
    // kept on: a socket associated while it is set is watched until it ends.
    void SetIdleTimeout(DWORD ms) { m_nIdleMs.store(ms, std::memory_order_relaxed); }
    DWORD IdleTimeoutMs() const { return m_nIdleMs.load(std::memory_order_relaxed); }
    void WatchIdle(const LockedSocketIo& sock);

    // For the rescuer: the pollers some thread has taken as its home (the first ones).
    int PollersInUse() const { return std::min<int>(m_nHomes.load(std::memory_order_relaxed), static_cast<int>(m_Pollers.size())); }
    int PollerCount() const { return static_cast<int>(m_Pollers.size()); }
    Poller& PollerAt(int i) { return *m_Pollers[i]; }
    bool PostsWaiting() const { return m_nPosts.load(std::memory_order_relaxed) > 0; }
    // Wakes one thread waiting in some poller's epoll set, if any waits.
    void WakeAnyPoller();
    // Moves what waits for a held worker (its queue, and the sockets of its set that became
    // ready, received for here) to the shared queue, where any worker takes it.
    void TakeOver(Poller& p);

private:
    static constexpr int kBatch = 128;

    int HomeOfThisThread();
    int PickPoller();
    bool Take(Poller& home, Completion* out, DWORD ms);
    bool PopLive(std::deque<Completion>& queue, Completion* out);
    bool PopPost(Completion* out);
    void PostShared(const Completion* completions, size_t count);
    // One epoll wait on p's set; the completions it made are appended to harvest. True when it
    // took the eventfd's wake.
    bool Poll(Poller& p, int timeoutMs, std::vector<Completion>& harvest);
    // One ready socket's event, under its lock. Unless waitForLock, a socket whose lock another
    // thread holds is left to its set, which reports it again (a takeover must not wait on a
    // socket in use while it holds the other sockets' events and completions).
    void HandleEvent(const epoll_event& event, std::vector<Completion>& harvest, const Poller& p, bool waitForLock);
    // Fails the writes of every watched socket whose peer took nothing for the stall limit. One
    // thread at a time; the others skip it.
    void SweepStalled(std::vector<Completion>& harvest);
    // Ends every stage past its deadline. One thread at a time.
    void SweepStages();
    // Ends every watched connection whose peer sent nothing for the idle time-out. One thread
    // at a time.
    void SweepIdle(std::vector<Completion>& harvest);

    const uint64_t m_nId;  // never reused, unlike an address
    const std::vector<std::unique_ptr<Poller>> m_Pollers;
    std::atomic<int> m_nHomes{0};  // threads that took a home so far
    std::atomic<unsigned> m_nNextPick{0};

    std::mutex m_PostMutex;  // guards m_Posts
    std::deque<Completion> m_Posts;
    std::atomic<size_t> m_nPosts{0};  // m_Posts' size, read without the lock

    DeadlineWatch m_Stalled;  // sockets whose bytes wait for a slow peer
    DeadlineWatch m_Stages;   // connections in their stage
    DeadlineWatch m_Idle;     // connections under the idle time-out
    std::atomic<DWORD> m_nIdleMs{0};

    PortCounters m_Counters;
    std::unique_ptr<PortRescuer> m_Rescuer;  // null with one poller; made last, ended first
};

}  // namespace k7sys
