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
    virtual ~k7Handle();
    // Waits at most ms milliseconds (0xFFFFFFFF: no limit). 1 when signaled, 0 on time-out.
    virtual int Wait(unsigned int ms) = 0;
};

class K7BASE_API k7Event : public k7Handle {
public:
    explicit k7Event(bool signaled = false);
    ~k7Event() override;
    k7Event(const k7Event&) = delete;
    k7Event& operator=(const k7Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const { return m_bSignaled.load(std::memory_order_acquire); }
    int Wait(unsigned int ms) override;

private:
    std::atomic<bool> m_bSignaled;
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
};
