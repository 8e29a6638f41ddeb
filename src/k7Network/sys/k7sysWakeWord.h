// A word that threads sleep on until another thread bumps it (a futex): where a port's idle
// waiters sleep. Unlike a condition variable it needs no mutex of its own: a condition variable
// hands its waiter back the caller's mutex marked contended, so that every unlock after a wait,
// even with nobody else waiting, makes a wake call. Any thread may wait or wake.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace k7sys {

class WakeWord {
public:
    // Read before the caller decides to sleep (under the lock that guards its decision); a wake
    // made after it ends the sleep of WaitUntil(ticket), even one that has not begun yet.
    uint32_t Ticket() const { return m_nWord.load(std::memory_order_acquire); }
    // Sleeps while no wake came since ticket was read, until deadline (time_point::max(): no
    // limit). May return early: the caller looks at its state again.
    void WaitUntil(uint32_t ticket, std::chrono::steady_clock::time_point deadline);
    // Ends the sleep of one sleeper, and of any that read its ticket before this call.
    void WakeOne();

private:
    std::atomic<uint32_t> m_nWord{0};
};

}  // namespace k7sys
