// k7Mutex: a recursive lock (a callback run under it may take it again on the same thread).
// A copy is a new, unlocked mutex: locks are never shared by copying.
#pragma once
#include <mutex>
#include "k7Export.h"

class K7BASE_API k7Mutex {
public:
    k7Mutex() = default;
    k7Mutex(const k7Mutex&) {}
    k7Mutex& operator=(const k7Mutex&) { return *this; }
    ~k7Mutex() = default;

    void Enter() { m_Mutex.lock(); }
    void Leave() { m_Mutex.unlock(); }
    bool TryEnter() { return m_Mutex.try_lock(); }

private:
    std::recursive_mutex m_Mutex;
};

// Holds a k7Mutex for the life of a scope.
class k7MutexGuard {
public:
    explicit k7MutexGuard(k7Mutex& mutex) : m_Mutex(mutex) { m_Mutex.Enter(); }
    ~k7MutexGuard() { m_Mutex.Leave(); }
    k7MutexGuard(const k7MutexGuard&) = delete;
    k7MutexGuard& operator=(const k7MutexGuard&) = delete;

private:
    k7Mutex& m_Mutex;
};
