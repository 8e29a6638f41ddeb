// What the server tests share: a framed echo session, a whole server on a loopback port (the
// host's side: sessions, manager, context), and plain blocking clients that speak frames.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "k7Network/k7Network.h"
#include "k7TestPeer.h"
#include "k7TestSupport.h"

namespace k7servertest {

// Answers every whole frame with the same frame. A size word beyond what a packet can hold ends
// the connection (the framing is lost).
class EchoSession : public k7NetworkSession {
public:
    static std::atomic<long> s_nMessages;
    static k7NetworkSessionManager* s_pManager;

    int PacketParsing(char* data, int count) override {
        int frame = k7NetworkPacket::FrameSizeOf(data);
        if (frame > k7NetworkPacket::kBufferSize) {
            s_pManager->DisConnectSession(this, 0);
            return count;
        }
        if (frame > count)
            return 0;
        m_Packet.CopyToBuffer(data, frame, 0);
        SendPacketMessage(&m_Packet);
        s_nMessages.fetch_add(1, std::memory_order_relaxed);
        return frame;
    }

private:
    k7NetworkPacket m_Packet;  // used by the one worker that dispatches the session
};
inline std::atomic<long> EchoSession::s_nMessages{0};
inline k7NetworkSessionManager* EchoSession::s_pManager = nullptr;

// A running server: sessions of type S, a manager, a context on 127.0.0.1. configure, when given,
// sets the context up before its OnCreate (TLS, for instance).
template <class S = EchoSession>
class Server {
public:
    explicit Server(int sessions, int workers = 2, uint8_t pollTime = 100,
                    const std::function<void(k7NetworkServerContext*)>& configure = nullptr) {
        k7NetworkRegisterMetas();
        for (int i = 0; i < sessions; ++i) {
            m_Sessions.push_back(new S);
            m_Sessions.back()->AddRef();
            m_List.Add(m_Sessions.back());
        }
        m_pManager = k7NetworkSessionManager::_NewObject();
        m_pManager->OnCreate(&m_List);
        EchoSession::s_pManager = m_pManager;
        m_pContext = k7NetworkServerContext::_NewObject();
        if (configure)
            configure(m_pContext);
        // The server takes a port number, not a listening socket: try ports that were free a
        // moment ago until one binds.
        for (int attempt = 0; attempt < 20 && !m_nPort; ++attempt) {
            uint32_t address = inet_addr("127.0.0.1");
            uint16_t port = static_cast<uint16_t>(k7test::FreeLoopbackPort());
            if (m_pContext->OnCreate(1, &address, &port, &pollTime, workers, m_pManager)) {
                m_nPort = port;
            } else {
                m_pContext->OnDestroy();
            }
        }
        EXPECT_NE(m_nPort, 0) << "no port could be bound";
    }
    ~Server() {
        Stop();
        m_pManager->DisConnectAllSession();
        m_pManager->OnDestroy();
        m_pManager->Release();
        for (S* s : m_Sessions)
            s->Release();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void Stop() {
        if (m_pContext) {
            m_pContext->OnDestroy();
            m_pContext->Release();
            m_pContext = nullptr;
        }
    }
    uint16_t Port() const { return m_nPort; }
    k7NetworkSessionManager* Manager() { return m_pManager; }
    k7NetworkServerContext* Context() { return m_pContext; }
    S* Session(int i) { return m_Sessions[i]; }
    int SessionCount() { return m_pManager->GetSessionCount(); }
    bool WaitForCount(int n) { return k7test::WaitUntil([&] { return SessionCount() == n; }); }

private:
    std::vector<S*> m_Sessions;
    k7List m_List;
    k7NetworkSessionManager* m_pManager = nullptr;
    k7NetworkServerContext* m_pContext = nullptr;
    uint16_t m_nPort = 0;
};

// A plain TCP client of the server.
class Client : public k7test::PeerConnection {
public:
    explicit Client(uint16_t port) : PeerConnection(Connect(port)) {}
    // A connection from source, another loopback address ("127.0.0.2"), to the server.
    Client(const char* source, uint16_t port) : PeerConnection(Connect(port, source)) {}

