// One worker's share of a completion port (private to the layer): an epoll set of the sockets
// given to it, the eventfd that wakes a thread waiting there, and the completions made for its
// sockets outside a wait.
//
// A wait on the set begins a round: the completions in the queue when it ends are taken, and
// then, if the queue holds more (completions made since, such as a read that completed at once
// because its peer's bytes were there), the set is looked at again without waiting before any of
// them is taken (RoundOver): what became ready meanwhile joins the queue behind them, so that a
// socket whose reads always complete at once cannot keep the other sockets' events unseen. A
// queue that empties within its round costs no look beyond the wait that comes anyway.
//
// Ownership and threads: owned by its PortCore (k7sysPortCore.h) for the port's life. Alone on its
// cache lines, so that workers never write a line another worker reads in steady state. `mutex`
// guards polling, wakePending, queue and roundLeft; inside and leftNs are read by the rescuer
// without it.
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
    // and a new round of all that begins. Called with `mutex` held.
    void EndWait(std::vector<Completion>& harvest);
    // The round is taken and more waits: the set is to be looked at before more is taken. Called
    // with `mutex` held.
    bool RoundOver() const { return roundLeft == 0 && !queue.empty(); }
    // A completion of the queue was taken. Called with `mutex` held.
    void TookOne() { roundLeft = roundLeft > queue.size() ? queue.size() : roundLeft - (roundLeft > 0); }

    const int epoll;
    const int wake;
    CheckedMutex mutex;  // guards the four below
    int polling = 0;  // threads inside epoll_wait on this set (or about to be)
    bool wakePending = false;  // an eventfd wake no poller has taken yet
    std::deque<Completion> queue;
    size_t roundLeft = 0;  // completions of the queue still to be taken before the next look
    // The threads at home here that are inside the port's dequeue, and when the last one left it
    // (0: none ever did): what the rescuer (k7sysPortRescuer.h) judges a stuck worker by.
    alignas(64) std::atomic<int> inside{0};
    std::atomic<int64_t> leftNs{0};
};

// An epoll set and its eventfd; null with the last error set when either cannot be made.
std::unique_ptr<Poller> OpenPoller();

}  // namespace k7sys
