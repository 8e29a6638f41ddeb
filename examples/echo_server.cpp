// echo_server: a completion-port TCP server that answers every frame with the same frame.
//
//   echo_server [--port 7000] [--bind 127.0.0.1] [--workers 2] [--sessions 1000] [--poll 100]
//               [--stats FILE] [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
//               [--proxy-protocol FROM] [--websocket PATH [--ws-origin ORIGINS]] [--peers]
//   (--help explains each option)
//
// The host's part is all here: a session class with its parser, the pool of sessions, the session
// manager and the server context. Once a second it prints the live sessions, the messages echoed
// per second and the main figures of the server's statistics (and with --stats rewrites FILE with
// all of them as Prometheus text, for node_exporter's textfile collector); Ctrl-C (SIGINT) or
// SIGTERM stops it cleanly. Port 0 lets the system choose
// (the first line names the port). With --tls-cert and --tls-key its clients speak TLS and the
// frames inside are the same. Behind a load balancer that sends the PROXY protocol (HAProxy's
// send-proxy-v2; examples/haproxy), --proxy-protocol names the balancer's addresses and the
// sessions see the players' addresses; --websocket serves browser players (ws://, or wss:// with
// TLS) whose page is one of --ws-origin; --peers prints each one. Exit status: 0 after a clean
// stop, 1 when it cannot listen (the reason is printed), 2 for a bad command line, a --stats file
// it cannot write, TLS files it cannot use, a --proxy-protocol list or a WebSocket setting it
// cannot read.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "k7Base/k7Net.h"
#include "k7CommandLine.h"
#include "k7Network/k7Network.h"

namespace {

std::atomic<long> g_nMessages{0};
k7NetworkSessionManager* g_pManager = nullptr;
bool g_bPrintPeers = false;  // set before the server starts

class EchoSession : public k7NetworkSession {
public:
    int OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) override {
        int created = k7NetworkSession::OnCreate(socket, peer);
        if (g_bPrintPeers)
            PrintPeer();
        return created;
    }

    int PacketParsing(char* data, int count) override {
        int frame = k7NetworkPacket::FrameSizeOf(data);
        if (frame > k7NetworkPacket::kBufferSize) {  // not our framing: drop the peer
            EndForFramingError();
            return 0;
        }
        if (frame > count)
            return 0;  // wait for the rest of the frame
        m_Packet.CopyToBuffer(data, frame, 0);
        SendPacketMessage(&m_Packet);
        g_nMessages.fetch_add(1, std::memory_order_relaxed);
        return frame;
    }

private:
    // "connection from ADDRESS:PORT", the address as the session sees it (the player's, behind a
    // balancer that sends the PROXY protocol).
    void PrintPeer() {
        k7SockAddrStorage address;
        char text[64];
        if (!GetPeerAddress(&address) || !GetPeerText(text, sizeof(text)))
            return;
        uint16_t port;  // right after the family in either family's record, network byte order
        std::memcpy(&port, address.ss_data, sizeof(port));
        const bool six = std::strchr(text, ':') != nullptr;
        std::printf("connection from %s%s%s:%u\n", six ? "[" : "", text, six ? "]" : "", ntohs(port));
        std::fflush(stdout);
    }

    k7NetworkPacket m_Packet;  // only the worker dispatching this session uses it
};

// Stops the server (acceptor, then workers), then detaches and releases what the host made.
void Teardown(k7NetworkServerContext* server, std::vector<EchoSession*>& sessions) {
    server->OnDestroy();
    server->Release();
    g_pManager->DisConnectAllSession();
    g_pManager->OnDestroy();
    g_pManager->Release();
    for (EchoSession* session : sessions)
        session->Release();
}

