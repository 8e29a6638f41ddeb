// uring_echo_server: the framed echo on io_uring, to measure what an io_uring engine could gain
// over the plain epoll peer on this machine. N threads, each with its own ring (single issuer,
// deferred task work) and its own SO_REUSEPORT listening socket on 127.0.0.1; a connection lives
// on the thread that accepted it. Each connection has one multishot receive armed, which takes
// its buffers from a ring of provided buffers shared by the thread's connections, so a thread
// enters the system once per batch of receives; the complete frames of a receive are echoed from
// the provided buffer (a partial frame is kept in the connection), either at once with send()
// (uring_echo_server) or, built with URING_RING_SENDS (uring_ringsend_echo_server), as ring
// requests submitted with the next wait (one send in flight per connection, later bytes queued
// behind it). A size
// word over the largest frame, or a peer that leaves more than 4 MiB unread, closes the
// connection. Stops on SIGINT/SIGTERM.
// Usage: uring_echo_server [--port 0] [--threads 2]
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "peer/peer_common.h"

namespace {

constexpr size_t kInputSize = 65536;  // a receive buffer plus the largest partial frame fits
constexpr size_t kMaxPending = 4u << 20;  // a peer that does not read is closed past this
constexpr unsigned kRingEntries = 4096;
constexpr unsigned kBufferCount = 512;  // provided receive buffers per thread (a power of two)
constexpr unsigned kBufferSize = 16384;
constexpr uint16_t kBufferGroup = 0;

enum class Op : uint8_t { Accept, Recv, Send, PollOut, Stop };

struct Connection {
    int fd = -1;
    size_t inLength = 0;  // a partial frame carried to the next receive
    bool recvArmed = false;
    bool sendInFlight = false;
    bool pollInFlight = false;
    bool closing = false;
    std::vector<char> sending;  // the bytes of the send in flight (ring sends)
    size_t sendingFrom = 0;
    std::vector<char> pending;  // echo bytes waiting behind it, or that the socket did not take
    char in[kInputSize];
};

// A request's tag: the operation in the low 3 bits of an aligned pointer (null for the listener
// and the stop).
uint64_t Tag(Op op, Connection* c = nullptr) { return reinterpret_cast<uint64_t>(c) | static_cast<uint64_t>(op); }
Op OpOf(uint64_t tag) { return static_cast<Op>(tag & 7); }
Connection* ConnectionOf(uint64_t tag) { return reinterpret_cast<Connection*>(tag & ~uint64_t(7)); }

#ifdef URING_RING_SENDS
constexpr bool kRingSends = true;
constexpr const char* kName = "uring_ringsend_echo_server";
#else
constexpr bool kRingSends = false;
constexpr const char* kName = "uring_echo_server";
#endif

void Fail(const char* what, int error) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, what, std::strerror(error));
    std::exit(1);
}

