// k7Thread: an OS thread that runs BeforeRunning, OnRunning and AfterRunning of its object.
//
// The first member is the thread's run gate, a k7Event signaled while the thread is not suspended:
// a loop that waits on it each pass pays nothing while it runs and is held while suspended.
// Suspend and Resume only move the gate; Terminate asks the thread to stop (IsTerminating) and,
// when asked, waits for it; the loop must end by itself. The thread name (at most 15 characters
// are shown by the system) is set on the new thread. The stack-size argument is a minimum: the
// system default is used when it is larger. A copy starts without a thread and with its own gate.
// The object must outlive its thread: the destructor waits for a thread still running.
#pragma once
#include <atomic>
#include <thread>
#include "k7ElementBase.h"
#include "k7Factory.h"
#include "k7Handle.h"

class K7BASE_API k7Thread : public k7ElementBase {
public:
    // An object without a thread.
    k7Thread();
    // A copy without a thread and with its own run gate.
    k7Thread(const k7Thread& other);
    // Takes other's name and priority; keeps this object's own thread and gate.
    k7Thread& operator=(const k7Thread& other);
    // Waits for a thread still running, then frees the gate.
    ~k7Thread() override;

    K7_DECLARE_FACTORY(k7Thread)

    // flags is not interpreted: the thread always starts running. 1 on success, 0 if a thread is
    // already running or cannot be started.
    virtual int Create(const char* name, void* security, unsigned int stackSize, void* arg, int flags);
    // Clears the run gate: a loop that waits on it holds; 1.
    virtual int Suspend();
    // Signals the run gate again; 1.
    virtual int Resume();
    // Asks the thread to stop (IsTerminating becomes true) and opens the gate; with wait, waits for
    // it to end. Returns 1.
    virtual int Terminate(bool wait);
    // Waits for the thread to end; 1 (also when there is none), 0 when called on the thread itself.
    virtual int WaitForFinish();
    // Records the priority; Linux threads keep the default scheduling. 1.
    virtual int SetPriority(int priority);
    // Runs first on the new thread; arg is what Create was given. Does nothing here.
    virtual void BeforeRunning(void* arg);
    // The thread's work; its result is the exit code. Returns 0 here.
    virtual unsigned int OnRunning(void* arg);
    // Runs last on the thread, after OnRunning. Does nothing here.
    virtual void AfterRunning(void* arg);

    // True from Create until the thread has ended.
    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }
    // True once Terminate asked the thread to stop.
    bool IsTerminating() const { return m_bTerminate.load(std::memory_order_acquire); }
    // The thread's name as given to Create.
    const char* GetName() const { return m_szName; }
    // OnRunning's result once the thread has ended.
    unsigned int GetExitCode() const { return m_nExitCode; }

    k7Event* m_hThread;  // the run gate (see above); owned

private:
    void Run(void* arg);

    std::thread m_Thread;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bTerminate{false};
    unsigned int m_nExitCode = 0;
    int m_nPriority = 0;
    char m_szName[32];
};
