/*
 * Implements an event that stays signaled until Reset: Set wakes all waiting threads, and Wait
 * returns 1 once signaled or 0 on time-out.
 */
#include "k7Base/k7Handle.h"

#include <chrono>

k7Handle::~k7Handle() = default;

k7Event::k7Event(bool signaled) : m_bSignaled(signaled) {}

k7Event::~k7Event() = default;

void k7Event::Set() {
    // Storing under the mutex keeps a waiter from missing the notification between its check and
    // its sleep.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSignaled.store(true, std::memory_order_release);
    m_Cond.notify_all();
}

void k7Event::Reset() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSignaled.store(false, std::memory_order_release);
}

int k7Event::Wait(unsigned int ms) {
    if (m_bSignaled.load(std::memory_order_acquire))
        return 1;
    std::unique_lock<std::mutex> lock(m_Mutex);
    auto signaled = [this] { return m_bSignaled.load(std::memory_order_acquire); };
    if (ms == 0xFFFFFFFFu) {
        m_Cond.wait(lock, signaled);
        return 1;
    }
    return m_Cond.wait_for(lock, std::chrono::milliseconds(ms), signaled) ? 1 : 0;
}
