/*
 * Runs the server under test and the threads that disturb it. Prepare builds what lasts for the
 * whole run (listener table, certificates, sessions, manager); StartContext builds the context on
 * top of it and StopContext takes it down, so a restart replaces the context alone. The activity
 * loops all sleep in Pause, which is also how StopActivity ends them. Sessions report kicks, drops
 * and handles back through the Note methods, and the host process reads these and the tally
 * afterwards. The order at the end is StopActivity, Stop, Shutdown.
 */
#include "soak_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <k7Base/k7Net.h>

#include "k7TlsTestPki.h"
#include "soak_session.h"
#include "soak_websocket.h"

namespace soak {
namespace {

constexpr auto kHandleWindow = std::chrono::seconds(10);
constexpr uint8_t kPollTimeUs = 100;

// One xorshift step. A state of 0 would stay 0 for ever, so the loops start from seed | 1, which
// cannot be 0.
uint32_t NextRandom(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

SoakHost::SoakHost(const SoakOptions& options) : m_Options(options) {}

// The three steps may have run already: StopActivity then finds no threads, StopContext no context
// and Shutdown no manager, and each returns without doing anything.
SoakHost::~SoakHost() {
    StopActivity();
    Stop();
    Shutdown();
}

bool SoakHost::Prepare(std::string& error) {
    k7NetworkRegisterMetas();
    // A listener's place in this table is also its index in the context's per-listener settings
    // and in the port array, so the table must not change once the context has started.
    m_Listeners = {{"127.0.0.1", false, false, false, 0}};
    if (!m_Options.noTls)
        m_Listeners.push_back({"127.0.0.1", true, false, false, 0});
    if (!m_Options.noIpv6)
        m_Listeners.push_back({"::1", false, false, false, 0});
    if (!m_Options.noProxy)
        m_Listeners.push_back({"127.0.0.1", false, true, false, 0});
    if (!m_Options.noWebSocket)
        m_Listeners.push_back({"127.0.0.1", false, false, true, 0});
    if (!m_Options.noWebSocket && !m_Options.noTls)
        m_Listeners.push_back({"127.0.0.1", true, false, true, 0});
    if (!m_Options.noTls && !MakeCertificates(error))
        return false;
    for (int i = 0; i < m_Options.SessionPool(); ++i) {
        m_Sessions.push_back(new SoakSession(this));
        m_Sessions.back()->AddRef();  // born without a reference: the host holds one
        m_List.Add(m_Sessions.back());
    }
    m_pManager = k7NetworkSessionManager::_NewObject();
    m_pManager->OnCreate(&m_List);
    return true;
}

// A CA and a server certificate for 127.0.0.1, made for this run in a directory of its own.
bool SoakHost::MakeCertificates(std::string& error) {
    // mkdtemp writes the name it made over the XXXXXX in this very string, so afterwards pattern
    // is the directory's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "k7soak-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        error = "cannot make a directory for the TLS certificates in " + std::filesystem::temp_directory_path().string();
        return false;
    }
    m_CertDir = pattern;
    k7test::TestPki pki(m_CertDir, "soak", "k7 soak CA");
    k7test::TestPki::Issued server = pki.Issue("server", {"localhost"}, {"127.0.0.1"});
    m_CaFile = pki.CaFile();
    m_CertFile = server.cert;
    m_KeyFile = server.key;
    return true;
}

void SoakHost::GiveClientsTheServer(SoakOptions& clientOptions) const {
    for (const Listener& listener : m_Listeners) {
        int& port = listener.webSocket           ? (listener.tls ? clientOptions.wssPort : clientOptions.wsPort)
                    : listener.tls               ? clientOptions.tlsPort
                    : listener.proxy             ? clientOptions.proxyPort
                    : listener.address[0] == ':' ? clientOptions.ipv6Port
                                                 : clientOptions.port;
        port = listener.port;
    }
    clientOptions.tlsCa = m_CaFile;
}

// Leaves either a listening context in m_pContext or a null pointer, never a half-made context. On
// failure the listeners' ports stay as they were, so the caller can simply try again with the same
// request.
bool SoakHost::StartContext() {
    std::vector<const char*> addresses;
    std::vector<uint16_t> ports;
    std::vector<uint8_t> pollTimes(m_Listeners.size(), kPollTimeUs);
    m_pContext = k7NetworkServerContext::_NewObject();
    for (const Listener& listener : m_Listeners) {
        // Taken before the push_back below, so it is the position this listener's address and port
        // are about to get.
        const uint8_t index = static_cast<uint8_t>(addresses.size());
        if (listener.tls)
            m_pContext->SetTlsCertificateFor(index, m_CertFile.c_str(), m_KeyFile.c_str());
        if (listener.proxy)
            m_pContext->SetProxyProtocolFor(index, "127.0.0.1, ::1");
        if (listener.webSocket)
            m_pContext->SetWebSocketFor(index, kWebSocketPath, kWebSocketOrigin);
        addresses.push_back(listener.address);
        ports.push_back(listener.port);
    }
    // A fifth of the clients' hang limit (2 s by default): a cut ClientHello's close comes well in
    // time, and a slowed server (a sanitizer's build) finishes the good handshakes.
    m_pContext->SetTlsHandshakeLimits(static_cast<uint32_t>(m_Options.hangMs / 5), 0);
    m_pContext->SetIdleTimeout(static_cast<uint32_t>(m_Options.IdleTimeout()));
    if (m_pContext->OnCreateAt(static_cast<uint8_t>(addresses.size()), addresses.data(), ports.data(),
                               pollTimes.data(), m_Options.workers, m_pManager, 0)) {
        // The array now holds the ports really in use. Keeping them makes the next StartContext
        // ask for the same ones, which the clients need: they are told the ports only once.
        for (size_t i = 0; i < m_Listeners.size(); ++i)
            m_Listeners[i].port = ports[i];
        return true;
    }
    m_pContext->OnDestroy();
    m_pContext->Release();
    m_pContext = nullptr;
    return false;
}

bool SoakHost::Start(std::string& error) {
    for (int attempt = 0; attempt < 20; ++attempt)
        if (StartContext())  // every port 0: the system picks free ones
            return true;
    int code = k7Net::GetLastError();
    error = std::string("the server context could not listen on 127.0.0.1 and ::1: ") + k7NetworkErrorText(code) +
            " (error " + std::to_string(code) + ")";
    return false;
}

// The figures must be read before OnDestroy and Release end the context that holds them. They are
// added, not assigned, because each restart brings a new context. The four causes of a refused
// PROXY header go into one count.
void SoakHost::StopContext() {
    if (!m_pContext)
        return;
    k7NetworkServerStatistics figures;
    if (m_pContext->GetStatistics(&figures)) {
        tally.tlsHandshakeFailures += static_cast<long>(figures.closedByTlsHandshakeFailure);
        tally.tlsHandshakeTimeouts += static_cast<long>(figures.closedByTlsHandshakeTimeout);
        tally.tlsHandshakeLimit += static_cast<long>(figures.closedByTlsHandshakeLimit);
        tally.tlsBadRecords += static_cast<long>(figures.closedByTlsBadRecord);
        tally.tlsTruncations += static_cast<long>(figures.closedByTlsTruncation);
        tally.tlsNoData += static_cast<long>(figures.closedByTlsNoData);
        tally.idleClosed += static_cast<long>(figures.closedByIdle);
        tally.wsUpgradeRefused += static_cast<long>(figures.closedByWebSocketUpgradeRefused);
        tally.wsOriginRefused += static_cast<long>(figures.closedByWebSocketOriginRefused);
        tally.wsFrameRefused += static_cast<long>(figures.closedByWebSocketFrameRefused);
        tally.wsSessionsStarted += static_cast<long>(figures.webSocketSessionsStarted);
        tally.proxyRefused += static_cast<long>(figures.closedByProxyHeaderMalformed + figures.closedByProxyHeaderUntrusted +
                                                figures.closedByProxyHeaderTimeout + figures.closedByProxyHeaderLimit);
    }
    m_pContext->OnDestroy();
    m_pContext->Release();
    m_pContext = nullptr;
}

void SoakHost::Stop() {
    std::lock_guard<std::mutex> guard(m_ContextLock);
    StopContext();
}

// The sessions go last: the manager works on the list of them until its OnDestroy, and only then
// does the host give up the reference it took in Prepare. Without a manager there is nothing to
// do, which makes a second call harmless.
void SoakHost::Shutdown() {
    if (!m_pManager)
        return;
    m_pManager->DisConnectAllSession();
    m_pManager->OnDestroy();
    m_pManager->Release();
    m_pManager = nullptr;
    for (SoakSession* s : m_Sessions)
        s->Release();
    m_Sessions.clear();
    if (!m_CertDir.empty()) {
        // With the error_code form a directory that cannot be removed does not throw, which
        // matters because the destructor comes through here.
        std::error_code ignored;
        std::filesystem::remove_all(m_CertDir, ignored);
        m_CertDir.clear();
    }
}

int SoakHost::SessionCount() { return m_pManager ? m_pManager->GetSessionCount() : 0; }

// Needs no lock: m_Sessions is filled in Prepare and emptied in Shutdown, and does not change
// while the activity threads run. It is null when the pool is empty, so callers test the result.
SoakSession* SoakHost::PickSession(uint32_t random) {
    return m_Sessions.empty() ? nullptr : m_Sessions[random % m_Sessions.size()];
}

void SoakHost::NoteKicked(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_IdLock);
    m_Kicked.insert(id);
}

void SoakHost::NoteDropped(uint32_t id) {
    tally.drops++;
    std::lock_guard<std::mutex> guard(m_IdLock);
    m_Dropped.insert(id);
}

bool SoakHost::WasKicked(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_IdLock);
    return m_Kicked.count(id) != 0;
}

