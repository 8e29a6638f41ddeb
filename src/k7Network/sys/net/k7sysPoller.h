// One worker's share of a completion port (private to the layer): an epoll set of the sockets
// given to it, the eventfd that wakes a thread waiting there, and the completions made for its
// sockets outside a wait.
//
// A thread at home here takes completions for a turn of kTurnNs after its last wait, then looks
// at the set again (without waiting) before it takes more (TurnOver): what became ready meanwhile
// joins the queue behind what waits already, so that a socket whose completions come at once (its
// peer's bytes are there whenever a read is posted) cannot keep the other sockets' events unseen.
//
// Ownership and threads: owned by its PortCore (k7sysPortCore.h) for the port's life. Alone on its
// cache lines, so that workers never write a line another worker reads in steady state. `mutex`
// guards polling, wakePending and queue; polledNs is written under it and read without; inside
// and leftNs are read by the rescuer without it.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sys/net/k7sysCheckedMutex.h"
#include "sys/net/k7sysCompletion.h"

namespace k7sys {

struct alignas(64) Poller {
    // The token of the eventfd's events in the epoll set.
    static constexpr uint64_t kWakeToken = ~uint64_t(0);
    // A thread's turn: how long after its last wait it takes completions before it looks at the
    // set again. (A look that finds nothing costs one system call; a turn several completions.)
    static constexpr int64_t kTurnNs = 100 * 1000;

    // Takes both descriptors; the eventfd is registered in the set, edge-triggered.
    Poller(int epollFd, int wakeFd);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Whether a thread in the epoll wait is to be woken for what waits in a queue (then a wake
    // counts as on its way): false when none waits there or a wake is on its way already. Called
    // with `mutex` held.
    bool ClaimWake();
    // Ends one epoll wait on the set.
    void Wake();

    // A wait on the set ended: what it made (harvest) joins the queue behind what waits already,
    // and a new turn begins. Called with `mutex` held.
    void EndWait(std::vector<Completion>& harvest);
    // The turn that began at the last wait is over: the set is to be looked at before more is taken.
    bool TurnOver() const;

    const int epoll;
    const int wake;
    CheckedMutex mutex;  // guards the three below
    int polling = 0;  // threads inside epoll_wait on this set (or about to be)
    bool wakePending = false;  // an eventfd wake no poller has taken yet
    std::deque<Completion> queue;
    std::atomic<int64_t> polledNs{0};  // when the last wait on the set ended (MonotonicNs)
    // The threads at home here that are inside the port's dequeue, and when the last one left it
    // (0: none ever did): what the rescuer (k7sysPortRescuer.h) judges a stuck worker by.
    alignas(64) std::atomic<int> inside{0};
    std::atomic<int64_t> leftNs{0};
};

// An epoll set and its eventfd; null with the last error set when either cannot be made.
std::unique_ptr<Poller> OpenPoller();

}  // namespace k7sys
