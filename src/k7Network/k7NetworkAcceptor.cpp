#include "k7Network/k7NetworkAcceptor.h"

#include "k7Base/k7Net.h"
#include "k7Base/k7mem.h"
#include "k7Network/k7NetworkCompletionHandler.h"
#include "k7Network/k7NetworkServerSocket.h"
#include "k7Network/k7NetworkSessionManager.h"
#include "k7NetworkListenerSettings.h"
#include "k7NetworkWord.h"
#include "sys/net/k7sysCompletionPort.h"
#include "sys/os/k7sysError.h"
#include "sys/os/k7sysHandle.h"
#include "sys/net/k7sysPortCounters.h"
#include "sys/net/k7sysSocket.h"

#include <chrono>
#include <thread>

namespace {
constexpr int kBacklog = 0x7FFFFFFF;  // the platform's SOMAXCONN: the largest it allows
// Longest wait after a pass that found nothing; a stop ends it at once (the destructor shuts the
// listening sockets for receiving, which wakes it), so an idle acceptor costs nothing.
constexpr int32_t kIdleWaitUs = 1000000;
// Out of descriptors, a pass closes the waiting connections and the next pass comes this much
// later: the loop neither spins nor leaves clients without an answer, and it serves again as
// soon as descriptors are free.
constexpr int kShortageWaitMs = 50;
// Connections taken from one socket per visit at most: a socket with a queue is emptied in
// batches without paying the other sockets' poll times for each connection (under load each
// of those waits costs a trip through the scheduler, and the system's queue overflows while the
// thread sleeps on idle sockets), and no socket keeps the thread from the others.
constexpr int kAcceptsPerVisit = 64;
}

k7NetworkAcceptor::k7NetworkAcceptor()
    : m_bRun(0),
      m_pCompletionHandler(nullptr),
      m_pSessionManager(nullptr),
      m_nSocketCount(0),
      m_pPollTime(nullptr),
      m_ppServerSocket(nullptr) {}

// A copy has no thread and no sockets: they stay with the original alone.
k7NetworkAcceptor::k7NetworkAcceptor(const k7NetworkAcceptor& other)
    : k7Thread(other),
      m_bRun(0),
      m_pCompletionHandler(other.m_pCompletionHandler),
      m_pSessionManager(other.m_pSessionManager),
      m_nSocketCount(0),
      m_pPollTime(nullptr),
      m_ppServerSocket(nullptr) {}

k7NetworkAcceptor& k7NetworkAcceptor::operator=(const k7NetworkAcceptor& other) {
    if (this != &other) {
        k7Thread::operator=(other);
        m_pCompletionHandler = other.m_pCompletionHandler;
        m_pSessionManager = other.m_pSessionManager;
    }
    return *this;
}

k7NetworkAcceptor::~k7NetworkAcceptor() {
    StoreWord(m_bRun, 0);
    if (IsRunning())
        for (int i = 0; i < m_nSocketCount && m_ppServerSocket; ++i)
            if (m_ppServerSocket[i])
                k7sys::shutdown(m_ppServerSocket[i]->getListenSocket(), k7sys::SD_RECEIVE);
    WaitForFinish();
    for (int i = 0; i < m_nSocketCount && m_ppServerSocket; ++i) {
        if (m_ppServerSocket[i]) {
            m_ppServerSocket[i]->Release();
            m_ppServerSocket[i] = nullptr;
        }
    }
    if (m_pPollTime) {
        K7_FREE(m_pPollTime);
        m_pPollTime = nullptr;
    }
    if (m_ppServerSocket) {
        K7_FREE(m_ppServerSocket);
        m_ppServerSocket = nullptr;
    }
}

int k7NetworkAcceptor::OnCreate(uint8_t count, uint32_t* addresses, uint16_t* ports, uint8_t* pollTimes,
                                k7NetworkSessionManager* manager, k7NetworkCompletionHandler* handler) {
    return Start(count, addresses, nullptr, 0, ports, pollTimes, manager, handler);
}

int k7NetworkAcceptor::OnCreateAt(uint8_t count, const char* const* addresses, uint16_t* ports, uint8_t* pollTimes,
                                  k7NetworkSessionManager* manager, k7NetworkCompletionHandler* handler, int dualStack) {
    return Start(count, nullptr, addresses, dualStack, ports, pollTimes, manager, handler);
}

int k7NetworkAcceptor::Start(uint8_t count, const uint32_t* numbers, const char* const* texts, int dualStack,
                             uint16_t* ports, uint8_t* pollTimes, k7NetworkSessionManager* manager,
                             k7NetworkCompletionHandler* handler) {
    m_pSessionManager = manager;
    m_pCompletionHandler = handler;
    m_nSocketCount = count;
    size_t slots = count > 0 ? count : 1;
    m_ppServerSocket = static_cast<k7NetworkServerSocket**>(K7_ALLOC(sizeof(k7NetworkServerSocket*) * slots));
    m_pPollTime = static_cast<uint8_t*>(K7_ALLOC(slots));
    for (int i = 0; i < count; ++i)
        m_ppServerSocket[i] = nullptr;
    for (int i = 0; i < count; ++i) {
        m_ppServerSocket[i] = k7NetworkServerSocket::_NewObject();
        k7NetworkServerSocket* server = m_ppServerSocket[i];
        if (!(texts ? server->OnCreateAt(texts[i], ports[i], kBacklog, dualStack)
                    : server->OnCreate(numbers[i], ports[i], kBacklog)))
            return 0;
        if (ports[i] == 0)
            ports[i] = m_ppServerSocket[i]->getLocalPort();  // the host learns the port the system chose
        k7NetworkListenerSettings::ApplyToListener(handler, i, m_ppServerSocket[i]->getListenSocket(),
                                                   handler->getWorkerIOCPHandle());
        m_pPollTime[i] = pollTimes[i];
    }
    m_bRun = 1;
    k7Thread::Create("k7Acceptor", nullptr, 4096, nullptr, 3);
    return 1;
}