bool SoakHost::WasDropped(uint32_t id) {
    std::lock_guard<std::mutex> guard(m_IdLock);
    return m_Dropped.count(id) != 0;
}

void SoakHost::NoteHandle(k7SocketHandle socket) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(m_HandleLock);
    // m_HandleOrder has one entry a sighting, oldest first, while m_HandleSeen has the latest
    // sighting of each value. A handle seen at 0 s and 6 s has two entries; when the first
    // expires, the map already says 6 s, so the times differ and the value stays watched until the
    // second expires.
    while (!m_HandleOrder.empty() && now - m_HandleOrder.front().first > kHandleWindow) {
        auto seen = m_HandleSeen.find(m_HandleOrder.front().second);
        if (seen != m_HandleSeen.end() && seen->second == m_HandleOrder.front().first)
            m_HandleSeen.erase(seen);
        m_HandleOrder.pop_front();
    }
    auto [seen, fresh] = m_HandleSeen.try_emplace(socket, now);
    if (!fresh) {
        long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - seen->second).count());
        tally.handleRepeats++;
        // -1 means no repeat so far. The load and the store are separate steps, and m_HandleLock
        // keeps two callers from mixing them.
        long least = tally.minRepeatMs.load();
        if (least < 0 || ms < least)
            tally.minRepeatMs = ms;
        seen->second = now;
    }
    m_HandleOrder.emplace_back(now, socket);
}

