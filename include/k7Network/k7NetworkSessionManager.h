// k7NetworkSessionManager: the server's fixed pool of host-made sessions.
//
// Lends the next free session (round-robin) to each accepted connection, takes it back on
// disconnect and counts the live connections. Its mutex is the one lock under which sessions are
// attached and detached; a session's OnCreate and OnDestroy run with it held (it is recursive).
// A session is lent only once it is free and no worker still handles a completion of its last
// connection, so nothing of an old connection reaches the next one.
//
// Ownership and threads: the host owns the manager and the sessions; the pool holds plain
// pointers. ConnectSession runs on the acceptor thread, DisConnectSession on workers and host
// threads, the rest on the host's thread. A copy starts with an empty pool of its own.
#pragma once
#include <cstdint>

#include "k7Base/k7List.h"
#include "k7Base/k7Mutex.h"
#include "k7NetworkExport.h"

class k7NetworkSession;

class K7NET_API k7NetworkSessionManager : public k7ElementBase {
public:
    k7NetworkSessionManager();
    // A copy with no pool (its OnCreate builds one).
    k7NetworkSessionManager(const k7NetworkSessionManager& other);
    // Keeps this manager as it is: a pool is never shared by copying.
    k7NetworkSessionManager& operator=(const k7NetworkSessionManager& other);
    ~k7NetworkSessionManager() override;

    K7_DECLARE_FACTORY(k7NetworkSessionManager)

    // Builds the pool from a list of sessions, in order; 1.
    virtual int OnCreate(k7List* sessions);
    // Does nothing; a derived manager may use it for its own periodic work.
    virtual void OnUpdate();
    // Frees the pool array (the sessions stay as they are); 1.
    virtual int OnDestroy();

    // Lends the next free session to the connection: its address (the completion key), or 0.
    // socket is a library handle (a system descriptor goes through k7NetworkSocketFromDescriptor
    // first; a descriptor given as it is reaches no one: the session's first read fails).
    uintptr_t ConnectSession(k7SocketHandle socket, k7SockAddrIn* peer);
    // Detaches an active session; flag goes to its OnDestroy (the library's own calls give 0 for
    // a connection a worker saw end or fail, 1 from DisConnectAllSession; the base OnDestroy does
    // the same for every flag, a derived session may tell them apart, a host's kick may use 2).
    // It detaches whichever connection the session serves now, also one it was lent to since the
    // caller looked: a kick of a particular connection is DisConnectConnection.
    void DisConnectSession(k7NetworkSession* session, int flag);
    // Detaches session only while it still serves connection (a handle its GetConnection gave;
    // handles are never given to another connection for billions of connections): 1 when it was
    // detached (flag goes to its OnDestroy), 0 when the session has no connection or serves
    // another one since, which is then left alone. Any thread.
    int DisConnectConnection(k7NetworkSession* session, k7SocketHandle connection, int flag);
    // Detaches every active session (their OnDestroy gets flag 1); the sessions stay in the pool.
    void DisConnectAllSession();
    // Sessions with a connection now; any thread may read it.
    int GetSessionCount();

protected:
    // The next free session, round-robin from m_nFindIndex, that no worker still handles; null when
    // none is free. Called with m_Mutex held.
    k7NetworkSession* FindNewSession();

public:
    int32_t m_nSessionCount;           // live sessions
    k7Mutex m_Mutex;                   // guards connect and disconnect
    k7NetworkSession** m_ppSession;    // the pool (k7mem), null before OnCreate
    int32_t m_nFindIndex;              // where the next search starts
    int32_t m_nMaxSession;             // pool size
};