void k7NetworkAcceptor::BeforeRunning(void*) {}

void k7NetworkAcceptor::AfterRunning(void*) {}

// A pass visits every socket with its own poll time. A pass that found no connection is followed
// by one wait on all the sockets together, which ends at the first connection or at a stop: an
// idle acceptor sleeps instead of polling.
unsigned int k7NetworkAcceptor::OnRunning(void*) {
    bool shortage = false;  // in an episode of running out of descriptors (logged once)
    do {
        bool accepted = false;
        bool outOfDescriptors = false;
        for (int i = 0; i < m_nSocketCount; ++i) {
            AcceptResult result = VisitSocket(i);
            accepted |= result == AcceptResult::Connection;
            outOfDescriptors |= result == AcceptResult::OutOfDescriptors;
        }
        if (outOfDescriptors && !shortage)
            k7Net::GetError("[k7NetworkAcceptor::OnRunning] out of descriptors: closing waiting connections until some are free");
        shortage = outOfDescriptors || (shortage && !accepted);
        if (outOfDescriptors && LoadWord(m_bRun) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kShortageWaitMs));
        else if (!accepted && LoadWord(m_bRun) != 0)
            WaitForAnyConnection();
    } while (LoadWord(m_bRun) != 0);
    return 0;
}

void k7NetworkAcceptor::WaitForAnyConnection() {
    if (m_nSocketCount == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(kIdleWaitUs));
        return;
    }
    k7sys::FdSetOf<256> listening;
    for (int i = 0; i < m_nSocketCount; ++i)
        k7sys::FdSet(m_ppServerSocket[i]->getListenSocket(), &listening);
    k7os::timeval timeout{0, kIdleWaitUs};
    k7sys::select(0, listening.AsFdSet(), nullptr, nullptr, &timeout);
}

k7NetworkAcceptor::AcceptResult k7NetworkAcceptor::VisitSocket(int index) {
    AcceptResult result = AcceptFrom(index, m_pPollTime[index]);
    for (int taken = 1; result == AcceptResult::Connection && taken < kAcceptsPerVisit; ++taken) {
        AcceptResult next = AcceptFrom(index, 0);
        if (next != AcceptResult::Connection)
            return next == AcceptResult::OutOfDescriptors ? next : result;
    }
    return result;
}

k7NetworkAcceptor::AcceptResult k7NetworkAcceptor::AcceptFrom(int index, int32_t waitUs) {
    k7os::timeval timeout{0, waitUs};
    k7SockAddrIn peer{};
    int length = sizeof(peer);
    k7sys::WSASetLastError(0);
    k7SocketHandle socket = m_ppServerSocket[index]->AcceptConnection(&timeout, &peer, &length);
    if (socket == K7_INVALID_SOCKET) {
        if (k7sys::WSAGetLastError() != k7sys::WSAEMFILE && k7sys::WSAGetLastError() != k7sys::WSAENOBUFS)
            return AcceptResult::None;
        k7sys::RefuseWaitingConnections(m_ppServerSocket[index]->getListenSocket());
        k7sys::WSASetLastError(k7sys::WSAEMFILE);
        return AcceptResult::OutOfDescriptors;
    }
    // Answers leave as they are written: the layer gathers what one receive answers itself.
    int noDelay = 1;
    k7sys::setsockopt(socket, k7sys::IPPROTO_TCP, k7sys::TCP_NODELAY, reinterpret_cast<char*>(&noDelay), sizeof(noDelay));
    void* port = m_pCompletionHandler->getWorkerIOCPHandle();
    k7sys::PortCounters* counters = k7sys::CountersOfPort(port);
    if (counters)
        counters->Count(counters->accepted);
    uintptr_t key = m_pSessionManager->ConnectSession(socket, &peer);
    if (key != 0) {
        // The host may disconnect the session before it is associated: its end is counted all the same.
        if (!k7sys::ExpectAssociation(socket, port) && counters)
            counters->Count(counters->ended[static_cast<int>(k7sys::EndCause::None)]);
        m_pCompletionHandler->OnAddIOCP(k7sys::SocketAsHandle(socket), key);
        return AcceptResult::Connection;
    }
    if (counters)
        counters->Count(counters->refused);
    k7sys::shutdown(socket, k7sys::SD_BOTH);  // no free session: the connection is refused
    k7sys::closesocket(socket);
    return AcceptResult::Connection;
}
