// What the server on one completion port has done, counted while it runs (private to the layer).
//
// Every figure is a std::atomic written with relaxed increments, so a reader may look at any time
// without stopping anyone. Figures that move per message are kept per thread: a worker counts
// into its own cache line (bound once with BindWorkerCounters), so workers never write a shared
// line; any other thread (a host sending from its own loop) counts into the port's shared line.
// Figures that move per connection or only under back-pressure (accepts, ends, queued bytes) are
// shared atomics. Each event is counted once, where it is decided:
//  - the acceptor: connections accepted and refused for lack of a free session;
//  - association with the port / leaving it at close: sessions live and their peak, and how each
//    connection ended (the first cause the layer or the owner noted, else the host closed it);
//  - GetQueuedCompletionStatus: completions per worker, and how long each worker waited;
//  - the overlapped write: frames and bytes sent, writes refused over the queue bound, bytes
//    queued for slow peers now and at peak (settled after each attempt to send the queue);
//  - the session's parse loop: frames and bytes received (CountReceived).
//
// Ownership and threads: a PortCounters lives inside its port and as long as it; any thread may
// count and read.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "sys/os/k7sysTypes.h"

namespace k7sys {

// Why a connection ended. None at the close means that its owner closed it. The Tls causes are
// those of connections accepted on a TLS listener (k7sysTlsServerConnection.h): the handshake
// failed (garbage, a cut or refused hello, a certificate refused), did not end within the
// listener's time-out, or was not started because the listener's handshakes in progress were
// at their cap; a handshake gave its place to a newcomer at the cap (evicted: silent, or its
// address over its share); a record after the handshake failed its check; the peer sent a run of
// records that carry no data (key updates, tickets, alerts: TlsStream::kMaxRecordsWithoutData);
// the peer ended the connection without close_notify (the bytes before the end were delivered). The ProxyHeader causes are
// those of listeners that expect a PROXY header (k7sysListenerStage.h): none came, or a malformed,
// cut or over-long one; the connection came from an address the listener takes no header from;
// the header was not whole within its time-out; the connections waiting for their header were
// at the listener's cap. The WebSocket causes are those of WebSocket listeners
// (k7sysWebSocketServerConnection.h): the upgrade request was refused (400, 404, 426), or its
// Origin was (403); it was not answered within the listener's time-out; the upgrades in
// progress were at the listener's cap; a frame after the upgrade was refused (against the
// protocol, a text message, a message over its cap, a ping flood).
enum class EndCause : uint8_t {
    None,
    Peer,
    SlowPeer,
    Framing,
    TlsHandshakeFailed,
    TlsHandshakeTimedOut,
    TlsHandshakeLimit,
    TlsBadRecord,
    TlsTruncated,
    TlsHandshakeEvicted,
    TlsNoData,
    ProxyHeaderMalformed,
    ProxyHeaderUntrusted,
    ProxyHeaderTimedOut,
    ProxyHeaderLimit,
    WebSocketUpgradeRefused,
    WebSocketOriginRefused,
    WebSocketUpgradeTimedOut,
    WebSocketUpgradeLimit,
    WebSocketFrameRefused,
    Idle,
};
constexpr int kEndCauses = static_cast<int>(EndCause::Idle) + 1;  // every cause, None included: Idle stays last

// The per-message figures of one thread, alone on its cache line.
struct alignas(64) ThreadTally {
    std::atomic<uint64_t> completions{0};
    std::atomic<uint64_t> framesReceived{0};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> framesSent{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<int64_t> boundAtNs{0};    // when the worker began to count here; 0: no worker yet
    std::atomic<int64_t> idleNs{0};       // time spent waiting for work, waits that ended
    std::atomic<int64_t> idleSinceNs{0};  // start of the wait in progress; 0: not waiting
};

class PortCounters {
public:
    PortCounters(uint64_t portId, int workers);
    PortCounters(const PortCounters&) = delete;
    PortCounters& operator=(const PortCounters&) = delete;

    uint64_t PortId() const { return m_nPortId; }
    int64_t CreatedAtNs() const { return m_nCreatedAtNs; }
    int Workers() const { return m_nWorkers; }
    ThreadTally& Worker(int index) { return m_pWorkers[index]; }
    // The calling thread's line: its own when it is a worker bound to this port, else the shared one.
    ThreadTally& Local();
    // Adds n to a field of the calling thread's line: a plain store on a worker's own line (only
    // that worker writes it), an atomic add on the shared one.
    void AddLocal(std::atomic<uint64_t> ThreadTally::*field, uint64_t n);
    // All lines' sum of a field (workers and shared).
    uint64_t Sum(std::atomic<uint64_t> ThreadTally::*field) const;

    void SessionStarted();
    void SessionEnded(EndCause cause);
    void AddQueued(int64_t delta);
    void Count(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

    // Connection events (rare; shared).
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<int64_t> live{0};
    std::atomic<int64_t> peakLive{0};
    std::atomic<uint64_t> ended[kEndCauses] = {};
    std::atomic<int64_t> webSocketLive{0};      // sessions on a WebSocket connection now
    std::atomic<uint64_t> webSocketStarted{0};  // sessions that began on one
    // Back-pressure (only a socket that could not take everything moves these).
    alignas(64) std::atomic<int64_t> queuedBytes{0};
    std::atomic<int64_t> peakQueuedBytes{0};
    std::atomic<uint64_t> writesRefused{0};
    // Completions moved from a worker held in a handler to the one the others take from.
    std::atomic<uint64_t> rescued{0};

private:
    const uint64_t m_nPortId;
    const int64_t m_nCreatedAtNs;
    const int m_nWorkers;
    std::unique_ptr<ThreadTally[]> m_pWorkers;
    ThreadTally m_Shared;
};

// Nanoseconds of the monotonic clock.
int64_t MonotonicNs();

// The counters of a completion port (null for anything else); valid while the port is open.
// (Defined with the port's calls, in k7sysCompletionPort.cpp, as is NoteEndCause.)
PortCounters* CountersOfPort(HANDLE port);

// Makes the calling thread count as worker index of the port from now on (an index out of the
// port's range leaves it counting on the shared line).
void BindWorkerCounters(HANDLE port, int index);

// A session's parse loop on a worker: frames cut and bytes handed to it by one completed read.
// Nothing on a thread that is not a bound worker.
void CountReceived(uint32_t frames, uint32_t bytes);

// Notes why the connection of s is ending, unless a cause was noted before (the first wins).
void NoteEndCause(SOCKET s, EndCause cause);

// Times one wait for work of a bound worker of counters (nothing on other threads).
class IdleSpan {
public:
    explicit IdleSpan(PortCounters& counters);
    ~IdleSpan();
    IdleSpan(const IdleSpan&) = delete;
    IdleSpan& operator=(const IdleSpan&) = delete;

private:
    ThreadTally* m_pTally = nullptr;
    int64_t m_nStartNs = 0;
};

}  // namespace k7sys
