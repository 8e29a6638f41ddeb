// A mutex whose rule "called with the lock held" is checked in debug builds (private to the
// layer): a socket entry's lock, a poller's.
//
// A plain std::mutex in release builds. Debug builds also remember which thread holds it, so that
// a function whose rule is to be called with the lock held checks the rule (AssertHeld).
//
// Ownership and threads: owned by what it guards; any thread may take it (std::lock_guard,
// std::unique_lock).
#pragma once
#include <mutex>

#ifndef NDEBUG
#include <atomic>
#include <cassert>
#include <thread>
#endif

namespace k7sys {

class CheckedMutex {
public:
    void lock() {
        m_Mutex.lock();
        NoteOwner();
    }
    bool try_lock() {
        if (!m_Mutex.try_lock())
            return false;
        NoteOwner();
        return true;
    }
    void unlock() {
#ifndef NDEBUG
        m_Owner.store(std::thread::id(), std::memory_order_relaxed);
#endif
        m_Mutex.unlock();
    }

    // Debug builds: stops when the calling thread does not hold the lock.
    void AssertHeld() const {
#ifndef NDEBUG
        assert(m_Owner.load(std::memory_order_relaxed) == std::this_thread::get_id() && "the lock is not held by this thread");
#endif
    }

private:
    void NoteOwner() {
#ifndef NDEBUG
        m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
    }

    std::mutex m_Mutex;
#ifndef NDEBUG
    std::atomic<std::thread::id> m_Owner{};
#endif
};

}  // namespace k7sys
