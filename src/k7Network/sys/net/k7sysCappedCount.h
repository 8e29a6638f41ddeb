// A count of things in progress that never passes its cap: handshakes, upgrades, connections
// waiting for a header (private to the layer). TryAdd counts one more only while under the cap.
//
// Ownership and threads: a plain member of its owner; lock-free (one atomic), any thread.
#pragma once
#include <atomic>

#include "sys/os/k7sysTypes.h"

namespace k7sys {

class CappedCount {
public:
    explicit CappedCount(DWORD cap) : m_nCap(cap) {}

    // Counts one more; false, counting nothing, when the count is at the cap.
    bool TryAdd() {
        DWORD now = m_nCount.load(std::memory_order_relaxed);
        do {
            if (now >= m_nCap)
                return false;
        } while (!m_nCount.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
        return true;
    }
    void Remove() { m_nCount.fetch_sub(1, std::memory_order_relaxed); }
    DWORD Value() const { return m_nCount.load(std::memory_order_relaxed); }
    DWORD Cap() const { return m_nCap; }

private:
    const DWORD m_nCap;
    std::atomic<DWORD> m_nCount{0};
};

}  // namespace k7sys
