#include "soak_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include <k7Base/k7Net.h>

#include "soak_session.h"

namespace soak {
namespace {

constexpr auto kHandleWindow = std::chrono::seconds(10);
constexpr uint8_t kPollTimeUs = 100;

// A port on 127.0.0.1 that was free a moment ago: the context takes a port number, not a socket.
uint16_t FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

uint32_t NextRandom(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

SoakHost::SoakHost(const SoakOptions& options) : m_Options(options) {}

SoakHost::~SoakHost() {
    StopActivity();
    Stop();
    Shutdown();
}

void SoakHost::Prepare() {
    k7NetworkRegisterMetas();
    for (int i = 0; i < m_Options.SessionPool(); ++i) {
        m_Sessions.push_back(new SoakSession(this));
        m_Sessions.back()->AddRef();  // born without a reference: the host holds one
        m_List.Add(m_Sessions.back());
    }
    m_pManager = k7NetworkSessionManager::_NewObject();
    m_pManager->OnCreate(&m_List);
}

bool SoakHost::StartContext() {
    uint32_t address = inet_addr("127.0.0.1");
    uint8_t pollTime = kPollTimeUs;
    m_pContext = k7NetworkServerContext::_NewObject();
    if (m_pContext->OnCreate(1, &address, &m_nPort, &pollTime, m_Options.workers, m_pManager))
        return true;
    m_pContext->OnDestroy();
    m_pContext->Release();
    m_pContext = nullptr;
    return false;
}

bool SoakHost::Start(std::string& error) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        m_nPort = FreeLoopbackPort();
        if (m_nPort && StartContext())
            return true;
    }
    int code = k7Net::GetLastError();
    error = std::string("the server context could not listen on 127.0.0.1: ") + k7NetworkErrorText(code) +
            " (error " + std::to_string(code) + ")";
    return false;
}

void SoakHost::Stop() {
    std::lock_guard<std::mutex> guard(m_ContextLock);
    if (m_pContext) {
        m_pContext->OnDestroy();
        m_pContext->Release();
        m_pContext = nullptr;
    }
}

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
}

int SoakHost::SessionCount() { return m_pManager ? m_pManager->GetSessionCount() : 0; }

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
        long least = tally.minRepeatMs.load();
        if (least < 0 || ms < least)
            tally.minRepeatMs = ms;
        seen->second = now;
    }
    m_HandleOrder.emplace_back(now, socket);
}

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
    m_bActive = true;
    const int pushers = 2;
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
    const auto every = std::chrono::microseconds(1000000 / m_Options.kickRate);
    while (Pause(every)) {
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
    std::lock_guard<std::mutex> guard(m_ContextLock);
    if (m_pContext) {
        m_pContext->OnDestroy();
        m_pContext->Release();
        m_pContext = nullptr;
    }
    for (SoakSession* s : m_Sessions)
        if (s->Kick())
            tally.kicks++;
    m_pManager->DisConnectAllSession();
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (StartContext()) {
            tally.restarts++;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the port may not be free yet
    }
    tally.restartFailures++;
}

}  // namespace soak