class EchoThread {
public:
    EchoThread(int listenFd, int stopFd, const peer::PeerOptions& o)
        : m_Listen(listenFd), m_Stop(stopFd), m_Options(o) {
        io_uring_params params{};
        params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
        if (int e = io_uring_queue_init_params(kRingEntries, &m_Ring, &params); e < 0)
            Fail("io_uring_queue_init", -e);
        ProvideBuffers();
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
        munmap(m_pBufferRing, kBufferCount * sizeof(io_uring_buf));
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
    // The thread's receive buffers, handed to the kernel as a ring it picks from.
    void ProvideBuffers() {
        void* ring = mmap(nullptr, kBufferCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                          MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
        if (ring == MAP_FAILED)
            Fail("mmap", errno);
        m_pBufferRing = static_cast<io_uring_buf_ring*>(ring);
        io_uring_buf_ring_init(m_pBufferRing);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<uint64_t>(m_pBufferRing);
        reg.ring_entries = kBufferCount;
        reg.bgid = kBufferGroup;
        if (int e = io_uring_register_buf_ring(&m_Ring, &reg, 0); e < 0)
            Fail("io_uring_register_buf_ring", -e);
        m_Buffers.resize(size_t(kBufferCount) * kBufferSize);
        for (unsigned id = 0; id < kBufferCount; ++id)
            GiveBack(id);
    }

    char* Buffer(unsigned id) { return m_Buffers.data() + size_t(id) * kBufferSize; }

    void GiveBack(unsigned id) {
        io_uring_buf_ring_add(m_pBufferRing, Buffer(id), kBufferSize, static_cast<uint16_t>(id),
                              io_uring_buf_ring_mask(kBufferCount), 0);
        io_uring_buf_ring_advance(m_pBufferRing, 1);
    }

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
                OnReceive(c, res, flags);
                return true;
            case Op::Send:
                c->sendInFlight = false;
                if (c->closing || res < 0 || !SendNext(c, static_cast<size_t>(res)))
                    Close(c);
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
        ArmRecv(c);
    }

    void ArmRecv(Connection* c) {
        io_uring_prep_recv_multishot(Sqe(), c->fd, nullptr, 0, 0);
        m_pLastSqe->flags |= IOSQE_BUFFER_SELECT;
        m_pLastSqe->buf_group = kBufferGroup;
        io_uring_sqe_set_data64(m_pLastSqe, Tag(Op::Recv, c));
        c->recvArmed = true;
    }

    // The multishot receive stays armed while the kernel says MORE; it ends on the peer's close,
    // an error, or when the provided buffers ran out (-ENOBUFS: armed again).
    void OnReceive(Connection* c, int res, unsigned flags) {
        if (!(flags & IORING_CQE_F_MORE))
            c->recvArmed = false;
        bool ok = res > 0 || res == -ENOBUFS;
        if (res > 0 && (flags & IORING_CQE_F_BUFFER)) {
            unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
            ok = !c->closing && Received(c, Buffer(id), static_cast<size_t>(res));
            GiveBack(id);
        }
        if (!ok || c->closing)
            Close(c);
        else if (!c->recvArmed)
            ArmRecv(c);
    }

    // Echoes the complete frames of the carried partial frame followed by data; keeps the rest.
    bool Received(Connection* c, char* data, size_t n) {
        if (c->inLength > 0) {
            std::memcpy(c->in + c->inLength, data, n);
            c->inLength += n;
            data = c->in;
            n = c->inLength;
        }
        long whole = peer::CompleteFrames(data, n);
        if (whole < 0)
            return false;
        size_t length = static_cast<size_t>(whole);
        if (m_Options.corruptEvery > 0)
            peer::CorruptFrames(data, length, m_Options.corruptEvery, m_Frames);
        if (length > 0 && !Send(c, data, length))
            return false;
        std::memmove(c->in, data + length, n - length);
        c->inLength = n - length;
        return true;
    }

    bool Send(Connection* c, const char* data, size_t length) {
        if (kRingSends) {
            c->pending.insert(c->pending.end(), data, data + length);
            return c->sendInFlight || SendNext(c, 0);
        }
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

    // Ring sends: after `done` bytes of the send in flight went out, sends what is left of it, or
    // else what queued behind it.
    bool SendNext(Connection* c, size_t done) {
        c->sendingFrom += done;
        if (c->sendingFrom == c->sending.size()) {
            c->sending.clear();
            c->sendingFrom = 0;
            c->sending.swap(c->pending);
        }
        if (c->sending.empty())
            return true;
        io_uring_prep_send(Sqe(), c->fd, c->sending.data() + c->sendingFrom, c->sending.size() - c->sendingFrom,
                           MSG_NOSIGNAL);
        io_uring_sqe_set_data64(m_pLastSqe, Tag(Op::Send, c));
        c->sendInFlight = true;
        return c->pending.size() <= kMaxPending;
    }

    void PostPollOut(Connection* c) {
        if (c->pollInFlight)
            return;
        io_uring_prep_poll_add(Sqe(), c->fd, POLLOUT);
        io_uring_sqe_set_data64(m_pLastSqe, Tag(Op::PollOut, c));
        c->pollInFlight = true;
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

    // A connection stays until no request of the ring still names it: the descriptor is shut
    // first, which ends the receive and fails the send in flight, and freed with the last.
    void Close(Connection* c) {
        if (!c->closing) {
            c->closing = true;
            shutdown(c->fd, SHUT_RDWR);
        }
        if (c->recvArmed || c->sendInFlight || c->pollInFlight)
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
    io_uring_buf_ring* m_pBufferRing = nullptr;
    std::vector<char> m_Buffers;
    uint64_t m_nStopValue = 0;
    uint64_t m_Frames = 0;
    std::vector<Connection*> m_Connections;
};

}  // namespace

int main(int argc, char** argv) { return peer::RunPeer<EchoThread>(kName, argc, argv, 0); }
