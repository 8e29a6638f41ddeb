// uring_echo_server: the framed echo on io_uring, to measure what an io_uring engine could gain
// over the plain epoll peer on this machine. N threads, each with its own ring and its own
// SO_REUSEPORT listening socket on 127.0.0.1; a connection lives on the thread that accepted it.
// Receives are ring requests (one in flight per connection, into the connection's own buffer),
// so a thread enters the system once per batch of receives instead of once per receive plus one
// epoll wait; the complete frames of each receive are written back at once with send(), as the
// epoll peer does, and what the socket does not take waits for a POLLOUT request. A size word over
// the largest frame closes the connection. Stops on SIGINT/SIGTERM.
// Usage: uring_echo_server [--port 0] [--threads 2]
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "peer/peer_common.h"

namespace {

constexpr size_t kInputSize = 65536;
constexpr size_t kMaxPending = 4u << 20;  // a peer that does not read is closed past this
constexpr unsigned kRingEntries = 4096;

enum class Op : uint8_t { Accept, Recv, PollOut, Stop };

struct Connection {
    int fd = -1;
    size_t inLength = 0;
    bool recvInFlight = false;
    bool pollInFlight = false;
    bool closing = false;
    std::vector<char> pending;  // echo bytes the socket has not taken yet
    char in[kInputSize];
};

// A request's tag: the operation in the low 3 bits of an aligned pointer (null for the listener
// and the stop).
uint64_t Tag(Op op, Connection* c = nullptr) { return reinterpret_cast<uint64_t>(c) | static_cast<uint64_t>(op); }
Op OpOf(uint64_t tag) { return static_cast<Op>(tag & 7); }
Connection* ConnectionOf(uint64_t tag) { return reinterpret_cast<Connection*>(tag & ~uint64_t(7)); }

class EchoThread {
public:
    EchoThread(int listenFd, int stopFd, const peer::PeerOptions& o) : m_Listen(listenFd), m_Stop(stopFd), m_Options(o) {
        io_uring_params params{};
        params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER;
        if (io_uring_queue_init_params(kRingEntries, &m_Ring, &params) < 0) {
            std::perror("uring_echo_server: io_uring_queue_init");
            std::exit(1);
        }
        io_uring_prep_multishot_accept(Sqe(), m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        io_uring_sqe_set_data64(m_pLastSqe, Tag(Op::Accept));
        io_uring_prep_read(Sqe(), m_Stop, &m_nStopValue, sizeof(m_nStopValue), 0);
        io_uring_sqe_set_data64(m_pLastSqe, Tag(Op::Stop));
    }
    ~EchoThread() {
        for (auto* c : m_Connections) {
            close(c->fd);
            delete c;
        }
        io_uring_queue_exit(&m_Ring);
        close(m_Listen);
    }

    void Run() {
        for (;;) {
            io_uring_submit_and_wait(&m_Ring, 1);
            io_uring_cqe* cqe;
            unsigned head, seen = 0;
            bool stop = false;
            io_uring_for_each_cqe(&m_Ring, head, cqe) {
                ++seen;
                stop = stop || !OnCompletion(cqe->user_data, cqe->res, cqe->flags);
            }
            io_uring_cq_advance(&m_Ring, seen);
            if (stop)
                return;
        }
    }

private:
    // A free submission entry, submitting what is queued when the ring is full.
    io_uring_sqe* Sqe() {
        io_uring_sqe* sqe = io_uring_get_sqe(&m_Ring);
        while (!sqe) {
            io_uring_submit(&m_Ring);
            sqe = io_uring_get_sqe(&m_Ring);
        }
        m_pLastSqe = sqe;
        return sqe;
    }

    bool OnCompletion(uint64_t tag, int res, unsigned flags) {
        Connection* c = ConnectionOf(tag);
        switch (OpOf(tag)) {
            case Op::Stop:
                return false;
            case Op::Accept:
                if (res >= 0)
                    Adopt(res);
                if (!(flags & IORING_CQE_F_MORE)) {  // the multishot accept ended: arm it again
                    io_uring_prep_multishot_accept(Sqe(), m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
                    io_uring_sqe_set_data64(m_pLastSqe, Tag(Op::Accept));
                }
                return true;
            case Op::Recv:
                c->recvInFlight = false;
                if (c->closing || res <= 0 || !Received(c, static_cast<size_t>(res)))
                    Close(c);
                else
                    PostRecv(c);
                return true;
            case Op::PollOut:
                c->pollInFlight = false;
                if (c->closing || !FlushPending(c))
                    Close(c);
                return true;
        }
        return true;
    }

    void Adopt(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto* c = new Connection;
        c->fd = fd;
        m_Connections.push_back(c);
        PostRecv(c);
    }

    void PostRecv(Connection* c) {
        io_uring_prep_recv(Sqe(), c->fd, c->in + c->inLength, kInputSize - c->inLength, 0);
        io_uring_sqe_set_data64(m_pLastSqe, Tag(Op::Recv, c));
        c->recvInFlight = true;
    }

    void PostPollOut(Connection* c) {
        if (c->pollInFlight)
            return;
        io_uring_prep_poll_add(Sqe(), c->fd, POLLOUT);
        io_uring_sqe_set_data64(m_pLastSqe, Tag(Op::PollOut, c));
        c->pollInFlight = true;
    }

    bool Received(Connection* c, size_t n) {
        c->inLength += n;
        long whole = peer::CompleteFrames(c->in, c->inLength);
        if (whole < 0)
            return false;
        size_t length = static_cast<size_t>(whole);
        if (m_Options.corruptEvery > 0)
            peer::CorruptFrames(c->in, length, m_Options.corruptEvery, m_Frames);
        if (length > 0 && !Send(c, c->in, length))
            return false;
        std::memmove(c->in, c->in + length, c->inLength - length);
        c->inLength -= length;
        return true;
    }

    bool Send(Connection* c, const char* data, size_t length) {
        size_t sent = 0;
        if (c->pending.empty()) {
            ssize_t n = send(c->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                return false;
            sent = n > 0 ? static_cast<size_t>(n) : 0;
        }
        c->pending.insert(c->pending.end(), data + sent, data + length);
        if (!c->pending.empty())
            PostPollOut(c);
        return c->pending.size() <= kMaxPending;
    }

    bool FlushPending(Connection* c) {
        if (c->pending.empty())
            return true;
        ssize_t n = send(c->fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN)
            return false;
        if (n > 0)
            c->pending.erase(c->pending.begin(), c->pending.begin() + n);
        if (!c->pending.empty())
            PostPollOut(c);
        return true;
    }

    // A connection's buffer stays until no request of the ring can still write into it: the
    // descriptor is shut first, which completes the receive in flight, and freed with the last.
    void Close(Connection* c) {
        if (!c->closing) {
            c->closing = true;
            shutdown(c->fd, SHUT_RDWR);
        }
        if (c->recvInFlight || c->pollInFlight)
            return;
        close(c->fd);
        std::erase(m_Connections, c);
        delete c;
    }

    int m_Listen;
    int m_Stop;
    peer::PeerOptions m_Options;
    io_uring m_Ring{};
    io_uring_sqe* m_pLastSqe = nullptr;
    uint64_t m_nStopValue = 0;
    uint64_t m_Frames = 0;
    std::vector<Connection*> m_Connections;
};

}  // namespace

int main(int argc, char** argv) { return peer::RunPeer<EchoThread>("uring_echo_server", argc, argv, 0); }