// The rest of the console line: traffic, back-pressure, ends and how busy each worker was.
void PrintFigures(const k7NetworkServerStatistics& now, const k7NetworkServerStatistics& before) {
    double seconds = (now.sampledAtNs - before.sampledAtNs) / 1e9;
    double closed = double(now.closedByPeer + now.closedByHost + now.closedBySlowPeer + now.closedByFramingError +
                           now.closedByTlsHandshakeFailure + now.closedByTlsHandshakeTimeout +
                           now.closedByTlsHandshakeLimit + now.closedByTlsBadRecord + now.closedByTlsTruncation +
                           now.closedByTlsHandshakeEvicted + now.closedByTlsNoData +
                           now.closedByProxyHeaderMalformed + now.closedByProxyHeaderUntrusted +
                           now.closedByProxyHeaderTimeout + now.closedByProxyHeaderLimit +
                           now.closedByWebSocketUpgradeRefused + now.closedByWebSocketOriginRefused +
                           now.closedByWebSocketUpgradeTimeout + now.closedByWebSocketUpgradeLimit +
                           now.closedByWebSocketFrameRefused);
    std::printf(" (peak %lld), in %.1f MB/s, out %.1f MB/s, queued %lld B, closed %.0f, refused %llu, busy",
                static_cast<long long>(now.peakSessions), (now.bytesReceived - before.bytesReceived) / seconds / 1e6,
                (now.bytesSent - before.bytesSent) / seconds / 1e6, static_cast<long long>(now.queuedBytes), closed,
                static_cast<unsigned long long>(now.refused));
    for (int i = 0; i < now.workerCount && i < 8; ++i)
        std::printf(" %.0f%%", now.workers[i].busyShare * 100);
    std::printf(now.workerCount > 8 ? " ...\n" : "\n");
}

// SIGINT and SIGTERM wait, blocked in every thread, for the main thread to take them: set before
// the server's threads start, so they inherit it.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Waits until the next report is due or a stop signal comes (true).
bool WaitForStop(std::chrono::steady_clock::time_point until) {
    const sigset_t signals = StopSignals();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        if (sigtimedwait(&signals, nullptr, &timeout) > 0)
            return true;
    }
}

// Once a second prints the live sessions, the messages echoed per second and the main figures,
// and rewrites the statistics file, until SIGINT or SIGTERM.
void Report(k7NetworkServerContext* server, const char* statsPath) {
    long last = 0;
    auto tick = std::chrono::steady_clock::now();
    k7NetworkServerStatistics before, now;
    server->GetStatistics(&before);
    bool fileFailed = false;
    while (!WaitForStop(tick + std::chrono::seconds(1))) {
        auto clock = std::chrono::steady_clock::now();
        long total = g_nMessages.load();
        double seconds = std::chrono::duration<double>(clock - tick).count();
        server->GetStatistics(&now, &before);
        std::printf("sessions %d, %.0f messages/s", server->GetSessionCount(), (total - last) / seconds);
        PrintFigures(now, before);
        std::fflush(stdout);
        if (statsPath) {
            bool written = now.WritePrometheusFile(statsPath) != 0;
            if (!written && !fileFailed)  // said once until writing works again
                std::fprintf(stderr, "echo_server: cannot write %s: %s\n", statsPath,
                             k7NetworkErrorText(k7Net::GetLastSystemError(), K7_CODE_SYSTEM));
            fileFailed = !written;
        }
        before = now;
        last = total;
        tick = clock;
    }
}

const char* const kSummary =
    "A completion-port TCP server (on 127.0.0.1 unless --bind says otherwise) that answers every\n"
    "frame with the same frame. Once a\n"
    "second it prints the live sessions, the messages echoed per second and the main figures of the\n"
    "server's statistics. Ctrl-C (SIGINT) or SIGTERM stops it cleanly.\n";

const char* const kExitStatus =
    "exit status: 0 after a clean stop, 1 when it cannot listen (the reason is printed), 2 for a bad\n"
    "command line, a --stats file that cannot be written, TLS files that cannot be used, or a\n"
    "--proxy-protocol list or a WebSocket path or origin that cannot be read.\n";