    static int Connect(uint16_t port, const char* source = nullptr) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            EXPECT_EQ(::inet_pton(AF_INET, source, &local.sin_addr), 1) << source;
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0) << source;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return fd;
    }
    // Sends every byte, waiting while the server's side takes nothing for up to the deadline.
    // False when the connection ended or the server took nothing for that long.
    bool Write(const std::string& bytes, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(Fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
            pollfd writable{Fd(), POLLOUT, 0};
            if (::poll(&writable, 1, static_cast<int>(deadline.count())) == 0)
                return false;
        }
        return true;
    }
    // Sends what the socket takes now, without waiting; the count sent (0 when it took nothing).
    // What it did not take is the caller's to send next, or the frames on the wire are cut.
    size_t TryWrite(const std::string& bytes) {
        const ssize_t n = ::send(Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // As TryWrite, for a stream of whole frames: the unsent rest of unsent is kept for the next
    // call, which sends it before anything new.
    void TryWriteOn(std::string& unsent) { unsent.erase(0, TryWrite(unsent)); }
    // True once the server has closed the connection (end of stream or reset), within the deadline.
    bool WaitClosedByServer() {
        return k7test::WaitUntil([&] {
            char buffer[4096];
            ssize_t n = ::recv(Fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        });
    }
};

// The server's figures now (the test fails when no server runs).
template <class S>
k7NetworkServerStatistics Read(Server<S>& server) {
    k7NetworkServerStatistics s;
    EXPECT_EQ(server.Context()->GetStatistics(&s), 1);
    return s;
}

// Every way a connection can end, by name.
using Stats = k7NetworkServerStatistics;
struct Cause {
    const char* name;
    uint64_t Stats::*field;
};
inline const Cause kCauses[] = {
    {"peer", &Stats::closedByPeer},
    {"host", &Stats::closedByHost},
    {"slow peer", &Stats::closedBySlowPeer},
    {"framing", &Stats::closedByFramingError},
    {"idle", &Stats::closedByIdle},
    {"tls handshake failed", &Stats::closedByTlsHandshakeFailure},
    {"tls handshake timed out", &Stats::closedByTlsHandshakeTimeout},
    {"tls handshake limit", &Stats::closedByTlsHandshakeLimit},
    {"tls bad record", &Stats::closedByTlsBadRecord},
    {"tls truncated", &Stats::closedByTlsTruncation},
    {"tls handshake evicted", &Stats::closedByTlsHandshakeEvicted},
    {"tls no data", &Stats::closedByTlsNoData},
    {"proxy header malformed", &Stats::closedByProxyHeaderMalformed},
    {"proxy header untrusted", &Stats::closedByProxyHeaderUntrusted},
    {"proxy header timed out", &Stats::closedByProxyHeaderTimeout},
    {"proxy header limit", &Stats::closedByProxyHeaderLimit},
    {"websocket upgrade refused", &Stats::closedByWebSocketUpgradeRefused},
    {"websocket origin refused", &Stats::closedByWebSocketOriginRefused},
    {"websocket upgrade timed out", &Stats::closedByWebSocketUpgradeTimeout},
    {"websocket upgrade limit", &Stats::closedByWebSocketUpgradeLimit},
    {"websocket frame refused", &Stats::closedByWebSocketFrameRefused},
};

inline uint64_t Ended(const Stats& s) {
    uint64_t total = 0;
    for (const Cause& cause : kCauses)
        total += s.*cause.field;
    return total;
}

// Waits until `count` more connections have ended than in before, then checks that they all
// ended for expected.
template <class S>
void ExpectEndedFor(Server<S>& server, const Stats& before, uint64_t Stats::*expected, uint64_t count = 1) {
    Stats after;
    EXPECT_TRUE(k7test::WaitUntil([&] {
        after = Read(server);
        return Ended(after) >= Ended(before) + count;
    }));
    for (const Cause& cause : kCauses)
        EXPECT_EQ(after.*cause.field - before.*cause.field, cause.field == expected ? count : 0u) << cause.name;
}

// A raw TCP connection to the server, for bytes no well-behaved client would send.
class RawPeer : public Client {
public:
    explicit RawPeer(uint16_t port) : Client(port) {}
    RawPeer(const char* source, uint16_t port) : Client(source, port) {}
    // True when nothing arrives within ms (the peer is held, not closed).
    bool StaysQuiet(int ms) {
        pollfd p{Fd(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
};

}  // namespace k7servertest
