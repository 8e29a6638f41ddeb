// k7NetworkCompletionHandler: the server's completion port, its worker threads and the
// working-session table.
//
// OnCreate makes the port and starts one k7NetworkIocpWorker per requested worker; the acceptor
// associates each accepted socket with the port (OnAddIOCP) under its session's address. Slot i
// of the table belongs to worker i and holds the session that worker handles; a claim
// (AddWorkingSession) is refused while any slot holds the session, so two workers never handle
// one session at once. A claim that meets no other takes no lock; claims of one session that
// meet are made again one at a time under m_Mutex.
//
// Ownership and threads: owned by the server context; holds one reference on each worker and
// the port (closed once the workers have stopped). OnCreate and OnDestroy run on the host's
// thread; claims on the workers. A copy starts without port, workers or table.
#pragma once
#include <cstdint>

#include "k7Base/k7Mutex.h"
#include "k7NetworkExport.h"

class k7NetworkIocpWorker;
class k7NetworkSession;
class k7NetworkSessionManager;

class K7NET_API k7NetworkCompletionHandler : public k7ElementBase {
public:
    k7NetworkCompletionHandler();
    // A copy without port, workers or table; it shares the manager.
    k7NetworkCompletionHandler(const k7NetworkCompletionHandler& other);
    // Takes the manager of other; keeps its own port, workers and table.
    k7NetworkCompletionHandler& operator=(const k7NetworkCompletionHandler& other);
    ~k7NetworkCompletionHandler() override;

    K7_DECLARE_FACTORY(k7NetworkCompletionHandler)

    // Makes the port, starts count workers and the table; 0 when the port cannot be made.
    int OnCreate(int count, k7NetworkSessionManager* manager);
    // Stops and releases the workers, frees the arrays, closes the port; 1.
    int OnDestroy();
    // Associates a socket (as a platform handle) with the port under key.
    void OnAddIOCP(void* handle, uintptr_t key);
    // The completion port, null before OnCreate.
    void* getWorkerIOCPHandle();
    // 1 if the session was claimed for the worker of slot, 0 if some slot holds it already.
    int AddWorkingSession(k7NetworkSession* session, int slot);
    // Ends the claim of the worker of slot.
    void RemoveWorkingSession(int slot);

    k7NetworkIocpWorker** m_ppIocpWorker;      // the workers (k7mem), one reference each
    k7NetworkSession** m_ppWorkingSession;     // the table (k7mem), slot i for worker i
    k7Mutex m_Mutex;                           // guards the scan and the claim of claims that meet
    void* m_hWorkerIOCP;                       // the completion port
    int32_t m_nWorkerCount;  // workers, and slots in the table
    k7NetworkSessionManager* m_pSessionManager;  // the host's, not owned

private:
    // Stores session in slot and looks at the other slots; when one holds it, puts back before
    // and returns false.
    bool TryClaim(k7NetworkSession* session, int slot, k7NetworkSession* before);
};