// Writes the statistics file once as the server starts, so that a path that cannot be written is
// refused at start rather than found a second later.
bool WriteStatistics(k7NetworkServerContext* server, const char* path) {
    k7NetworkServerStatistics now;
    server->GetStatistics(&now);
    return now.WritePrometheusFile(path) != 0;
}

// TLS on the listening address when a certificate is given: the library reads the files now and
// logs why it cannot use them.
bool SetUpTls(k7NetworkServerContext* server, const char* cert, const char* key, const char* clientCa) {
    if (!cert && !key)
        return true;
    if (!cert || !key) {
        std::fprintf(stderr, "echo_server: --tls-cert and --tls-key go together (see echo_server --help)\n");
        return false;
    }
    if (server->SetTlsCertificate(cert, key, clientCa))
        return true;
    std::fprintf(stderr, "echo_server: cannot use --tls-cert %s with --tls-key %s\n", cert, key);
    return false;
}

// The PROXY protocol on the listening address when balancers are named: a list the library cannot
// read is refused at start.
bool SetUpProxyProtocol(k7NetworkServerContext* server, const char* trustedFrom) {
    if (!trustedFrom || server->SetProxyProtocol(trustedFrom))
        return true;
    std::fprintf(stderr, "echo_server: --proxy-protocol takes addresses and networks (\"127.0.0.1, 10.0.0.0/8\"), "
                         "not \"%s\"\n", trustedFrom);
    return false;
}

