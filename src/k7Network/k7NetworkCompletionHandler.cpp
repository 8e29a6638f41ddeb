#include "k7Network/k7NetworkCompletionHandler.h"

#include <atomic>
#include <cstring>

#include "k7Base/k7String.h"
#include "k7Base/k7mem.h"
#include "k7Network/k7NetworkIocpWorker.h"
#include "k7NetworkWord.h"
#include "sys/net/k7sysCompletionPort.h"

k7NetworkCompletionHandler::k7NetworkCompletionHandler()
    : m_ppIocpWorker(nullptr),
      m_ppWorkingSession(nullptr),
      m_hWorkerIOCP(nullptr),
      m_nWorkerCount(0),
      m_pSessionManager(nullptr) {}

// A copy starts without port, workers or table: they stay with the original alone.
k7NetworkCompletionHandler::k7NetworkCompletionHandler(const k7NetworkCompletionHandler& other)
    : k7ElementBase(other),
      m_ppIocpWorker(nullptr),
      m_ppWorkingSession(nullptr),
      m_hWorkerIOCP(nullptr),
      m_nWorkerCount(0),
      m_pSessionManager(other.m_pSessionManager) {}

k7NetworkCompletionHandler& k7NetworkCompletionHandler::operator=(const k7NetworkCompletionHandler& other) {
    if (this != &other) {
        k7ElementBase::operator=(other);
        m_pSessionManager = other.m_pSessionManager;
    }
    return *this;
}

k7NetworkCompletionHandler::~k7NetworkCompletionHandler() { OnDestroy(); }

int k7NetworkCompletionHandler::OnCreate(int count, k7NetworkSessionManager* manager) {
    m_pSessionManager = manager;
    m_hWorkerIOCP = k7sys::CreateIoCompletionPort(k7sys::INVALID_HANDLE_VALUE, nullptr, 0, static_cast<k7sys::DWORD>(count));
    if (!m_hWorkerIOCP)
        return 0;
    if (count < 0)
        count = 0;
    m_nWorkerCount = count;
    // The table exists before the first worker runs, so a worker never sees it missing.
    m_ppWorkingSession = static_cast<k7NetworkSession**>(K7_ALLOC(sizeof(k7NetworkSession*) * (count > 0 ? count : 1)));
    std::memset(m_ppWorkingSession, 0, sizeof(k7NetworkSession*) * (count > 0 ? count : 1));
    m_ppIocpWorker = static_cast<k7NetworkIocpWorker**>(K7_ALLOC(sizeof(k7NetworkIocpWorker*) * (count > 0 ? count : 1)));
    for (int i = 0; i < count; ++i) {
        k7NetworkIocpWorker* worker = k7NetworkIocpWorker::_NewObject();
        m_ppIocpWorker[i] = worker;
        worker->SetIocpHandle(m_hWorkerIOCP, manager, i, this);
        worker->m_bRun = 1;
        char name[64];
        k7String::Format(name, sizeof(name), "WorkIOCP%d", i);
        worker->Create(name, nullptr, 4096, nullptr, 3);
    }
    return 1;
}

int k7NetworkCompletionHandler::OnDestroy() {
    if (m_ppIocpWorker) {
        // Every loop is told to end before one empty completion per worker wakes them: a worker
        // woken by it leaves, so each takes one.
        for (int i = 0; i < m_nWorkerCount; ++i)
            StoreWord(m_ppIocpWorker[i]->m_bRun, 0);
        for (int i = 0; i < m_nWorkerCount && m_hWorkerIOCP; ++i)
            k7sys::PostQueuedCompletionStatus(m_hWorkerIOCP, 0, 0, nullptr);
        for (int i = 0; i < m_nWorkerCount; ++i) {
            m_ppIocpWorker[i]->Terminate(false);
            m_ppIocpWorker[i]->Release();  // the worker's destructor stops and joins its thread
            m_ppIocpWorker[i] = nullptr;
        }
        K7_FREE(m_ppIocpWorker);
        m_ppIocpWorker = nullptr;
    }
    if (m_ppWorkingSession) {
        K7_FREE(m_ppWorkingSession);
        m_ppWorkingSession = nullptr;
    }
    // The port goes once no worker waits on it; sockets still associated keep its inside alive
    // until they are closed.
    if (m_hWorkerIOCP) {
        k7sys::CloseHandle(m_hWorkerIOCP);
        m_hWorkerIOCP = nullptr;
    }
    m_nWorkerCount = 0;
    return 1;
}

void k7NetworkCompletionHandler::OnAddIOCP(void* handle, uintptr_t key) {
    k7sys::CreateIoCompletionPort(handle, m_hWorkerIOCP, key, 0);
}

void* k7NetworkCompletionHandler::getWorkerIOCPHandle() { return m_hWorkerIOCP; }

// A claim stores the session in its slot, then looks at every other slot: of two claims of one
// session, each stores before it looks, so at least one sees the other (both orders are
// sequentially consistent). A claim that meets no other takes no lock; one that meets a holder or
// a rival claim withdraws and is made again under m_Mutex, where rivals take turns: the first to
// find no other slot holding the session wins, so two claims that meet are never both refused.
// A worker claims with its own slot empty; a slot that held another session holds it again after
// a refused claim.
int k7NetworkCompletionHandler::AddWorkingSession(k7NetworkSession* session, int slot) {
    k7NetworkSession* const before = LoadWord(m_ppWorkingSession[slot]);
    if (before == session)
        return 0;
    if (TryClaim(session, slot, before))
        return 1;
    k7MutexGuard guard(m_Mutex);
    return TryClaim(session, slot, before) ? 1 : 0;
}

bool k7NetworkCompletionHandler::TryClaim(k7NetworkSession* session, int slot, k7NetworkSession* before) {
    std::atomic_ref<k7NetworkSession*> own(m_ppWorkingSession[slot]);
    own.store(session, std::memory_order_seq_cst);
    for (int i = 0; i < m_nWorkerCount; ++i) {
        if (i != slot && std::atomic_ref<k7NetworkSession*>(m_ppWorkingSession[i]).load(std::memory_order_seq_cst) == session) {
            own.store(before, std::memory_order_seq_cst);
            return false;
        }
    }
    return true;
}

void k7NetworkCompletionHandler::RemoveWorkingSession(int slot) {
    StoreWord(m_ppWorkingSession[slot], static_cast<k7NetworkSession*>(nullptr));
}
