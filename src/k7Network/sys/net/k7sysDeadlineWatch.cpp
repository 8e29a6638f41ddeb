/*
 * Splits a sweep into Begin, which takes the whole list, and End, which puts the kept entries
 * back, so visits run without the mutex and Add can go on meanwhile.
 */
#include "sys/net/k7sysDeadlineWatch.h"

namespace k7sys {

bool DeadlineWatch::Add(SOCKET s, uint64_t serial) {
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Entries.emplace_back(s, serial);
    }
    return !m_bAny.exchange(true, std::memory_order_relaxed);
}

bool DeadlineWatch::Begin(int64_t nowMs, std::vector<Entry>& entries) {
    // The time is tested first: if the flag were taken and the call then refused as too early, no
    // End would follow to clear it.
    if (nowMs < m_nNextSweepMs.load(std::memory_order_relaxed) || m_bSweeping.exchange(true, std::memory_order_acquire))
        return false;
    m_nNextSweepMs.store(nowMs + kSweepIntervalMs, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(m_Mutex);
    entries.swap(m_Entries);
    return true;
}

// Entries added while the sweep ran stay; the kept ones join them.
void DeadlineWatch::End(const std::vector<Entry>& kept) {
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Entries.insert(m_Entries.end(), kept.begin(), kept.end());
        m_bAny.store(!m_Entries.empty(), std::memory_order_relaxed);
    }
    m_bSweeping.store(false, std::memory_order_release);
}

}  // namespace k7sys
