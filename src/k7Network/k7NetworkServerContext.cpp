#include "k7Network/k7NetworkServerContext.h"

#include "k7Network/k7NetworkAcceptor.h"
#include "k7Network/k7NetworkCompletionHandler.h"
#include "k7Network/k7NetworkSessionManager.h"

k7NetworkServerContext::k7NetworkServerContext()
    : m_pAcceptor(nullptr), m_pCompletionHandler(nullptr), m_pSessionManager(nullptr) {}

// A copy starts empty: the server it would share stays with the original alone.
k7NetworkServerContext::k7NetworkServerContext(const k7NetworkServerContext& other)
    : k7ElementBase(other), m_pAcceptor(nullptr), m_pCompletionHandler(nullptr), m_pSessionManager(nullptr) {}

k7NetworkServerContext& k7NetworkServerContext::operator=(const k7NetworkServerContext& other) {
    if (this != &other)
        k7ElementBase::operator=(other);
    return *this;
}

k7NetworkServerContext::~k7NetworkServerContext() { Stop(); }

int k7NetworkServerContext::OnCreate(uint8_t count, uint32_t* addresses, uint16_t* ports, uint8_t* pollTimes,
                                     int workers, k7NetworkSessionManager* manager) {
    if (!manager)
        return 0;
    Stop();  // a second OnCreate first stops what the first one started
    m_pSessionManager = manager;
    m_pCompletionHandler = k7NetworkCompletionHandler::_NewObject();
    if (!m_pCompletionHandler->OnCreate(workers, manager))
        return 0;
    m_pAcceptor = k7NetworkAcceptor::_NewObject();
    return m_pAcceptor->OnCreate(count, addresses, ports, pollTimes, manager, m_pCompletionHandler) ? 1 : 0;
}

void k7NetworkServerContext::OnUpdate(int) {}

int k7NetworkServerContext::OnDestroy() {
    Stop();
    return 1;
}

void k7NetworkServerContext::Stop() {
    if (m_pAcceptor) {
        m_pAcceptor->Release();  // its destructor stops and joins the thread, then closes the sockets
        m_pAcceptor = nullptr;
    }
    if (m_pCompletionHandler) {
        m_pCompletionHandler->Release();  // its destructor stops and joins the workers
        m_pCompletionHandler = nullptr;
    }
    m_pSessionManager = nullptr;
}

int k7NetworkServerContext::GetSessionCount() { return m_pSessionManager ? m_pSessionManager->GetSessionCount() : 0; }