// Swapping with an empty container gives the memory back, where clear() may keep the bucket
// arrays. From here on WasKicked and WasDropped answer false for every earlier id.
void SoakHost::ForgetBookkeeping() {
    {
        std::lock_guard<std::mutex> guard(m_IdLock);
        std::unordered_set<uint32_t>().swap(m_Kicked);
        std::unordered_set<uint32_t>().swap(m_Dropped);
    }
    std::lock_guard<std::mutex> guard(m_HandleLock);
    std::unordered_map<k7SocketHandle, Clock::time_point>().swap(m_HandleSeen);
    std::deque<std::pair<Clock::time_point, k7SocketHandle>>().swap(m_HandleOrder);
}

// --- activity ------------------------------------------------------------------------------------

void SoakHost::StartActivity() {
    // Set before any thread starts, or a loop's first Pause would return false and end it.
    m_bActive = true;
    const int pushers = 2;
    // The rate is split and rounded up twice: for a pushRate of 500 each thread gets 251, and
    // PushLoop makes that 251 / 100 + 1 = 3 frames a round, so both together try at most about 600
    // a second.
    for (int i = 0; i < pushers && m_Options.pushRate > 0; ++i)
        m_Threads.emplace_back([this, i, pushers] { PushLoop(m_Options.seed * 7919u + i, m_Options.pushRate / pushers + 1); });
    if (m_Options.kickRate > 0)
        m_Threads.emplace_back([this] { KickLoop(m_Options.seed * 104729u + 3); });
    if (m_Options.restartEvery > 0)
        m_Threads.emplace_back([this] { RestartLoop(); });
    if (m_Options.refusedRate > 0)
        m_Threads.emplace_back([this] { RefusedConnectLoop(); });
}

