#include "sys/net/k7sysPortRescuer.h"

#include <pthread.h>

#include <chrono>

#include "sys/net/k7sysPortCore.h"
#include "sys/net/k7sysPortThread.h"

namespace k7sys {

PortRescuer::PortRescuer(PortCore& port) : m_Port(port), m_Thread([this] { Run(); }) {}

// The stop is stored before the rescuer is woken: a rescuer about to sleep looks at it after
// saying it sleeps, so that one of the two sees the other.
PortRescuer::~PortRescuer() {
    m_bStop.store(true, std::memory_order_seq_cst);
    m_bAwake.store(true, std::memory_order_seq_cst);
    m_bAwake.notify_one();
    m_Thread.join();
}

void PortRescuer::NoteLeft(Poller& home) {
    const int64_t now = MonotonicNs();
    home.leftNs.store(now, std::memory_order_relaxed);  // ordered by the decrement after it
    home.inside.fetch_sub(1, std::memory_order_seq_cst);
    // One leaving worker every kWorkerLookEveryNs looks; what it takes over goes to the shared
    // queue, and since it is on its way to a handler an idle worker is woken for it.
    int64_t looked = m_nLookedNs.load(std::memory_order_relaxed);
    if (now - looked >= kWorkerLookEveryNs &&
        m_nLookedNs.compare_exchange_strong(looked, now, std::memory_order_relaxed) &&
        RescueHeld(now, nullptr, nullptr))
        m_Port.WakeAnyPoller();
    if (m_bAwake.load(std::memory_order_seq_cst))
        return;
    if (!m_bAwake.exchange(true, std::memory_order_seq_cst))
        m_bAwake.notify_one();
}

bool PortRescuer::RescueHeld(int64_t now, std::vector<int64_t>* seen, bool* active) {
    const int homes = m_Port.PollersInUse();
    bool took = false;
    for (int i = 0; i < homes; ++i) {
        Poller& p = m_Port.PollerAt(i);
        const bool out = p.inside.load(std::memory_order_seq_cst) == 0;  // then the time of that leave is seen
        const int64_t left = p.leftNs.load(std::memory_order_relaxed);
        // With one home there is no other thread to take the work over.
        if (homes > 1 && out && left != 0 && now - left >= kRescueAfterNs) {
            m_Port.TakeOver(p);
            took = true;
        }
        if (seen) {
            *active = *active || out || left != (*seen)[i];
            (*seen)[i] = left;
        }
    }
    return took;
}

bool PortRescuer::AnyWorkerActive(std::vector<int64_t>& seen) {
    bool active = false;
    RescueHeld(MonotonicNs(), &seen, &active);
    // Posts left by a thread that is still busy (it takes its own posts when it comes back).
    if (active && m_Port.PostsWaiting())
        m_Port.WakeAnyPoller();
    return active;
}

void PortRescuer::Run() {
    pthread_setname_np(pthread_self(), "k7Rescue");
    std::vector<int64_t> seen(m_Port.PollerCount(), 0);
    int64_t activeNs = MonotonicNs();
    int64_t tickNs = kRescueTickNs;
    while (!m_bStop.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(tickNs));
        if (m_bStop.load(std::memory_order_relaxed))
            break;
        if (AnyWorkerActive(seen))
            activeNs = MonotonicNs();
        const int64_t now = MonotonicNs();
        tickNs = now - m_nLookedNs.load(std::memory_order_relaxed) < kRescueTickNs ? kRescuerRestNs : kRescueTickNs;
        if (now - activeNs < kRescuerIdleNs)
            continue;
        // Asleep from here: a worker that leaves after this store sees it and wakes the rescuer;
        // one that left before it is seen by the look that follows.
        m_bAwake.store(false, std::memory_order_seq_cst);
        if (m_bStop.load(std::memory_order_seq_cst))
            break;
        if (AnyWorkerActive(seen))
            m_bAwake.store(true, std::memory_order_seq_cst);
        m_bAwake.wait(false, std::memory_order_seq_cst);
        activeNs = MonotonicNs();
        tickNs = kRescueTickNs;
    }
}

}  // namespace k7sys
