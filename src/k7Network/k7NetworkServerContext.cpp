#include "k7Network/k7NetworkServerContext.h"

#include "k7Network/k7NetworkAcceptor.h"
#include "k7Network/k7NetworkCompletionHandler.h"
#include "k7Network/k7NetworkSessionManager.h"
#include "k7NetworkListenerSettings.h"
#include "sys/net/k7sysPortCounters.h"

k7NetworkServerContext::k7NetworkServerContext()
    : m_pAcceptor(nullptr), m_pCompletionHandler(nullptr), m_pSessionManager(nullptr) {}

// A copy starts empty: the server it would share stays with the original alone.
k7NetworkServerContext::k7NetworkServerContext(const k7NetworkServerContext& other)
    : k7ElementBase(other), m_pAcceptor(nullptr), m_pCompletionHandler(nullptr), m_pSessionManager(nullptr) {}

// Only the base part is assigned: a server already running in the target keeps running, and the
// source's server is not shared.
k7NetworkServerContext& k7NetworkServerContext::operator=(const k7NetworkServerContext& other) {
    if (this != &other)
        k7ElementBase::operator=(other);
    return *this;
}

// Stop comes before Forget so that the acceptor thread and the workers are joined before the
// settings held for this object are dropped.
k7NetworkServerContext::~k7NetworkServerContext() {
    Stop();
    k7NetworkListenerSettings::Forget(this);
}

// Returns 1 only when both the workers and the acceptor started. If the acceptor fails, the
// handler and the manager pointer stay set until the next Stop, which a new OnCreate, OnDestroy or
// the destructor runs.
int k7NetworkServerContext::OnCreate(uint8_t count, uint32_t* addresses, uint16_t* ports, uint8_t* pollTimes,
                                     int workers, k7NetworkSessionManager* manager) {
    if (!StartWorkers(workers, manager))
        return 0;
    return m_pAcceptor->OnCreate(count, addresses, ports, pollTimes, manager, m_pCompletionHandler) ? 1 : 0;
}

// Differs from OnCreate in taking addresses as text, with one dualStack choice for the whole list.
int k7NetworkServerContext::OnCreateAt(uint8_t count, const char* const* addresses, uint16_t* ports,
                                       uint8_t* pollTimes, int workers, k7NetworkSessionManager* manager,
                                       int dualStack) {
    if (!StartWorkers(workers, manager))
        return 0;
    return m_pAcceptor->OnCreateAt(count, addresses, ports, pollTimes, manager, m_pCompletionHandler, dualStack) ? 1
                                                                                                                 : 0;
}

// The handler comes first: its port and workers exist before the acceptor associates a socket.
bool k7NetworkServerContext::StartWorkers(int workers, k7NetworkSessionManager* manager) {
    // Tested before Stop, so a call with a null manager fails without disturbing a server that is
    // already running.
    if (!manager)
        return false;
    Stop();  // a second OnCreate first stops what the first one started
    m_pSessionManager = manager;
    m_pCompletionHandler = k7NetworkCompletionHandler::_NewObject();
    // On failure m_pAcceptor is still null, so callers must return before using it; the handler
    // stays in its member for Stop to release.
    if (!m_pCompletionHandler->OnCreate(workers, manager))
        return false;
    k7NetworkListenerSettings::Bind(this, m_pCompletionHandler);  // read by the acceptor before it accepts
    m_pAcceptor = k7NetworkAcceptor::_NewObject();
    return true;
}

void k7NetworkServerContext::OnUpdate(int) {}

int k7NetworkServerContext::OnDestroy() {
    Stop();
    return 1;
}

