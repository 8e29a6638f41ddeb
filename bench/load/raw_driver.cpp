// Raw-socket driver: non-blocking TCP sockets on edge-triggered epoll, the connections split over
// `threads` load threads (each thread owns its epoll, its connections and its statistics). With
// --tls each connection carries a TLS session, handshaken at connect time; with --ws it is a
// WebSocket client (upgraded at connect time, its frames sent as masked binary messages).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "echo_stream.h"
#include "load_driver.h"
#include "tls_client.h"
#include "ws_framing.h"

namespace {

// One connection: its socket, the frames it checks and its unsent and unparsed bytes.
struct RawConnection {
    RawConnection(int socketFd, uint32_t id, const LoadOptions& o)
        : fd(socketFd), stream(id, o.frameSize, o.pipeline),
          in(static_cast<size_t>(std::max(65536, o.frameSize * (o.pipeline + 1)))) {}

    ~RawConnection() { SSL_free(ssl); }

    int fd;
    SSL* ssl = nullptr;              // null: plain TCP
    std::unique_ptr<WsFraming> ws;  // null: frames straight on the stream
    EchoStream stream;
    std::vector<char> in;
    size_t inLength = 0;
    std::vector<char> out;
    size_t outSent = 0;
    bool open = true;
    bool echoed = false;
};

// Opens a blocking TCP connection to host:port, handshakes TLS on it when tls is given (ssl gets
// the session), asks for the WebSocket upgrade with --ws (the server's bytes after its answer go
// to leftover), then makes it non-blocking; -1 with the reason.
int ConnectTo(const LoadOptions& o, const TlsClient* tls, SSL*& ssl, std::string& leftover, std::string& error) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, o.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(o.port));
        length = sizeof(*v4);
    } else if (inet_pton(AF_INET6, o.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(o.port));
        length = sizeof(*v6);
    } else {
        error = "bad address " + o.host;
        return -1;
    }
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        error = "connect to " + o.host + ":" + std::to_string(o.port) + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (tls && !(ssl = tls->Handshake(fd, o.host, error))) {
        close(fd);
        return -1;
    }
    if (!o.wsPath.empty() && !WsFraming::Upgrade(fd, ssl, o.host, o.port, o.wsPath, leftover, error)) {
        SSL_free(ssl);
        ssl = nullptr;
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// recv/send on the connection's socket, through its TLS session when it has one.
ssize_t Receive(RawConnection& c, char* data, size_t size) {
    return c.ssl ? TlsClient::Receive(c.ssl, data, size) : recv(c.fd, data, size, 0);
}

ssize_t Send(RawConnection& c, const char* data, size_t size) {
    return c.ssl ? TlsClient::Send(c.ssl, data, size) : send(c.fd, data, size, MSG_NOSIGNAL);
}

class RawLoadThread {
public:
    RawLoadThread() : m_Epoll(epoll_create1(EPOLL_CLOEXEC)) {}
    ~RawLoadThread() {
        for (auto& c : m_Connections)
            if (c->open) close(c->fd);
        close(m_Epoll);
    }
    RawLoadThread(const RawLoadThread&) = delete;
    RawLoadThread& operator=(const RawLoadThread&) = delete;

    // Takes a connected socket; with --ws, leftover holds the server's first bytes after the upgrade.
    void Add(int fd, SSL* ssl, uint32_t id, const LoadOptions& o, const std::string& leftover) {
        m_Connections.push_back(std::make_unique<RawConnection>(fd, id, o));
        RawConnection& c = *m_Connections.back();
        c.ssl = ssl;
        if (!o.wsPath.empty()) {
            c.ws = std::make_unique<WsFraming>();
            std::string why;
            if (!c.ws->Feed(leftover.data(), leftover.size(), c.in, c.inLength, why)) m_Stats.AddError(why);
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = m_Connections.back().get();
        epoll_ctl(m_Epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    void Run(const LoadWindow& window) {
        m_Window = window;
        auto now = LoadClock::now();
        for (auto& c : m_Connections) TopUp(*c, now);
        epoll_event events[256];
        while (!m_Window.Over(now)) {
            int n = epoll_wait(m_Epoll, events, 256, WaitMilliseconds(now));
            now = LoadClock::now();
            for (int i = 0; i < n; ++i) OnEvents(*static_cast<RawConnection*>(events[i].data.ptr), events[i].events, now);
        }
        for (auto& c : m_Connections)
            if (c->open && !c->echoed) m_Stats.AddError("connection " + std::to_string(c->stream.Id()) + " received no echo");
    }

    const LoadStats& Stats() const { return m_Stats; }

private:
    int WaitMilliseconds(LoadClock::time_point now) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_Window.end - now).count() + 1;
        return static_cast<int>(std::clamp<long long>(left, 0, 100));
    }

    void OnEvents(RawConnection& c, uint32_t events, LoadClock::time_point now) {
        if (!c.open) return;
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ReadAll(c, now);
        if (c.open && (events & EPOLLOUT)) Flush(c);
    }

    void ReadAll(RawConnection& c, LoadClock::time_point now) {
        while (c.open) {
            // With --ws the bytes are WebSocket frames, read into the thread's buffer first.
            char* into = c.ws ? m_WsInput.data() : c.in.data() + c.inLength;
            size_t room = c.ws ? m_WsInput.size() : c.in.size() - c.inLength;
            ssize_t n = Receive(c, into, room);
            if (n > 0) {
                std::string why;
                if (!c.ws) c.inLength += static_cast<size_t>(n);
                else if (!c.ws->Feed(into, static_cast<size_t>(n), c.in, c.inLength, why)) return Drop(c, why);
                CutFrames(c, now);
                // Drained: the next arrival is a new edge. A TLS read returns one record at most,
                // so only EAGAIN says the socket is drained there.
                if (!c.ssl && static_cast<size_t>(n) < room) break;
            } else if (n == 0) {
                return Drop(c, "closed by the server");
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno != EINTR) {
                return Drop(c, std::string("receive failed: ") + std::strerror(errno));
            }
        }
        if (c.open) TopUp(c, now);
    }

    // Checks every complete frame at the front of the input, then keeps the partial rest.
    void CutFrames(RawConnection& c, LoadClock::time_point now) {
        size_t at = 0;
        while (c.open && c.inLength - at >= 2) {
            const char* frame = c.in.data() + at;
            int length = static_cast<int>((static_cast<uint8_t>(frame[0]) | static_cast<uint8_t>(frame[1]) << 8) & 0x7FFF) + 4;
            if (length != c.stream.FrameSize()) {
                c.stream.CheckEcho(frame, std::min<int>(length, static_cast<int>(c.inLength - at)), now, m_Window, m_Stats);
                return Drop(c, "");
            }
            if (c.inLength - at < static_cast<size_t>(length)) break;
            if (!c.stream.CheckEcho(frame, length, now, m_Window, m_Stats)) return Drop(c, "");
            c.echoed = true;
            at += static_cast<size_t>(length);
        }
        std::memmove(c.in.data(), c.in.data() + at, c.inLength - at);
        c.inLength -= at;
    }

    // Sends new frames until `pipeline` are in flight (none once the window is over).
    void TopUp(RawConnection& c, LoadClock::time_point now) {
        if (m_Window.Over(now)) return;
        const size_t before = c.out.size();
        while (c.stream.InFlight() < c.stream.Depth()) c.stream.AppendNext(c.out, now);
        if (c.ws && c.out.size() > before) {  // the new frames become one binary message
            m_WsMessage.assign(c.out.begin() + static_cast<long>(before), c.out.end());
            c.out.resize(before);
            c.ws->AppendMessage(c.out, m_WsMessage.data(), m_WsMessage.size());
        }
        Flush(c);
    }

    void Flush(RawConnection& c) {
        while (c.outSent < c.out.size()) {
            ssize_t n = Send(c, c.out.data() + c.outSent, c.out.size() - c.outSent);
            if (n > 0) {
                c.outSent += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;  // EPOLLOUT brings us back
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return Drop(c, std::string("send failed: ") + std::strerror(errno));
            }
        }
        c.out.clear();
        c.outSent = 0;
    }

    // Gives up a connection; `why` is recorded as an error unless it was recorded already ("").
    void Drop(RawConnection& c, const std::string& why) {
        if (!why.empty()) m_Stats.AddError("connection " + std::to_string(c.stream.Id()) + ": " + why);
        ++m_Stats.closedStreams;
        epoll_ctl(m_Epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.open = false;
    }

    int m_Epoll;
    std::vector<std::unique_ptr<RawConnection>> m_Connections;
    std::vector<char> m_WsInput = std::vector<char>(65536);  // --ws: the server's bytes before parsing
    std::vector<char> m_WsMessage;                           // --ws: the payload of the next message
    LoadStats m_Stats;
    LoadWindow m_Window{};
};

class RawDriver : public LoadDriver {
public:
    explicit RawDriver(const LoadOptions& options) : m_Options(options) {
        for (int i = 0; i < options.threads; ++i) m_Threads.push_back(std::make_unique<RawLoadThread>());
    }

    bool Connect(std::string& error) override {
        if (m_Options.tls && !(m_pTls = TlsClient::Make(m_Options.tlsCa, error))) return false;
        for (int i = 0; i < m_Options.connections; ++i) {
            SSL* ssl = nullptr;
            std::string leftover;
            int fd = ConnectTo(m_Options, m_pTls.get(), ssl, leftover, error);
            if (fd < 0) return false;
            m_Threads[static_cast<size_t>(i) % m_Threads.size()]->Add(fd, ssl, static_cast<uint32_t>(i), m_Options,
                                                                      leftover);
        }
        return true;
    }

    LoadStats Run(const LoadWindow& window) override {
        std::vector<std::thread> running;
        for (size_t i = 1; i < m_Threads.size(); ++i)
            running.emplace_back([this, i, window] { m_Threads[i]->Run(window); });
        m_Threads[0]->Run(window);
        for (auto& t : running) t.join();
        LoadStats total;
        for (auto& t : m_Threads) total.Merge(t->Stats());
        return total;
    }

private:
    LoadOptions m_Options;
    std::unique_ptr<TlsClient> m_pTls;  // --tls: outlives the threads' sessions (destroyed after them)
    std::vector<std::unique_ptr<RawLoadThread>> m_Threads;
};

}  // namespace

std::unique_ptr<LoadDriver> MakeRawDriver(const LoadOptions& options) {
    return std::make_unique<RawDriver>(options);
}
