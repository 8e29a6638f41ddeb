// SoakHost: the server side of the soak, as a game server would run it: a pool of SoakSessions,
// a session manager and a server context listening on 127.0.0.1 (plain frames, TLS with a
// certificate made for the run, and frames after a PROXY header) and ::1, and host threads that push frames to sessions, kick
// sessions (a notice, then the disconnect) and stop and start the context.
//
// Ownership and threads: the host owns the sessions, the manager, the context and the run's
// certificate directory; Start, Stop and Shutdown run on the main thread; the activity threads
// run between StartActivity and StopActivity. Tallies are atomic; the id sets and the handle
// watch have their own mutex.
#pragma once
#include <k7Network/k7Network.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "soak_options.h"

namespace soak {

class SoakSession;

struct HostTally {
    std::atomic<long> welcomes{0}, echoes{0}, relays{0}, pushes{0}, bursts{0}, burstFrames{0}, burstRefused{0};
    std::atomic<long> byeReplies{0}, kicks{0}, drops{0}, violations{0}, restarts{0}, restartFailures{0};
    std::atomic<long> handleRepeats{0}, refusedConnects{0};
    std::atomic<long> minRepeatMs{-1};
    // peer addresses that hellos asked to check: ::1, made-up players of PROXY headers, wrong ones
    std::atomic<long> peersChecked{0}, playersChecked{0}, peersWrong{0};
    // TLS ends the server counted, summed over its runs (GetStatistics before each stop)
    std::atomic<long> tlsHandshakeFailures{0}, tlsHandshakeTimeouts{0}, tlsHandshakeLimit{0};
    std::atomic<long> tlsBadRecords{0}, tlsTruncations{0}, tlsNoData{0};
    std::atomic<long> idleClosed{0};    // connections the server ended for their silence (closedByIdle)
    std::atomic<long> proxyRefused{0};
    // WebSocket ends the server counted: refused upgrades (400, 404, 426), origins (403), frames
    std::atomic<long> wsUpgradeRefused{0}, wsOriginRefused{0}, wsFrameRefused{0}, wsSessionsStarted{0};  // PROXY headers refused: malformed, untrusted, late, over the cap
};

class SoakHost {
public:
    explicit SoakHost(const SoakOptions& options);
    ~SoakHost();
    SoakHost(const SoakHost&) = delete;
    SoakHost& operator=(const SoakHost&) = delete;

    // Makes the sessions, the manager and (with TLS) the certificates (Prepare), then starts the
    // context on free ports.
    bool Prepare(std::string& error);
    bool Start(std::string& error);
    // Where the client process finds the server: its ports and the CA of its certificate.
    void GiveClientsTheServer(SoakOptions& clientOptions) const;
    void StartActivity();
    void StopActivity();
    // Stops the context (acceptor, then workers).
    void Stop();
    // Disconnects what is left and releases the manager and the sessions.
    void Shutdown();

    int SessionCount();
    k7NetworkSessionManager* Manager() { return m_pManager; }
    SoakSession* PickSession(uint32_t random);

    void NoteKicked(uint32_t id);
    void NoteDropped(uint32_t id);
    bool WasKicked(uint32_t id);
    bool WasDropped(uint32_t id);
    // Called for every accepted connection: counts handle values seen again within 10 s.
    void NoteHandle(k7SocketHandle socket);
    // Frees the id sets and the handle watch (they grow with the run), once the checks have read
    // them, so that the end's memory figures are the server's, not this bookkeeping's.
    void ForgetBookkeeping();

    HostTally tally;

private:
    using Clock = std::chrono::steady_clock;

    struct Listener {
        const char* address;
        bool tls;
        bool proxy;     // expects a PROXY header from 127.0.0.1 or ::1
        bool webSocket; // a WebSocket listener for kWebSocketPath, pages of kWebSocketOrigin
        uint16_t port;  // 0 until the first start has it from the system
    };

    bool MakeCertificates(std::string& error);
    bool StartContext();
    // Adds the running context's TLS ends to the tally and stops it; m_ContextLock held.
    void StopContext();
    void Restart();
    void PushLoop(unsigned seed, int rate);
    void KickLoop(unsigned seed);
    void RefusedConnectLoop();
    void RestartLoop();
    // Sleeps up to d; false once the activity is to stop.
    bool Pause(Clock::duration d);

    SoakOptions m_Options;
    std::vector<SoakSession*> m_Sessions;
    k7List m_List;
    k7NetworkSessionManager* m_pManager = nullptr;
    std::mutex m_ContextLock;  // guards m_pContext against the restart thread
    k7NetworkServerContext* m_pContext = nullptr;
    std::vector<Listener> m_Listeners;
    std::string m_CertDir, m_CaFile, m_CertFile, m_KeyFile;  // empty without TLS

    std::atomic<bool> m_bActive{false};
    std::mutex m_PauseLock;
    std::condition_variable m_PauseWake;
    std::vector<std::thread> m_Threads;

    std::mutex m_IdLock;  // guards the two id sets
    std::unordered_set<uint32_t> m_Kicked, m_Dropped;

    std::mutex m_HandleLock;  // guards the handle watch
    std::unordered_map<k7SocketHandle, Clock::time_point> m_HandleSeen;
    std::deque<std::pair<Clock::time_point, k7SocketHandle>> m_HandleOrder;
};

}  // namespace soak
