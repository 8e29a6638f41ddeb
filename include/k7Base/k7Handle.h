// k7Handle: a waitable object that the platform layer can wait on (WaitForSingleObject).
// k7Event: a manual-reset event. Wait on a signaled event costs one atomic load; Set, Reset and
// Wait may be called from any thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include "k7Export.h"

class K7BASE_API k7Handle {
public:
    // Releases the object; nobody may still wait on it.
    virtual ~k7Handle();
    // Waits at most ms milliseconds (0xFFFFFFFF: no limit). 1 when signaled, 0 on time-out.
    virtual int Wait(unsigned int ms) = 0;
};

// A manual-reset event: stays signaled from Set until Reset.
class K7BASE_API k7Event : public k7Handle {
public:
    // An event, signaled or not.
    explicit k7Event(bool signaled = false);
    // Releases the event; nobody may still wait on it.
    ~k7Event() override;
    k7Event(const k7Event&) = delete;
    k7Event& operator=(const k7Event&) = delete;

    // Signals the event and wakes every waiter.
    void Set();
    // Clears the signal.
    void Reset();
    // True while signaled.
    bool IsSet() const { return m_bSignaled.load(std::memory_order_acquire); }
    int Wait(unsigned int ms) override;

private:
    std::atomic<bool> m_bSignaled;
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
};
