#include "soak_raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>

#include "soak_proxy_header.h"
#include "soak_tls_hello.h"
#include "soak_wire.h"

namespace soak {
namespace {

constexpr auto kDripEvery = std::chrono::milliseconds(3);
constexpr auto kQuietBeforeGoodbye = std::chrono::milliseconds(300);  // Burst: the burst is over
constexpr auto kBurstHeartbeat = std::chrono::milliseconds(1000);
// Pipeline: reads steadily at this rate through a small receive buffer, so that what it has not
// read yet waits in the server's write queue rather than in the kernel.
constexpr double kPipelineReadBytesPerSecond = 2e6;
constexpr int kPipelineReceiveBuffer = 32 * 1024;

// The server's address for a client of that kind: ::1 for the IPv6 kinds, the TLS listener for
// the TLS kinds, the PROXY protocol one for the proxied kind, else the plain one on 127.0.0.1.
socklen_t ServerAddress(Kind kind, const SoakOptions& options, sockaddr_storage* address) {
    *address = sockaddr_storage{};
    if (OverIpv6(kind)) {
        auto* six = reinterpret_cast<sockaddr_in6*>(address);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<uint16_t>(options.ipv6Port));
        six->sin6_addr = in6addr_loopback;
        return sizeof(sockaddr_in6);
    }
    auto* four = reinterpret_cast<sockaddr_in*>(address);
    four->sin_family = AF_INET;
    const int port = OverWss(kind)        ? options.wssPort
                     : OverTls(kind)       ? options.tlsPort
                     : OverProxy(kind)     ? options.proxyPort
                     : OverWebSocket(kind) ? options.wsPort
                                           : options.port;
    four->sin_port = htons(static_cast<uint16_t>(port));
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
}

std::string Noise(std::mt19937& rng) {
    std::string noise(1 + rng() % 300, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());
    return noise;
}

// A ClientHello cut after 1 byte up to all but its last byte.
std::string CutHello(std::mt19937& rng) {
    const std::string& hello = TlsClientHello();
    return hello.substr(0, 1 + rng() % (hello.size() - 1));
}

std::string OversizeHeader() {
    std::string bytes(64, '\x5A');
    bytes[0] = '\xFF';  // size word 0x7FFF (with the scramble flag): far over the largest frame
    bytes[1] = '\xFF';
    return bytes;
}

// The flooders' TLS: any server certificate will do (the flood is the point, not the peer).
SSL_CTX* FloodContext() {
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(made, TLS1_3_VERSION);  // key updates are TLS 1.3's
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

constexpr int kKeyUpdatesPerTick = 64;
constexpr int kContinuationsPerTick = 64;
// The server times silences on a millisecond clock, and this measure is cut to whole milliseconds.
constexpr long kIdleClockSlackMs = 2;

}  // namespace

void RawClient::QueueTlsOut() {
    BIO* out = SSL_get_wbio(m_pSsl);
    std::string bytes(static_cast<size_t>(BIO_ctrl_pending(out)), '\0');
    if (!bytes.empty() && BIO_read(out, bytes.data(), static_cast<int>(bytes.size())) > 0)
        QueueRaw(bytes);
}

void RawClient::FeedTls(const char* bytes, size_t n) {
    BIO_write(SSL_get_rbio(m_pSsl), bytes, static_cast<int>(n));
    if (!SSL_is_init_finished(m_pSsl))
        SSL_do_handshake(m_pSsl);
    if (OverWss(m_Kind) && SSL_is_init_finished(m_pSsl)) {
        Seal("");  // what waited for the handshake
        char plain[16384];
        int got;
        while (m_nFd >= 0 && (got = SSL_read(m_pSsl, plain, sizeof(plain))) > 0)
            OnWebSocketBytes(plain, static_cast<size_t>(got));
    }
    if (m_nFd >= 0)
        QueueTlsOut();
}

// Wss: the player's bytes go out as TLS records once the handshake is done.
void RawClient::Seal(const std::string& bytes) {
    m_PlainOut += bytes;
    if (m_PlainOut.empty() || !SSL_is_init_finished(m_pSsl))
        return;
    SSL_write(m_pSsl, m_PlainOut.data(), static_cast<int>(m_PlainOut.size()));  // memory BIOs take it all
    m_PlainOut.clear();
    QueueTlsOut();
}

// Key updates that each ask for one back, while the last ones have left.
void RawClient::Flood() {
    if (!SSL_is_init_finished(m_pSsl) || m_nOutPos < m_Out.size())
        return;
    for (int i = 0; i < kKeyUpdatesPerTick; ++i)
        if (SSL_key_update(m_pSsl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(m_pSsl) != 1)
            break;
    QueueTlsOut();
}

void RawClient::Open(Clock::time_point now) {
    sockaddr_storage address;
    const socklen_t addressLength = ServerAddress(m_Kind, m_Context.options, &address);
    m_nFd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_nFd < 0) {
        Restart(now);
        return;
    }
    int on = 1;
    ::setsockopt(m_nFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (m_Kind == Kind::Pipeline)
        ::setsockopt(m_nFd, SOL_SOCKET, SO_RCVBUF, &kPipelineReceiveBuffer, sizeof(kPipelineReceiveBuffer));
    m_nId = m_Context.NewId();
    m_Check.Reset(m_nId);
    m_Facts = EndFacts{};
    m_bAskedOut = false;
    m_Out.clear();
    m_nOutPos = 0;
    m_nSent = 0;
    m_bWasWelcomed = m_bShutAfterOut = m_bIdle = false;
    m_LastSentAt = now;
    m_OpenedAt = m_LastRecvAt = m_LastEmptiedAt = m_NextSendAt = m_AskedAt = m_LastPacedReadAt = now;
    m_LifeEnd = now + LifeOf(m_Kind, m_Context.rng);
    m_Context.tally.Add(kConnects);
    m_bConnecting = true;
    if (::connect(m_nFd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 && errno != EINPROGRESS) {
        Close(false);
        m_Context.tally.Add(kRefused);
        return;
    }
    m_nWatched = 0;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.ptr = this;
    ::epoll_ctl(m_Context.epoll, EPOLL_CTL_ADD, m_nFd, &event);
    m_nWatched = EPOLLOUT;

    std::mt19937& rng = m_Context.rng;
    if (m_Kind == Kind::TlsKeyUpdate || OverWss(m_Kind)) {
        m_pSsl = SSL_new(FloodContext());
        SSL_set_bio(m_pSsl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(m_pSsl);
        SSL_do_handshake(m_pSsl);  // the ClientHello
        QueueTlsOut();
        m_PlainOut.clear();
        if (m_Kind == Kind::TlsKeyUpdate)
            return;
    }
    if (OverWebSocket(m_Kind)) {
        m_Ws.Reset(rng);
        m_bWsFraming = false;
        m_Offence = HostileWebSocket(m_Kind) ? static_cast<WsOffence>(rng() % static_cast<unsigned>(WsOffence::Count))
                                             : WsOffence::Count;
        QueueOnWire(m_Ws.Upgrade(m_Offence));
        // Half the good players do not wait for the 101: their hello and up to a window of
        // requests follow the upgrade request at once (over TLS, in the same record).
        m_bWsEarly = !HostileWebSocket(m_Kind) && rng() % 2 == 0;
        if (m_bWsEarly) {
            m_bWsFraming = true;
            std::string first = HelloFrame(m_nId, kFromAnywhere);
            for (const size_t early = rng() % (WindowOf(m_Kind) + 1); m_nSent < early; ++m_nSent) {
                std::string frame = EchoRequest(m_Kind, m_nId, m_nSent, rng);
                m_Check.Sent(static_cast<int>(frame.size()));
                first += frame;
            }
            Queue(first);
        }
        return;
    }
    if (m_Kind == Kind::Garbage || m_Kind == Kind::TlsGarbage || m_Kind == Kind::TlsCutHello) {
        Queue(m_Kind == Kind::TlsCutHello ? CutHello(rng) : Noise(rng));
        return;
    }
    if (m_Kind == Kind::Proxied) {  // the header and the hello in one write
        const bool version2 = rng() % 2 == 0;
        Queue(ProxyHeaderFor(m_nId, version2, static_cast<uint16_t>(m_Context.options.proxyPort)) +
              HelloFrame(m_nId, version2 ? kFromProxyV2 : kFromProxyV1));
    } else {
        Queue(HelloFrame(m_nId, m_Kind == Kind::Good6 ? kFromIpv6 : kFromAnywhere));
    }
    switch (m_Kind) {
    case Kind::Stall: {
        std::string frame = EchoRequest(Kind::Good, m_nId, 0, rng);
        Queue(frame.substr(0, 4 + rng() % (frame.size() - 4)));  // the size word and part of the rest
        break;
    }
    case Kind::HalfClose:
    case Kind::Reset:
        for (uint32_t n = 1 + rng() % 20; m_nSent < n; ++m_nSent) {
            std::string frame = EchoRequest(Kind::Good, m_nId, m_nSent, rng);
            m_Check.Sent(static_cast<int>(frame.size()));
            Queue(frame);
        }
        if (m_Kind == Kind::Reset)
            Queue(EchoRequest(Kind::Good, m_nId, m_nSent, rng).substr(0, 6));  // reset mid-frame
        m_bShutAfterOut = m_Kind == Kind::HalfClose;
        break;
    default:
        break;
    }
}

void RawClient::Close(bool reset) {
    if (m_nFd < 0)
        return;
    if (reset) {
        linger hard{1, 0};
        ::setsockopt(m_nFd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    ::close(m_nFd);  // leaves the epoll set with it
    m_nFd = -1;
    SSL_free(m_pSsl);
    m_pSsl = nullptr;
}

void RawClient::ServerClosed() {
    if (HostileWebSocket(m_Kind) && !m_Facts.readerGaveUp) {
        JudgeHostileWebSocketClose();
        Close(false);
        return;
    }
    if (m_Kind == Kind::Idle && !m_Facts.readerGaveUp) {
        JudgeIdleClose(Clock::now());
        Close(false);
        return;
    }
    JudgeServerClose(m_Kind, m_nId, m_Check, m_Facts, m_Context.tally);
    Close(false);
}

bool RawClient::CheckBytes(const char* bytes, size_t n) {
    const long lostBefore = m_Context.tally[kLostFrames];
    m_Facts.readerGaveUp = !m_Check.OnBytes(bytes, n, m_Context.tally);
    if (m_Context.tally[kLostFrames] > lostBefore)  // which kinds lose frames, and when, for the report
        m_Context.tally.notes.push_back(CloseNote((std::to_string(m_Context.tally[kLostFrames] - lostBefore) +
                                                   " frames lost").c_str(), m_Kind, m_nId, m_Facts));
    return !m_Facts.readerGaveUp;
}

void RawClient::Queue(const std::string& bytes) { QueueOnWire(m_bWsFraming ? m_Ws.Wrap(bytes, m_Context.rng) : bytes); }

// The WebSocket one reads the 101, then nothing more.
bool RawClient::NeverReads() const {
    return m_Kind == Kind::StopRead || (HostileWebSocket(m_Kind) && m_Offence == WsOffence::StopRead && m_Ws.Upgraded());
}

// A good player frames its hello and what follows (an early one has sent its hello already); a
// hostile one sends its offence, a hello in it.
void RawClient::OnUpgraded() {
    if (!HostileWebSocket(m_Kind) || m_Offence == WsOffence::StopRead) {
        if (!m_bWsFraming) {
            m_bWsFraming = true;
            Queue(HelloFrame(m_nId, kFromAnywhere));
        }
    } else if (RefusedAtUpgrade(m_Offence)) {
        m_Context.tally.Add(kWsWrongAnswer);
        m_Context.tally.notes.push_back(CloseNote((std::string("WebSocket ") + OffenceName(m_Offence) + " upgraded").c_str(),
                                                  m_Kind, m_nId, m_Facts));
        Close(true);
    } else {
        QueueOnWire(m_Ws.Offending(m_Offence, HelloFrame(m_nId, kFromAnywhere), m_Context.rng));
    }
}

bool RawClient::OnWebSocketBytes(const char* bytes, size_t n) {
    WebSocketPlayer::Read got;
    if (!m_Ws.Feed(bytes, n, m_Context.rng, got)) {
        m_Context.tally.Add(kWsProtocolFault);
        m_Context.tally.notes.push_back(CloseNote(("WebSocket: " + m_Ws.Fault()).c_str(), m_Kind, m_nId, m_Facts));
        m_Facts.readerGaveUp = true;
        Close(true);
        return false;
    }
    if (!got.toSend.empty())
        QueueOnWire(got.toSend);
    if (got.upgraded)
        OnUpgraded();
    if (m_nFd >= 0 && !got.payload.empty() && !CheckBytes(got.payload.data(), got.payload.size()))
        Close(true);
    return m_nFd >= 0;
}

// A hostile player's end: the answer its offence asks for, and no session answering its hello.
void RawClient::JudgeHostileWebSocketClose() {
    ClientTally& tally = m_Context.tally;
    if (m_Offence == WsOffence::StopRead) {  // a good player but for its reading: served, then cut
        tally.Add(kStopReaderCut);
        return;
    }
    if (m_Check.Welcomed()) {
        tally.Add(kWsHostileServed);
        tally.notes.push_back(CloseNote((std::string("WebSocket ") + OffenceName(m_Offence) + " served").c_str(), m_Kind,
                                        m_nId, m_Facts));
        return;
    }
    const bool atUpgrade = RefusedAtUpgrade(m_Offence);
    const int status = m_Ws.HttpStatus(), code = m_Ws.CloseCode();
    const int answer = atUpgrade || (status != 0 && status != 101) ? status : code;
    if (answer == ExpectedAnswer(m_Offence)) {
        const bool tls = OverWss(m_Kind);
        if (m_Offence == WsOffence::BadOrigin)
            tally.Add(tls ? kWssOriginAnswered : kWsOriginAnswered);
        else
            tally.Add(atUpgrade ? (tls ? kWssUpgradeAnswered : kWsUpgradeAnswered) : (tls ? kWssFrameAnswered : kWsFrameAnswered));
    } else if (answer <= 0 || answer == 1000) {  // closed first, or its session by a restart's disconnect
        tally.Add(kWsUnanswered);
    } else {
        tally.Add(kWsWrongAnswer);
        tally.notes.push_back(CloseNote((std::string("WebSocket ") + OffenceName(m_Offence) + " answered " +
                                         std::to_string(answer) + ", not " + std::to_string(ExpectedAnswer(m_Offence))).c_str(),
                                        m_Kind, m_nId, m_Facts));
    }
}

void RawClient::QueueOnWire(const std::string& bytes) {
    if (OverWss(m_Kind))
        Seal(bytes);
    else
        QueueRaw(bytes);
}

void RawClient::QueueRaw(const std::string& bytes) {
    if (m_nOutPos == m_Out.size()) {
        m_Out.clear();
        m_nOutPos = 0;
    }
    m_Out += bytes;
    if (m_Kind != Kind::Drip)
        WriteOut();
}

// Asks epoll for what the client waits for now: reads (but not from a client that stopped
// reading) and room to write while bytes wait.
void RawClient::Watch() {
    if (m_nFd < 0)
        return;
    // They read on their own clock; a pipeliner that said goodbye reads what is left at once, as
    // a client that is closing does.
    const bool paced = NeverReads() || (m_Kind == Kind::Pipeline && !m_Facts.goodbyeSent);
    uint32_t wanted = paced ? 0u : uint32_t(EPOLLIN | EPOLLRDHUP);
    if (m_bConnecting || (m_nOutPos < m_Out.size() && m_Kind != Kind::Drip))
        wanted |= EPOLLOUT;
    if (wanted == m_nWatched)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = this;
    ::epoll_ctl(m_Context.epoll, EPOLL_CTL_MOD, m_nFd, &event);
    m_nWatched = wanted;
}

void RawClient::WriteOut() {
    if (m_nFd < 0 || m_bConnecting)
        return;
    while (m_nOutPos < m_Out.size()) {
        size_t length = m_Kind == Kind::Drip ? 1 : m_Out.size() - m_nOutPos;
        const Clock::time_point sentAt = Clock::now();  // no later than the server's receipt
        ssize_t n = ::send(m_nFd, m_Out.data() + m_nOutPos, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            // The server closed: what it sent before its close still waits to be read, and
            // the reads end with the end of stream or the reset.
            ReadIn(Clock::now());
            if (m_nFd >= 0)
                ServerClosed();
            return;
        }
        m_nOutPos += static_cast<size_t>(n);
        if (m_nOutPos == m_Out.size())
            m_LastSentAt = sentAt;
        if (m_Kind == Kind::Drip)
            break;
    }
    // An answer is awaited from when the request's last byte left (a dripped hello leaves slowly).
    if (m_nOutPos == m_Out.size() && (!m_Check.Welcomed() || m_Facts.goodbyeSent) && !m_bAskedOut) {
        m_AskedAt = Clock::now();
        m_bAskedOut = true;
    }
    if (m_nOutPos == m_Out.size() && m_bShutAfterOut && !m_Facts.halfClosed) {
        ::shutdown(m_nFd, SHUT_WR);
        m_Facts.halfClosed = true;
    }
    Watch();
}

void RawClient::ReadIn(Clock::time_point now, size_t limit) {
    char buffer[65536];
    for (size_t taken = 0; taken < limit;) {
        ssize_t n = ::recv(m_nFd, buffer, std::min(sizeof(buffer), limit - taken), MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            m_LastRecvAt = now;
            if (m_pSsl) {
                FeedTls(buffer, static_cast<size_t>(n));
                if (m_nFd < 0)
                    return;
                continue;
            }
            if (OverTls(m_Kind))
                continue;  // a TLS alert, not frames: only the end matters
            if (OverWebSocket(m_Kind)) {
                if (!OnWebSocketBytes(buffer, static_cast<size_t>(n)))
                    return;
                continue;
            }
            if (!CheckBytes(buffer, static_cast<size_t>(n))) {
                Close(true);
                return;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_LastEmptiedAt = now;
            break;
        }
        if (n < 0 && errno == EINTR)
            continue;
        m_Facts.reset = n < 0 && errno == ECONNRESET;
        NoteTimes(now);
        ServerClosed();  // end of stream, or a reset
        return;
    }
    if (m_Check.Welcomed() && !m_bWasWelcomed) {
        m_bWasWelcomed = true;
        if (m_Kind == Kind::Wss)
            m_Context.tally.Add(kWssWelcomed);
        if (m_bWsEarly)
            m_Context.tally.Add(kWsEarlyWelcomed);
        m_AskedAt = now;
        if (m_Kind == Kind::Burst)
            Queue(BurstFrame(m_nId));
        if (m_Kind == Kind::Oversize) {
            Queue(OversizeHeader());
            m_Facts.oversizeSent = true;
        }
    }
}

void RawClient::OnEvent(uint32_t events, Clock::time_point now) {
    if (m_nFd < 0)
        return;
    if (m_bConnecting) {
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(m_nFd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            Close(false);
            m_Context.tally.Add(kRefused);
            Restart(now);
            return;
        }
        if (!(events & (EPOLLOUT | EPOLLIN)))
            return;
        m_bConnecting = false;
    }
    if (NeverReads() && (events & (EPOLLHUP | EPOLLERR))) {
        ServerClosed();
        Restart(now);
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        ReadIn(now);
    if (m_nFd >= 0 && (events & EPOLLOUT))
        WriteOut();
    if (m_nFd < 0)
        Restart(now);
    else
        Watch();
}

// The end's facts about the client's own pace: since its last byte and since its queue was empty.
void RawClient::NoteTimes(Clock::time_point now) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    m_Facts.quietMs = duration_cast<milliseconds>(now - m_LastRecvAt).count();
    m_Facts.behindMs = duration_cast<milliseconds>(now - m_LastEmptiedAt).count();
}

// True (after closing) when the server answered neither a connect, a hello nor a goodbye in time.
bool RawClient::Overdue(Clock::time_point now) {
    bool waiting = m_bConnecting || (!m_Check.Welcomed() && m_Kind != Kind::Garbage) || m_Facts.goodbyeSent;
    if (!waiting || m_Check.Noticed() || now - m_AskedAt < m_Context.HangLimit())
        return false;
    if (!m_bConnecting && NeverReads() && AnswerWaitsUnread())
        return false;
    if (!m_bConnecting && !AnswerWaitsUnread())
        m_LastEmptiedAt = now;  // nothing waits unread: the client is not behind, whatever it last read
    NoteTimes(now);
    if (!m_bConnecting && m_Facts.behindMs >= kClientLagMs) {
        m_Context.tally.Add(kLagged);
        Close(true);
        return true;
    }
    m_Context.tally.Add(kHung);
    m_Context.tally.notes.push_back(CloseNote(m_bConnecting ? "hung connect" : m_Facts.goodbyeSent ? "hung goodbye" : "hung hello", m_Kind, m_nId, m_Facts));
    Close(true);
    return true;
}

// A client that never reads cannot see its welcome: bytes (or the end, or a reset) waiting in
// its receive queue are the server's answer.
bool RawClient::AnswerWaitsUnread() {
    char byte;
    ssize_t n = ::recv(m_nFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void RawClient::Tick(Clock::time_point now) {
    if (m_nFd < 0) {
        if (!m_Context.stopping && now >= m_RestartAt)
            Open(now);
        return;
    }
    if (Overdue(now)) {
        Restart(now);
        return;
    }
    if (m_bConnecting)
        return;
    if (ChecksStream(m_Kind))
        Converse(now);
    else if (m_Kind == Kind::Idle)
        GoIdle(now);
    else
        Hostile(now);
    if (m_nFd < 0)
        Restart(now);
}

// Well-behaved kinds: requests within the window until the end of life, then the goodbye.
void RawClient::Converse(Clock::time_point now) {
    if (m_Kind == Kind::Pipeline && !m_Facts.goodbyeSent) {
        double allowed = std::chrono::duration<double>(now - m_LastPacedReadAt).count() * kPipelineReadBytesPerSecond;
        if (allowed >= 4096) {
            m_LastPacedReadAt = now;
            ReadIn(now, static_cast<size_t>(std::min(allowed, 262144.0)));
            if (m_nFd < 0)
                return;
        }
    }
    if (m_Kind == Kind::Drip && m_nOutPos < m_Out.size() && now >= m_NextSendAt) {
        m_NextSendAt = now + kDripEvery;
        WriteOut();
    }
    if (!m_Check.Welcomed() || m_Facts.goodbyeSent || m_Kind == Kind::HalfClose)
        return;
    bool over = m_Context.stopping || now >= m_LifeEnd;
    if (m_Kind == Kind::Burst)
        over = m_Context.stopping || (now - m_LastRecvAt > kQuietBeforeGoodbye && now - m_AskedAt > kQuietBeforeGoodbye);
    if (over) {
        Queue(ByeFrame(m_nId));
        m_Context.tally.Add(kByeSent);
        m_Facts.goodbyeSent = true;
        m_AskedAt = now;
        m_bAskedOut = m_nOutPos == m_Out.size();
        Watch();  // a pipeliner now reads whenever bytes come
        return;
    }
    if (m_Kind == Kind::Burst) {
        // A burst takes seconds to read: an echo now and then keeps the client within the
        // server's idle time-out, as a game client's heartbeat does.
        if (m_Check.Outstanding() == 0 && now - m_LastSentAt > kBurstHeartbeat && m_nOutPos == m_Out.size()) {
            std::string frame = EchoRequest(Kind::Good, m_nId, m_nSent++, m_Context.rng);
            m_Check.Sent(static_cast<int>(frame.size()));
            Queue(frame);
        }
        return;
    }
    // The requests that fit the window go in one write (a WebSocket player's message then holds
    // several frames, or their parts).
    const size_t window = WindowOf(m_Kind);
    std::string requests;
    while (m_Check.Outstanding() < window && now >= m_NextSendAt && m_nOutPos == m_Out.size()) {
        if (m_Kind == Kind::Pipeline && m_Check.Outstanding() * (8192 + 4) >= kPipelineBytes)
            break;
        std::string frame = EchoRequest(m_Kind, m_nId, m_nSent++, m_Context.rng);
        m_Check.Sent(static_cast<int>(frame.size()));
        requests += frame;
        if (m_Kind == Kind::Good || m_Kind == Kind::Good6 || m_Kind == Kind::Proxied)
            m_NextSendAt = now + std::chrono::milliseconds(m_Context.rng() % 10);
    }
    if (!requests.empty())
        Queue(requests);
}

// It waits for the server's close also once the run stops: that close is what it checks.
void RawClient::GoIdle(Clock::time_point now) {
    if (!m_Check.Welcomed() || m_Check.Noticed())
        return;
    if (m_nSent == 0) {
        std::string frame = EchoRequest(Kind::Good, m_nId, m_nSent++, m_Context.rng);
        m_Check.Sent(static_cast<int>(frame.size()));
        Queue(frame);
        return;
    }
    if (!m_bIdle) {
        m_bIdle = m_Check.Outstanding() == 0 && m_nOutPos == m_Out.size();
        return;
    }
    if (now - m_LastSentAt > std::chrono::milliseconds(m_Context.options.IdleBound())) {
        m_Context.tally.Add(kIdleHeld);
        m_Context.tally.notes.push_back(CloseNote("idle connection held", m_Kind, m_nId, m_Facts));
        Close(true);
    }
}

// The server's close of an idle client: its notice (a kick or a restart), or the idle time-out,
// which must not come before the client had been silent for it.
void RawClient::JudgeIdleClose(Clock::time_point now) {
    if (!m_Check.Welcomed()) {
        m_Context.tally.Add(kRefused);
        return;
    }
    if (m_Check.Noticed())
        return;
    const long silentMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_LastSentAt).count());
    if (!m_bIdle) {  // closed while its echo was awaited, without a notice: as any other stream's cut
        m_Check.LoseOutstanding(m_Context.tally);
        m_Context.tally.Add(kUnnoticed);
        m_Context.tally.unnoticed.push_back(m_nId);
        m_Context.tally.notes.push_back(CloseNote("closed without a notice", m_Kind, m_nId, m_Facts));
    } else if (silentMs < m_Context.options.IdleTimeout() - kIdleClockSlackMs) {
        m_Context.tally.Add(kIdleEarly);
        m_Context.tally.notes.push_back(CloseNote(("idle connection ended after " + std::to_string(silentMs) +
                                                   " ms of silence").c_str(), m_Kind, m_nId, m_Facts));
    } else {
        m_Context.tally.Add(kIdleClosed);
    }
}

// The other kinds: close at the end of their life, or when the run stops.
void RawClient::Hostile(Clock::time_point now) {
    if (m_Kind == Kind::Oversize && m_Facts.oversizeSent && now - m_AskedAt > m_Context.HangLimit()) {
        m_Context.tally.Add(kOversizeNotClosed);
        Close(true);
        return;
    }
    if (NeverReads() && !m_Context.stopping && now < m_LifeEnd) {
        std::string frame = EchoRequest(Kind::Pipeline, m_nId, m_nSent, m_Context.rng);
        if (m_nOutPos == m_Out.size()) {
            ++m_nSent;
            Queue(frame);
        }
        return;
    }
    if (HostileWebSocket(m_Kind) && !m_Context.stopping && !NeverReads()) {
        if (m_Offence == WsOffence::EndlessFragments && m_Ws.Upgraded() && m_nOutPos == m_Out.size()) {
            std::string more;
            for (int i = 0; i < kContinuationsPerTick; ++i)
                more += m_Ws.Continuation(m_Context.rng);
            QueueOnWire(more);
        }
        return;  // until the server's close
    }
    if (m_Kind == Kind::TlsKeyUpdate && !m_Context.stopping) {
        Flood();
        return;  // until the server's close
    }
    // They wait for the close (or the deadline above; a TLS client's is the hang limit).
    if ((m_Kind == Kind::Oversize || m_Kind == Kind::TlsGarbage || m_Kind == Kind::TlsCutHello) && !m_Context.stopping)
        return;
    if (m_Context.stopping || now >= m_LifeEnd)
        Close(m_Kind == Kind::Reset || NeverReads());
}

}  // namespace soak
