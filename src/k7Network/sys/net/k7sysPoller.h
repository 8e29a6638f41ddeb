// One worker's share of a completion port (private to the layer): an epoll set of the sockets
// given to it, the eventfd that wakes a thread waiting there, and the completions made for its
// sockets outside a wait.
//
// Ownership and threads: owned by its PortCore (k7sysPortCore.h) for the port's life. Alone on its
// cache lines, so that workers never write a line another worker reads in steady state. `mutex`
// guards polling, wakePending and queue; inside and leftNs are read by the rescuer without it.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "sys/net/k7sysCheckedMutex.h"
#include "sys/net/k7sysCompletion.h"

namespace k7sys {

struct alignas(64) Poller {
    // The token of the eventfd's events in the epoll set.
    static constexpr uint64_t kWakeToken = ~uint64_t(0);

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

    const int epoll;
    const int wake;
    CheckedMutex mutex;  // guards the three below
    int polling = 0;  // threads inside epoll_wait on this set (or about to be)
    bool wakePending = false;  // an eventfd wake no poller has taken yet
    std::deque<Completion> queue;
    // The threads at home here that are inside the port's dequeue, and when the last one left it
    // (0: none ever did): what the rescuer (k7sysPortRescuer.h) judges a stuck worker by.
    alignas(64) std::atomic<int> inside{0};
    std::atomic<int64_t> leftNs{0};
};

// An epoll set and its eventfd; null with the last error set when either cannot be made.
std::unique_ptr<Poller> OpenPoller();

}  // namespace k7sys