void SoakHost::StopActivity() {
    {
        // The flag changes under the lock that Pause waits with. Otherwise a thread that had just
        // found it true but was not yet asleep could miss the wake-up and sleep out its whole
        // interval.
        std::lock_guard<std::mutex> guard(m_PauseLock);
        m_bActive = false;
    }
    m_PauseWake.notify_all();
    for (std::thread& t : m_Threads)
        t.join();
    m_Threads.clear();
}

bool SoakHost::Pause(Clock::duration d) {
    std::unique_lock<std::mutex> lock(m_PauseLock);
    m_PauseWake.wait_for(lock, d, [this] { return !m_bActive; });
    return m_bActive;
}

// Sends rate frames a second in rounds of 10 ms, each to a session picked at random.
void SoakHost::PushLoop(unsigned seed, int rate) {
    uint32_t state = seed | 1;
    const int perRound = rate / 100 + 1;
    while (Pause(std::chrono::milliseconds(10))) {
        for (int i = 0; i < perRound; ++i) {
            SoakSession* s = PickSession(NextRandom(state));
            if (s && s->Push())
                tally.pushes++;
        }
    }
}

void SoakHost::KickLoop(unsigned seed) {
    uint32_t state = seed | 1;
    // StartActivity starts this loop only for a kickRate above 0, so the division is defined. A
    // rate of 20 gives a wait of 50000 us.
    const auto every = std::chrono::microseconds(1000000 / m_Options.kickRate);
    while (Pause(every)) {
        // A session whose Kick returns false is passed over for another one; after 16 misses the
        // round ends without a kick, so a nearly empty pool does not keep the thread spinning.
        for (int tries = 0; tries < 16; ++tries) {
            SoakSession* s = PickSession(NextRandom(state));
            if (s && s->Kick()) {
                tally.kicks++;
                break;
            }
        }
    }
}

// A host's own outgoing connects that are refused: each one takes and frees the lowest free
// descriptor number, as the server's accepted connections do.
void SoakHost::RefusedConnectLoop() {
    int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, not listening: refuses
    // Port 0 lets the system choose; getsockname then puts the chosen port into address for the
    // connects below. The bound socket stays open during the loop, so the port stays taken.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
    k7NetworkClientSocket* client = k7NetworkClientSocket::_NewObject();
    const int perRound = m_Options.refusedRate / 100 + 1;
    while (Pause(std::chrono::milliseconds(10))) {
        for (int i = 0; i < perRound; ++i) {
            client->OnCreate(address.sin_addr.s_addr, ntohs(address.sin_port));
            tally.refusedConnects++;
        }
    }
    client->Release();
    ::close(closed);
}

void SoakHost::RestartLoop() {
    const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_Options.restartEvery));
    while (Pause(every))
        Restart();
}

// Stops the context, gives every registered connection its notice before the disconnect (the
// workers are gone: nobody else reads or answers them now), and starts the context again on the
// same port.
void SoakHost::Restart() {
    // Held for the whole restart, so a Stop on the main thread waits for it and then finds either
    // the new context or none.
    std::lock_guard<std::mutex> guard(m_ContextLock);
    const Clock::time_point start = Clock::now();
    StopContext();
    for (SoakSession* s : m_Sessions)
        if (s->Kick())
            tally.kicks++;
    m_pManager->DisConnectAllSession();
    // At 20 ms a try this goes on for about two seconds. If every try fails, m_pContext stays null
    // and the server is down until RestartLoop comes round again; StopContext accepts that.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (StartContext()) {
            tally.restarts++;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (took >= 1000)  // connects meanwhile wait in the system's queue
                std::fprintf(stderr, "[soak] a restart took %lld ms\n", static_cast<long long>(took));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the port may not be free yet
    }
    tally.restartFailures++;
}

}  // namespace soak
