#include "k7Network/k7NetworkSessionManager.h"

#include "k7Base/k7mem.h"
#include "k7Network/k7NetworkSession.h"
#include "k7NetworkWord.h"
#include "sys/net/k7sysCompletionPort.h"

k7NetworkSessionManager::k7NetworkSessionManager()
    : m_nSessionCount(0), m_ppSession(nullptr), m_nFindIndex(0), m_nMaxSession(0) {}

// A copy starts with an empty pool of its own: only the original frees its pool.
k7NetworkSessionManager::k7NetworkSessionManager(const k7NetworkSessionManager& other)
    : k7ElementBase(other), m_nSessionCount(0), m_ppSession(nullptr), m_nFindIndex(0), m_nMaxSession(0) {}

k7NetworkSessionManager& k7NetworkSessionManager::operator=(const k7NetworkSessionManager& other) {
    if (this != &other)
        k7ElementBase::operator=(other);
    return *this;
}

// The pool array goes with the manager when the host did not empty it.
k7NetworkSessionManager::~k7NetworkSessionManager() { OnDestroy(); }

int k7NetworkSessionManager::OnCreate(k7List* sessions) {
    OnDestroy();  // a second OnCreate replaces the pool rather than leaking it
    int count = sessions ? sessions->GetCount() : 0;
    m_nMaxSession = count;
    m_ppSession = static_cast<k7NetworkSession**>(K7_ALLOC(sizeof(k7NetworkSession*) * (count > 0 ? count : 1)));
    for (int i = 0; i < count; ++i) {
        m_ppSession[i] = static_cast<k7NetworkSession*>(sessions->GetItem(i));
        if (m_ppSession[i])
            m_ppSession[i]->m_nSessionIndex = i;
    }
    return 1;
}

void k7NetworkSessionManager::OnUpdate() {}

int k7NetworkSessionManager::OnDestroy() {
    if (m_ppSession) {
        K7_FREE(m_ppSession);
        m_ppSession = nullptr;
    }
    m_nMaxSession = 0;
    return 1;
}

// A session is free when it has no connection and no worker still handles a completion of its
// last one: lending it earlier could hand bytes of the old connection to the new one.
k7NetworkSession* k7NetworkSessionManager::FindNewSession() {
    for (int probe = 0; probe < m_nMaxSession; ++probe) {
        k7NetworkSession* session = m_ppSession[m_nFindIndex];
        m_nFindIndex = m_nFindIndex + 1 >= m_nMaxSession ? 0 : m_nFindIndex + 1;
        if (session && session->GetIsActive() == 0 &&
            !k7sys::IsCompletionKeyInUse(reinterpret_cast<uintptr_t>(session)))
            return session;
    }
    return nullptr;
}

uintptr_t k7NetworkSessionManager::ConnectSession(k7SocketHandle socket, k7SockAddrIn* peer) {
    k7MutexGuard guard(m_Mutex);
    k7NetworkSession* session = FindNewSession();
    if (session && session->OnCreate(socket, peer))
        StoreWord(m_nSessionCount, m_nSessionCount + 1);
    return reinterpret_cast<uintptr_t>(session);
}

void k7NetworkSessionManager::DisConnectSession(k7NetworkSession* session, int flag) {
    if (!session)
        return;
    k7MutexGuard guard(m_Mutex);
    if (session->GetIsActive() != 0 && session->OnDestroy(flag))
        StoreWord(m_nSessionCount, m_nSessionCount - 1);
}

// The check and the detach are one step under the mutex that lends sessions, so the session
// cannot be lent to another connection between them.
int k7NetworkSessionManager::DisConnectConnection(k7NetworkSession* session, k7SocketHandle connection, int flag) {
    if (!session || connection == K7_INVALID_SOCKET)
        return 0;
    k7MutexGuard guard(m_Mutex);
    if (session->GetIsActive() == 0 || session->GetConnection() != connection || !session->OnDestroy(flag))
        return 0;
    StoreWord(m_nSessionCount, m_nSessionCount - 1);
    return 1;
}

void k7NetworkSessionManager::DisConnectAllSession() {
    for (int i = 0; i < m_nMaxSession; ++i)
        DisConnectSession(m_ppSession[i], 1);
}

int k7NetworkSessionManager::GetSessionCount() { return LoadWord(m_nSessionCount); }