// Undoes StartWorkers in reverse: the acceptor was given the handler, so it has to be gone before
// the handler is released. Each pointer is cleared after its release, which makes a repeated Stop
// do nothing.
void k7NetworkServerContext::Stop() {
    if (m_pAcceptor) {
        m_pAcceptor->Release();  // its destructor stops and joins the thread, then closes the sockets
        m_pAcceptor = nullptr;
    }
    if (m_pCompletionHandler) {
        // The handler's address is the key of the binding, so it is removed while the handler
        // still exists.
        k7NetworkListenerSettings::Unbind(m_pCompletionHandler);
        m_pCompletionHandler->Release();  // its destructor stops and joins the workers
        m_pCompletionHandler = nullptr;
    }
    // The manager is borrowed, so only the pointer is dropped; GetSessionCount answers 0 from here
    // on.
    m_pSessionManager = nullptr;
}

// Passes -1 where SetTlsCertificateFor passes a listener index. That index is a uint8_t, 0 to 255,
// so the two forms cannot collide.
int k7NetworkServerContext::SetTlsCertificate(const char* certChainPemFile, const char* keyPemFile,
                                              const char* clientCaFile) {
    return k7NetworkListenerSettings::SetCertificate(this, -1, certChainPemFile, keyPemFile, clientCaFile);
}

int k7NetworkServerContext::SetTlsCertificateFor(uint8_t index, const char* certChainPemFile, const char* keyPemFile,
                                                 const char* clientCaFile) {
    return k7NetworkListenerSettings::SetCertificate(this, index, certChainPemFile, keyPemFile, clientCaFile);
}

void k7NetworkServerContext::SetTlsHandshakeLimits(uint32_t timeoutMs, uint32_t maxInProgress) {
    k7NetworkListenerSettings::SetHandshakeLimits(this, timeoutMs, maxInProgress);
}

void k7NetworkServerContext::SetTlsHandshakesPerAddress(uint32_t maxPerAddress) {
    k7NetworkListenerSettings::SetHandshakesPerAddress(this, maxPerAddress);
}

// Uses the same -1 convention as SetTlsCertificate.
int k7NetworkServerContext::SetProxyProtocol(const char* trustedFrom) {
    return k7NetworkListenerSettings::SetProxyProtocol(this, -1, trustedFrom);
}

int k7NetworkServerContext::SetProxyProtocolFor(uint8_t index, const char* trustedFrom) {
    return k7NetworkListenerSettings::SetProxyProtocol(this, index, trustedFrom);
}

void k7NetworkServerContext::SetProxyHeaderTimeout(uint32_t timeoutMs) {
    k7NetworkListenerSettings::SetProxyHeaderTimeout(this, timeoutMs);
}

void k7NetworkServerContext::SetIdleTimeout(uint32_t timeoutMs) {
    k7NetworkListenerSettings::SetIdleTimeout(this, timeoutMs);
}

int k7NetworkServerContext::SetWebSocket(const char* path, const char* origins, const char* subprotocol) {
    return k7NetworkListenerSettings::SetWebSocket(this, -1, path, origins, subprotocol);
}

int k7NetworkServerContext::SetWebSocketFor(uint8_t index, const char* path, const char* origins, const char* subprotocol) {
    return k7NetworkListenerSettings::SetWebSocket(this, index, path, origins, subprotocol);
}

void k7NetworkServerContext::SetWebSocketLimits(uint32_t upgradeTimeoutMs, uint32_t maxUpgrades, uint32_t maxMessageBytes) {
    k7NetworkListenerSettings::SetWebSocketLimits(this, upgradeTimeoutMs, maxUpgrades, maxMessageBytes);
}

int k7NetworkServerContext::GetSessionCount() { return m_pSessionManager ? m_pSessionManager->GetSessionCount() : 0; }

