// k7NetworkAcceptor: the server's accepting thread ("k7Acceptor").
//
// Owns one k7NetworkServerSocket per listening address and visits them in turn, waiting on each
// for its poll time in microseconds; after a pass that found nothing it sleeps on all of them
// at once until a connection comes or the acceptor stops. An accepted connection sends without
// delay (TCP_NODELAY; a host that wants Nagle's algorithm back sets the option off on the
// session's descriptor in its OnCreate) and goes to the session manager, which lends it a session,
// and is then associated with the completion port under the session's address; with no free
// session it is closed at once. When the process runs out of descriptors
// the waiting connections are closed (their clients see a close, not silence), one line is
// logged for the episode, and the loop slows to a pass every 50 ms until an accept succeeds.
//
// Ownership and threads: owned by the server context; holds one reference on each server socket
// and plain pointers to the manager and the handler. OnCreate and the destructor (which stops
// the thread, shutting the listening sockets for receiving to end its wait, joins it, then
// releases the sockets) run on the host's thread. A copy has no
// thread and no sockets.
#pragma once
#include <cstdint>

#include "k7Base/k7Thread.h"
#include "k7NetworkExport.h"

class k7NetworkCompletionHandler;
class k7NetworkServerSocket;
class k7NetworkSessionManager;

class K7NET_API k7NetworkAcceptor : public k7Thread {
public:
    k7NetworkAcceptor();
    // A copy without sockets or thread; it shares the manager and the handler.
    k7NetworkAcceptor(const k7NetworkAcceptor& other);
    // Takes the manager and the handler of other; keeps its own sockets and thread.
    k7NetworkAcceptor& operator=(const k7NetworkAcceptor& other);
    ~k7NetworkAcceptor() override;

    K7_DECLARE_FACTORY(k7NetworkAcceptor)

    // Opens count listening sockets (addresses in network byte order, ports in host byte order,
    // poll times in microseconds) and starts the thread; 0 when a socket cannot be opened. A port
    // of 0 lets the system choose one, which is written back into ports.
    int OnCreate(uint8_t count, uint32_t* addresses, uint16_t* ports, uint8_t* pollTimes,
                 k7NetworkSessionManager* manager, k7NetworkCompletionHandler* handler);
    // As OnCreate, on IPv4 or IPv6 addresses given as text (k7NetworkServerSocket::OnCreateAt):
    // an IPv6 socket takes IPv4 connections too when dualStack is 1, IPv6 ones only when 0.
    int OnCreateAt(uint8_t count, const char* const* addresses, uint16_t* ports, uint8_t* pollTimes,
                   k7NetworkSessionManager* manager, k7NetworkCompletionHandler* handler, int dualStack);
    void BeforeRunning(void* arg) override;
    unsigned int OnRunning(void* arg) override;
    void AfterRunning(void* arg) override;

    int32_t m_bRun;                                   // 1 while the loop is to go on
    k7NetworkCompletionHandler* m_pCompletionHandler;  // not owned
    k7NetworkSessionManager* m_pSessionManager;        // not owned
    uint8_t m_nSocketCount;  // listening sockets in m_ppServerSocket
    uint8_t* m_pPollTime;                             // per socket, microseconds (k7mem)
    k7NetworkServerSocket** m_ppServerSocket;         // one reference each (k7mem)

private:
    enum class AcceptResult { None, Connection, OutOfDescriptors };  // a connection: accepted or refused
    // One connection of socket index, waiting at most waitUs for it.
    AcceptResult AcceptFrom(int index, int32_t waitUs);
    // The connections waiting on socket index, up to a batch, after its poll-time wait.
    AcceptResult VisitSocket(int index);
    // Opens the sockets, on numbers or on texts, and starts the thread.
    int Start(uint8_t count, const uint32_t* numbers, const char* const* texts, int dualStack, uint16_t* ports,
              uint8_t* pollTimes, k7NetworkSessionManager* manager, k7NetworkCompletionHandler* handler);
    void WaitForAnyConnection();
};
