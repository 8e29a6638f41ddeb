// k7Mutex: a recursive lock (a callback run under it may take it again on the same thread).
// A copy is a new, unlocked mutex: locks are never shared by copying.
#pragma once
#include <mutex>
#include "k7Export.h"

// A recursive lock.
class K7BASE_API k7Mutex {
public:
    // An unlocked mutex.
    k7Mutex() = default;
    // A new, unlocked mutex.
    k7Mutex(const k7Mutex&) {}
    // Keeps this mutex as it is.
    k7Mutex& operator=(const k7Mutex&) { return *this; }
    // The mutex must not be held.
    ~k7Mutex() = default;

    // Locks, waiting as long as another thread holds the mutex; the holder may lock again.
    void Enter() { m_Mutex.lock(); }
    // Unlocks once.
    void Leave() { m_Mutex.unlock(); }
    // Locks if that is possible without waiting; true when locked.
    bool TryEnter() { return m_Mutex.try_lock(); }

private:
    std::recursive_mutex m_Mutex;
};

// Holds a k7Mutex for the life of a scope.
class k7MutexGuard {
public:
    // Enters mutex.
    explicit k7MutexGuard(k7Mutex& mutex) : m_Mutex(mutex) { m_Mutex.Enter(); }
    // Leaves the mutex.
    ~k7MutexGuard() { m_Mutex.Leave(); }
    k7MutexGuard(const k7MutexGuard&) = delete;
    k7MutexGuard& operator=(const k7MutexGuard&) = delete;

private:
    k7Mutex& m_Mutex;
};
