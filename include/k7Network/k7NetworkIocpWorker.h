// k7NetworkIocpWorker: one worker thread of the server ("WorkIOCP<n>").
//
// Each pass dequeues at most one completion from the port (waiting until one comes): a completed read
// is dispatched to its session (claimed in the handler's table meanwhile) and the next read is
// posted; a failed or empty completion disconnects the session through the manager (an aborted
// one is dropped); completed writes are dropped. Every pass ends with a wait on the thread's run
// gate, which costs nothing while the thread is not suspended.
//
// Ownership and threads: created and owned by the completion handler; the loop runs on the
// worker's own thread; the destructor (host thread) clears m_bRun, wakes the dequeue with an
// empty completion and joins the thread. A copy has no thread.
#pragma once
#include <cstdint>

#include "k7Base/k7Thread.h"
#include "k7NetworkExport.h"

class k7NetworkCompletionHandler;
class k7NetworkSessionManager;
struct OVERLAPPED2;

class K7NET_API k7NetworkIocpWorker : public k7Thread {
public:
    k7NetworkIocpWorker();
    // A copy without a thread; it drains the same port for the same manager and handler.
    k7NetworkIocpWorker(const k7NetworkIocpWorker& other);
    // Takes the port, slot, manager and handler of other; keeps its own thread.
    k7NetworkIocpWorker& operator=(const k7NetworkIocpWorker& other);
    ~k7NetworkIocpWorker() override;

    K7_DECLARE_FACTORY(k7NetworkIocpWorker)

    // Gives the worker its port, the manager it disconnects through, its slot in the table and the
    // handler that holds the table; before Create.
    void SetIocpHandle(void* port, k7NetworkSessionManager* manager, int index, k7NetworkCompletionHandler* handler);
    void BeforeRunning(void* arg) override;
    unsigned int OnRunning(void* arg) override;
    void AfterRunning(void* arg) override;

    void* m_hIOCP;                                // the port to drain
    int32_t m_nWorkerIndex;                       // the worker's slot in the table
    k7NetworkSessionManager* m_pSessionManager;   // for disconnects
    int32_t m_bRun;                               // 1 while the loop is to go on
    k7NetworkCompletionHandler* m_pCompletionHandler;  // the owner, for claims

private:
    void Stop();
    void HandleRead(uint32_t bytes, uintptr_t key, OVERLAPPED2* record);
    void HandleFailure(uintptr_t key);
};