// WebSocket on the listening address when a path is given: a path or an origin list the library
// cannot read is refused at start.
bool SetUpWebSocket(k7NetworkServerContext* server, const char* path, const char* origins) {
    if (!path && !origins)
        return true;
    if (!path) {
        std::fprintf(stderr, "echo_server: --ws-origin needs --websocket (see echo_server --help)\n");
        return false;
    }
    if (server->SetWebSocket(path, origins ? origins : ""))
        return true;
    std::fprintf(stderr, "echo_server: --websocket takes a path (\"/play\") and --ws-origin origins "
                         "(\"https://game.example, http://localhost:8080\", or \"*\"), not \"%s\" and \"%s\"\n",
                 path, origins ? origins : "");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 7000, workers = 2, sessionCount = 1000, pollTime = 100;
    const char* statsPath = nullptr;
    const char* bindAddress = "127.0.0.1";
    k7cli::CommandLine commandLine("echo_server", kSummary, kExitStatus);
    commandLine.Integer("port", &port, 0, 65535, "TCP port to listen on; 0 lets the system choose");
    commandLine.Text("bind", &bindAddress,
                     "IPv4 or IPv6 address to listen on: 0.0.0.0 every IPv4 interface,\n"
                     ":: every interface (IPv4 clients too), ::1, an interface's address", "ADDR")
        .Default("127.0.0.1");
    commandLine.Integer("workers", &workers, 1, 256, "worker threads that receive, parse and answer");
    commandLine.Integer("sessions", &sessionCount, 1, 100000,
                        "session objects made at start: the most connections served at once;\n"
                        "a connection beyond them is closed at once");
    commandLine.Integer("poll", &pollTime, 0, 255,
                        "microseconds the acceptor waits on the listening socket per pass\n"
                        "(0 to 255); higher costs less CPU when idle, lower accepts sooner", "US");
    commandLine.Text("stats", &statsPath,
                     "rewrite FILE every second with all the statistics as Prometheus text\n"
                     "(for node_exporter's textfile collector); checked at start", "FILE")
        .Default("none");
    const char *tlsCert = nullptr, *tlsKey = nullptr, *tlsClientCa = nullptr;
    commandLine.Text("tls-cert", &tlsCert, "serve TLS with this certificate chain (PEM: the server's\n"
                                           "certificate first); needs --tls-key", "FILE").Default("none: plain TCP");
    commandLine.Text("tls-key", &tlsKey, "the private key of --tls-cert (PEM)", "FILE").Default("none");
    commandLine.Text("tls-client-ca", &tlsClientCa, "ask every client for a certificate issued by these CAs\n"
                                                    "(PEM) and refuse clients without one", "FILE").Default("none");
    const char* proxyFrom = nullptr;
    commandLine.Text("proxy-protocol", &proxyFrom,
                     "every connection starts with a PROXY protocol header (v1 or v2, as\n"
                     "HAProxy's send-proxy-v2 sends it) from one of these balancer addresses\n"
                     "or networks (\"127.0.0.1\", \"10.0.0.0/8, ::1\"); the sessions see the\n"
                     "player's address; other connections are closed", "FROM").Default("none");
    const char *webSocketPath = nullptr, *webSocketOrigins = nullptr;
    commandLine.Text("websocket", &webSocketPath,
                     "serve browser players over WebSocket at this path (\"/play\"): ws://, or\n"
                     "wss:// with --tls-cert; the frames ride in binary messages", "PATH")
        .Default("none: frames over TCP");
    commandLine.Text("ws-origin", &webSocketOrigins,
                     "the pages whose players --websocket accepts: origins separated by\n"
                     "commas (\"https://game.example, http://localhost:8080\"), or \"*\" for any;\n"
                     "clients that name no origin (not browsers) are not checked", "ORIGINS")
        .Default("none: no browser page");
    commandLine.Flag("peers", &g_bPrintPeers, "print a line for each connection with the peer address its\n"
                                              "session sees");
    commandLine.ParseOrExit(argc, argv);
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    k7NetworkRegisterMetas();
    std::vector<EchoSession*> sessions;
    k7List list;
    for (int i = 0; i < sessionCount; ++i) {
        sessions.push_back(new EchoSession);
        sessions.back()->AddRef();  // the host's reference; the manager takes none
        list.Add(sessions.back());
    }
    g_pManager = k7NetworkSessionManager::_NewObject();
    g_pManager->OnCreate(&list);
    k7NetworkServerContext* server = k7NetworkServerContext::_NewObject();
    uint16_t listenPort = static_cast<uint16_t>(port);
    uint8_t pollMicroseconds = static_cast<uint8_t>(pollTime);
    if (!SetUpTls(server, tlsCert, tlsKey, tlsClientCa) || !SetUpProxyProtocol(server, proxyFrom) ||
        !SetUpWebSocket(server, webSocketPath, webSocketOrigins)) {
        Teardown(server, sessions);
        return 2;
    }
    const bool six = std::strchr(bindAddress, ':') != nullptr;
    const char* before = six ? "[" : "";
    const char* after = six ? "]" : "";
    if (!server->OnCreateAt(1, &bindAddress, &listenPort, &pollMicroseconds, workers, g_pManager, 1)) {
        // The failed call left its reason in the thread's last socket error.
        std::fprintf(stderr, "echo_server: cannot listen on %s%s%s:%d: %s (error %d)\n", before, bindAddress, after, port,
                     k7NetworkErrorText(k7Net::GetLastError()), k7Net::GetLastError());
        Teardown(server, sessions);
        return 1;
    }
    if (statsPath && !WriteStatistics(server, statsPath)) {
        std::fprintf(stderr, "echo_server: cannot write --stats %s: %s\n", statsPath,
                     std::strerror(k7Net::GetLastSystemError()));
        Teardown(server, sessions);
        return 2;
    }
    std::printf("listening on %s%s%s:%u (%d workers, %d sessions, poll %d us%s%s%s%s%s)\n", before, bindAddress, after,
                listenPort, workers, sessionCount, pollTime, tlsCert ? ", TLS" : "",
                proxyFrom ? ", PROXY protocol from " : "", proxyFrom ? proxyFrom : "",
                webSocketPath ? ", WebSocket at " : "", webSocketPath ? webSocketPath : "");
    std::fflush(stdout);
    Report(server, statsPath);
    Teardown(server, sessions);
    std::printf("stopped after %ld messages\n", g_nMessages.load());
    return 0;
}
