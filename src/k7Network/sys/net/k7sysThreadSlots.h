// A fixed table of per-thread slots that other threads scan (private to the layer).
//
// A thread takes a free slot once (on first use, through a thread-local holder) and gives it back
// when it ends; a scanner looks at the slots below Used(), the highest ever taken, without a lock.
// What a slot holds is the user's, made of atomics so that its owner writes and scanners read it.
//
// Ownership and threads: one table per use, for the life of the process; any thread may take,
// give and scan.
#pragma once
#include <atomic>

namespace k7sys {

template <class T, int N>
class ThreadSlots {
public:
    // A free slot, or null when all N are taken.
    T* Take() {
        for (int i = 0; i < N; ++i) {
            bool expected = false;
            if (m_Taken[i].compare_exchange_strong(expected, true)) {
                int used = m_nUsed.load();
                while (used < i + 1 && !m_nUsed.compare_exchange_weak(used, i + 1)) {
                }
                return &m_Slots[i];
            }
        }
        return nullptr;
    }
    void Give(T* slot) { m_Taken[slot - m_Slots].store(false, std::memory_order_release); }
    int Used() const { return m_nUsed.load(std::memory_order_acquire); }
    T& operator[](int i) { return m_Slots[i]; }

private:
    T m_Slots[N];
    std::atomic<bool> m_Taken[N] = {};
    std::atomic<int> m_nUsed{0};
};

}  // namespace k7sys