namespace {

// Time a worker has spent not waiting for work, by now.
int64_t BusyNs(const k7sys::ThreadTally& tally, int64_t now) {
    // Zero means no thread has been bound to this tally yet, so there is no time to account for.
    const int64_t since = tally.boundAtNs.load(std::memory_order_relaxed);
    if (since == 0 || now <= since)
        return 0;
    const int64_t waitingSince = tally.idleSinceNs.load(std::memory_order_relaxed);
    // Finished waits are in idleNs and a current one is added on top. Bound at 100, now 1100,
    // idleNs 300 and waiting since 1000 gives 400 idle and 600 busy.
    int64_t idle = tally.idleNs.load(std::memory_order_relaxed);
    if (waitingSince != 0 && waitingSince < now)
        idle += now - waitingSince;  // the wait in progress
    // The worker keeps running while its fields are loaded one by one. A wait that ends between
    // the two idle loads is counted twice, which can push busy below zero, so the result is held
    // between 0 and the time since binding.
    const int64_t busy = (now - since) - idle;
    return busy < 0 ? 0 : busy > now - since ? now - since : busy;
}

// Keeps the result between 0 and 1 and avoids dividing by zero. A negative part is possible when
// two busy samples are subtracted.
double Share(int64_t part, int64_t whole) {
    if (whole <= 0 || part <= 0)
        return 0;
    return part >= whole ? 1.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Expects serverId and sampledAtNs to be filled in already, since they decide whether the earlier
// snapshot can be compared.
void ReadWorkers(k7sys::PortCounters& counters, const k7NetworkServerStatistics& earlier,
                 k7NetworkServerStatistics* stats) {
    const int64_t now = stats->sampledAtNs;
    // An empty snapshot, one from another server run or one not older than this sample is no
    // baseline; the shares then cover the time since each worker was bound.
    const bool sameRun = earlier.serverId == stats->serverId && earlier.sampledAtNs > 0 && earlier.sampledAtNs < now;
    // This is the full count, while the loop fills at most kMaxWorkers entries, so readers of
    // workers[] must apply that limit as well.
    stats->workerCount = counters.Workers();
    for (int i = 0; i < counters.Workers() && i < k7NetworkServerStatistics::kMaxWorkers; ++i) {
        k7sys::ThreadTally& tally = counters.Worker(i);
        k7NetworkServerStatistics::Worker& worker = stats->workers[i];
        worker.completions = tally.completions.load(std::memory_order_relaxed);
        const int64_t busy = BusyNs(tally, now);
        worker.busyNs = static_cast<uint64_t>(busy);
        if (sameRun && i < earlier.workerCount) {
            // Busy time gained divided by time passed: from 600 to 900 over an interval of 1000
            // gives 0.3.
            worker.busyShare = Share(busy - static_cast<int64_t>(earlier.workers[i].busyNs), now - earlier.sampledAtNs);
        } else {
            const int64_t since = tally.boundAtNs.load(std::memory_order_relaxed);
            worker.busyShare = since != 0 ? Share(busy, now - since) : 0;
        }
    }
}

void ReadServer(k7sys::PortCounters& counters, k7NetworkServerStatistics* stats) {
    using k7sys::EndCause;
    using k7sys::ThreadTally;
    constexpr auto relaxed = std::memory_order_relaxed;
    stats->sessions = counters.live.load(relaxed);
    stats->peakSessions = counters.peakLive.load(relaxed);
    stats->accepted = counters.accepted.load(relaxed);
    stats->refused = counters.refused.load(relaxed);
    stats->closedByPeer = counters.ended[static_cast<int>(EndCause::Peer)].load(relaxed);
    stats->closedByHost = counters.ended[static_cast<int>(EndCause::None)].load(relaxed);
    stats->closedBySlowPeer = counters.ended[static_cast<int>(EndCause::SlowPeer)].load(relaxed);
    stats->closedByIdle = counters.ended[static_cast<int>(EndCause::Idle)].load(relaxed);
    stats->closedByFramingError = counters.ended[static_cast<int>(EndCause::Framing)].load(relaxed);
    stats->closedByTlsHandshakeFailure = counters.ended[static_cast<int>(EndCause::TlsHandshakeFailed)].load(relaxed);
    stats->closedByTlsHandshakeTimeout = counters.ended[static_cast<int>(EndCause::TlsHandshakeTimedOut)].load(relaxed);
    stats->closedByTlsHandshakeLimit = counters.ended[static_cast<int>(EndCause::TlsHandshakeLimit)].load(relaxed);
    stats->closedByTlsBadRecord = counters.ended[static_cast<int>(EndCause::TlsBadRecord)].load(relaxed);
    stats->closedByTlsTruncation = counters.ended[static_cast<int>(EndCause::TlsTruncated)].load(relaxed);
    stats->closedByTlsHandshakeEvicted = counters.ended[static_cast<int>(EndCause::TlsHandshakeEvicted)].load(relaxed);
    stats->closedByTlsNoData = counters.ended[static_cast<int>(EndCause::TlsNoData)].load(relaxed);
    stats->closedByProxyHeaderMalformed = counters.ended[static_cast<int>(EndCause::ProxyHeaderMalformed)].load(relaxed);
    stats->closedByProxyHeaderUntrusted = counters.ended[static_cast<int>(EndCause::ProxyHeaderUntrusted)].load(relaxed);
    stats->closedByProxyHeaderTimeout = counters.ended[static_cast<int>(EndCause::ProxyHeaderTimedOut)].load(relaxed);
    stats->closedByProxyHeaderLimit = counters.ended[static_cast<int>(EndCause::ProxyHeaderLimit)].load(relaxed);
    stats->closedByWebSocketUpgradeRefused = counters.ended[static_cast<int>(EndCause::WebSocketUpgradeRefused)].load(relaxed);
    stats->closedByWebSocketOriginRefused = counters.ended[static_cast<int>(EndCause::WebSocketOriginRefused)].load(relaxed);
    stats->closedByWebSocketUpgradeTimeout = counters.ended[static_cast<int>(EndCause::WebSocketUpgradeTimedOut)].load(relaxed);
    stats->closedByWebSocketUpgradeLimit = counters.ended[static_cast<int>(EndCause::WebSocketUpgradeLimit)].load(relaxed);
    stats->closedByWebSocketFrameRefused = counters.ended[static_cast<int>(EndCause::WebSocketFrameRefused)].load(relaxed);
    stats->webSocketSessions = counters.webSocketLive.load(relaxed);
    stats->webSocketSessionsStarted = counters.webSocketStarted.load(relaxed);
    stats->framesReceived = counters.Sum(&ThreadTally::framesReceived);
    stats->bytesReceived = counters.Sum(&ThreadTally::bytesReceived);
    stats->framesSent = counters.Sum(&ThreadTally::framesSent);
    stats->bytesSent = counters.Sum(&ThreadTally::bytesSent);
    stats->queuedBytes = counters.queuedBytes.load(relaxed);
    stats->peakQueuedBytes = counters.peakQueuedBytes.load(relaxed);
    stats->writesRefused = counters.writesRefused.load(relaxed);
}

}  // namespace

int k7NetworkServerContext::GetStatistics(k7NetworkServerStatistics* stats, const k7NetworkServerStatistics* previous) {
    k7sys::PortCounters* counters =
        m_pCompletionHandler ? k7sys::CountersOfPort(m_pCompletionHandler->getWorkerIOCPHandle()) : nullptr;
    // Without a running handler there is no port to read; the call returns 0 and leaves *stats as
    // it was.
    if (!stats || !counters)
        return 0;
    // Copied before *stats is cleared, so a caller may pass the same object as both the result and
    // the previous sample.
    const k7NetworkServerStatistics earlier = previous ? *previous : k7NetworkServerStatistics{};
    *stats = k7NetworkServerStatistics{};
    stats->serverId = counters->PortId();
    // One timestamp serves both the uptime and the worker shares, so it must be set before
    // ReadWorkers runs.
    stats->sampledAtNs = k7sys::MonotonicNs();
    stats->uptimeNs = stats->sampledAtNs - counters->CreatedAtNs();
    ReadServer(*counters, stats);
    ReadWorkers(*counters, earlier, stats);
    return 1;
}
