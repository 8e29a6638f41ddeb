// epoll_echo_server: the practical upper bound for the framed echo. N threads, each with its own
// SO_REUSEPORT listening socket on 127.0.0.1 and its own edge-triggered epoll; a connection lives
// on the thread that accepted it. Every read is cut into frames and the complete frames are
// written back at once (one send per read); what the socket does not take waits for EPOLLOUT.
// A size word over the largest frame closes the connection. Stops on SIGINT/SIGTERM.
// Usage: epoll_echo_server [--port 0] [--threads 2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "peer/peer_common.h"

namespace {

constexpr size_t kInputSize = 65536;
constexpr size_t kMaxPending = 4u << 20;  // a peer that does not read is closed past this

struct Connection {
    int fd = -1;
    size_t inLength = 0;
    std::vector<char> pending;  // echo bytes the socket has not taken yet
    char in[kInputSize];
};

class EchoThread {
public:
    EchoThread(int listenFd, int stopFd, const peer::PeerOptions& o)
        : m_Listen(listenFd), m_Stop(stopFd), m_Options(o), m_Epoll(epoll_create1(EPOLL_CLOEXEC)) {
        Watch(m_Listen, nullptr, EPOLLIN | EPOLLET);
        Watch(m_Stop, &m_Stop, EPOLLIN);
    }
    ~EchoThread() {
        for (auto* c : m_Connections) Close(c);
        close(m_Epoll);
        close(m_Listen);
    }

    void Run() {
        epoll_event events[256];
        for (;;) {
            int n = epoll_wait(m_Epoll, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == &m_Stop) return;
                if (tag == nullptr) AcceptAll();
                else OnEvents(static_cast<Connection*>(tag), events[i].events);
            }
        }
    }

private:
    void Watch(int fd, void* tag, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = tag;
        epoll_ctl(m_Epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    void AcceptAll() {
        for (;;) {
            int fd = accept4(m_Listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // EAGAIN, or a connection gone before it was taken
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            auto* c = new Connection;
            c->fd = fd;
            m_Connections.push_back(c);
            Watch(fd, c, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
        }
    }

    void OnEvents(Connection* c, uint32_t events) {
        bool alive = true;
        if (events & EPOLLOUT) alive = FlushPending(c);
        if (alive && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) alive = ReadAll(c);
        if (!alive) Close(c);
    }

    // Reads until the socket is drained (a short read is enough under edge triggering).
    bool ReadAll(Connection* c) {
        for (;;) {
            size_t room = kInputSize - c->inLength;
            ssize_t n = recv(c->fd, c->in + c->inLength, room, 0);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            c->inLength += static_cast<size_t>(n);
            if (!EchoFrames(c)) return false;
            if (static_cast<size_t>(n) < room) return true;
        }
    }

    bool EchoFrames(Connection* c) {
        long whole = peer::CompleteFrames(c->in, c->inLength);
        if (whole < 0) return false;
        size_t length = static_cast<size_t>(whole);
        if (m_Options.corruptEvery > 0) peer::CorruptFrames(c->in, length, m_Options.corruptEvery, m_Frames);
        if (length > 0 && !Send(c, c->in, length)) return false;
        std::memmove(c->in, c->in + length, c->inLength - length);
        c->inLength -= length;
        return true;
    }

    bool Send(Connection* c, const char* data, size_t length) {
        size_t sent = 0;
        if (c->pending.empty()) {
            ssize_t n = send(c->fd, data, length, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) return false;
            sent = n > 0 ? static_cast<size_t>(n) : 0;
        }
        c->pending.insert(c->pending.end(), data + sent, data + length);
        return c->pending.size() <= kMaxPending;
    }

    bool FlushPending(Connection* c) {
        if (c->pending.empty()) return true;
        ssize_t n = send(c->fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN;
        c->pending.erase(c->pending.begin(), c->pending.begin() + n);
        return true;
    }

    void Close(Connection* c) {
        close(c->fd);  // also leaves the epoll set
        std::erase(m_Connections, c);
        delete c;
    }

    int m_Listen;
    int m_Stop;
    peer::PeerOptions m_Options;
    int m_Epoll;
    uint64_t m_Frames = 0;
    std::vector<Connection*> m_Connections;
};

}  // namespace

int main(int argc, char** argv) { return peer::RunPeer<EchoThread>("epoll_echo_server", argc, argv, SOCK_NONBLOCK); }
