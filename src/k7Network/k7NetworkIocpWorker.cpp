#include "k7Network/k7NetworkIocpWorker.h"

#include "k7Network/k7NetworkCompletionHandler.h"
#include "k7Network/k7NetworkSession.h"
#include "k7Network/k7NetworkSessionManager.h"
#include "k7NetworkWord.h"
#include "sys/net/k7sysCompletionPort.h"
#include "sys/os/k7sysError.h"
#include "sys/net/k7sysPortCounters.h"

#include <chrono>
#include <thread>

namespace {
// A worker waits for a completion (or the empty one of a stop) without passing on a timer, so an
// idle server costs no processor time; the run-gate wait costs nothing while it is signaled.
constexpr k7sys::DWORD kWaitMs = 1;
}

k7NetworkIocpWorker::k7NetworkIocpWorker()
    : m_hIOCP(nullptr), m_nWorkerIndex(-1), m_pSessionManager(nullptr), m_bRun(0), m_pCompletionHandler(nullptr) {}

k7NetworkIocpWorker::k7NetworkIocpWorker(const k7NetworkIocpWorker& other)
    : k7Thread(other),
      m_hIOCP(other.m_hIOCP),
      m_nWorkerIndex(other.m_nWorkerIndex),
      m_pSessionManager(other.m_pSessionManager),
      m_bRun(0),
      m_pCompletionHandler(other.m_pCompletionHandler) {}

k7NetworkIocpWorker& k7NetworkIocpWorker::operator=(const k7NetworkIocpWorker& other) {
    if (this != &other) {
        k7Thread::operator=(other);
        m_hIOCP = other.m_hIOCP;
        m_nWorkerIndex = other.m_nWorkerIndex;
        m_pSessionManager = other.m_pSessionManager;
        m_pCompletionHandler = other.m_pCompletionHandler;
    }
    return *this;
}

k7NetworkIocpWorker::~k7NetworkIocpWorker() { Stop(); }

// The loop ends after the pass in progress: an empty completion ends the wait of the dequeue. It
// may be taken by another worker of the port (which drops it), so one is posted until this
// thread has left.
void k7NetworkIocpWorker::Stop() {
    StoreWord(m_bRun, 0);
    while (IsRunning() && m_hIOCP) {
        k7sys::PostQueuedCompletionStatus(m_hIOCP, 0, 0, nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    WaitForFinish();
}

void k7NetworkIocpWorker::SetIocpHandle(void* port, k7NetworkSessionManager* manager, int index,
                                        k7NetworkCompletionHandler* handler) {
    m_hIOCP = port;
    m_pSessionManager = manager;
    m_nWorkerIndex = index;
    m_pCompletionHandler = handler;
}

void k7NetworkIocpWorker::BeforeRunning(void*) {}

void k7NetworkIocpWorker::AfterRunning(void*) {}

unsigned int k7NetworkIocpWorker::OnRunning(void*) {
    k7sys::BindWorkerCounters(m_hIOCP, m_nWorkerIndex);  // this thread counts as worker m_nWorkerIndex
    do {
        uintptr_t key = 0;
        k7sys::OVERLAPPED* record = nullptr;
        k7sys::DWORD bytes = 0;
        k7sys::BOOL dequeued = k7sys::GetQueuedCompletionStatus(m_hIOCP, &bytes, &key, &record, k7sys::INFINITE);
        if (dequeued && key != 0 && bytes != 0 && record)
            HandleRead(bytes, key, static_cast<OVERLAPPED2*>(record));
        else if (!(dequeued && key == 0))
            HandleFailure(key);
        // The run gate: signaled while the thread is not suspended, so this costs nothing then.
        k7sys::WaitForSingleObject(static_cast<k7Handle*>(m_hThread), kWaitMs);
    } while (LoadWord(m_bRun) != 0);
    return 0;
}

void k7NetworkIocpWorker::HandleRead(uint32_t bytes, uintptr_t key, OVERLAPPED2* record) {
    auto* session = reinterpret_cast<k7NetworkSession*>(key);
    if (record->IoType != K7_IO_READ || session->GetIsActive() == 0)
        return;  // a finished write, or a session already let go
    if (!m_pCompletionHandler->AddWorkingSession(session, m_nWorkerIndex))
        return;
    StoreWord(session->m_nWorkingIndex, m_nWorkerIndex);
    session->Dispatch(bytes);
    StoreWord(session->m_nWorkingIndex, -1);
    m_pCompletionHandler->RemoveWorkingSession(m_nWorkerIndex);
    session->WaitPacketReceive();
}

// A failed completion, or one without bytes (the peer closed), ends the connection; an aborted
// one and a wait that ran out (no key) do not.
void k7NetworkIocpWorker::HandleFailure(uintptr_t key) {
    if (key == 0 || k7sys::GetLastError() == k7sys::ERROR_OPERATION_ABORTED)
        return;
    auto* session = reinterpret_cast<k7NetworkSession*>(key);
    if (!m_pCompletionHandler->AddWorkingSession(session, m_nWorkerIndex))
        return;
    StoreWord(session->m_nWorkingIndex, m_nWorkerIndex);
    m_pSessionManager->DisConnectSession(session, 0);
    StoreWord(session->m_nWorkingIndex, -1);
    m_pCompletionHandler->RemoveWorkingSession(m_nWorkerIndex);
}
