// A socket's overlapped I/O on a completion port (private to the layer): its state, in named
// parts, and the read, write and flush that the port's calls and threads make on it.
//
// The state (SocketIo) lives in the socket's entry (k7sysSocketTable.h): the association with a
// port, the one posted read, the bytes on their way to the peer, the stage before the owner has
// the connection, and the transport the bytes pass through (k7sysTransport.h). A LockedSocketIo
// is the socket's I/O for the length of one call under the socket's lock: reads complete from
// what the transport reads, writes go through the transport into the socket's queue and out as
// far as the socket takes them, and completions go to the poller's harvest (a thread in the
// port's epoll wait) or onto the port.
//
// Ownership and threads: a SocketIo is owned by its entry and guarded by the entry's lock; a
// LockedSocketIo is made only with that lock held (checked in debug builds) and lives on the
// stack of the thread that holds it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sys/net/k7sysCompletion.h"
#include "sys/net/k7sysPortCounters.h"
#include "sys/net/k7sysTransport.h"
#include "sys/net/k7sysWriteQueue.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

class ConnectionStage;
class PortCore;
struct PortThread;
struct SocketEntry;
class SocketRef;

// Lets SocketIo own a stage without the stage's system headers (k7sysConnectionStage.h).
struct ConnectionStageDeleter {
    void operator()(ConnectionStage* stage) const;
};

// The port the socket belongs to, and what its completions carry.
struct PortAssociation {
    std::shared_ptr<PortCore> port;  // the completion port the socket is associated with
    // The poller whose epoll set holds the socket: of port, or of the port its stage runs on.
    int poller = 0;
    std::shared_ptr<PortCore> expectedBy;  // accepted for this port's server, not yet associated
    ULONG_PTR key = 0;
    uint64_t serial = 0;  // the entry's serial when it was associated (or staged): carried by completions
};

// The one overlapped read, and what the receive side is known to hold.
struct ReadSlot {
    enum class State { None, Posted, Completed };

    State state = State::None;  // posted, or done before association
    char* buffer = nullptr;
    DWORD length = 0;
    OVERLAPPED* record = nullptr;
    DWORD bytes = 0;  // a read done before association: what it completes with
    int error = 0;
    bool readable = false;  // bytes (or the end) may be waiting: the last receive did not drain
    bool hungUp = false;    // the peer closed or reset: receives never block again
    bool receiveEnded = false;  // shut for receiving: reads complete empty; the system still takes the peer's bytes
};

// The bytes written and not yet taken by the socket, and the slow-peer cut-off's view of them.
struct SendState {
    WriteQueue queue;  // in order
    OVERLAPPED* record = nullptr;
    bool writable = true;        // the last send did not find the socket full
    bool failed = false;         // a write failed: later writes fail at once
    bool finAfterQueue = false;  // shut down for sending: the FIN follows the queued bytes
    bool watched = false;        // on the port's list of sockets whose bytes wait for the peer
    const PortThread* gatheredBy = nullptr;  // the gathering thread whose flush sends the queued bytes
    int64_t progressMs = 0;      // when the peer last took bytes (or bytes began to wait)
    int heldBySystem = 0;        // unsent and unacknowledged bytes in the system at the last look
    size_t queuedCounted = 0;    // of queue, the bytes the port's figures count now
};

// A connection accepted on a listener with a stage (k7sysListenerStage.h), until its owner takes it.
struct StagePart {
    std::unique_ptr<ConnectionStage, ConnectionStageDeleter> stage;
    std::shared_ptr<PortCore> port;  // whose threads drive the stage, until the owner associates it
    bool transportChosen = false;    // the stage has chosen the connection's transport
};

struct SocketIo {
    // The first reason the connection is ending, as the layer sees it; once its owner has shut
    // it down for receiving, the owner ended it.
    void NoteEnd(EndCause cause);
    // The port's figure of queued bytes follows the queue after each attempt to send it.
    void SettleQueued();

    PortAssociation association;
    ReadSlot read;
    SendState send;
    StagePart staging;
    TransportPtr transport{SharedPlainTransport()};
    EndCause endCause = EndCause::None;  // why the connection is ending, first noted
};

// Why a receive failed (its WSAE* error): the system's own time limit on unacknowledged bytes
// (set to the stall limit at association) is the slow-peer cut-off too; anything else is the
// peer's reset.
EndCause CauseOfReceiveError(int error);

class LockedSocketIo {
public:
    static constexpr ssize_t kWouldBlock = -1;
    static constexpr ssize_t kReceiveFailed = -2;

    // The socket of ref, whose lock the caller holds. Completions go into harvest when there is
    // one (the caller queues them after its wait), else onto the port.
    LockedSocketIo(const SocketRef& ref, std::vector<Completion>* harvest);
    LockedSocketIo(SocketEntry& entry, int fd, SOCKET s, std::vector<Completion>* harvest);

    SocketEntry& entry;
    SocketIo& io;
    const int fd;
    const SOCKET s;

    // One receive from the socket without waiting: the count (0: the peer's end), kWouldBlock
    // (the socket is drained; readable is cleared) or kReceiveFailed (*error: the WSAE* error).
    ssize_t Receive(char* buffer, size_t capacity, int* error);
    // Completes the posted read if the transport has bytes or an end for it. True when the read
    // is finished (the completion emitted, or kept until association).
    bool ReadIfReady();
    // The overlapped ReadFile: TRUE when it completed at once (its completion is queued all the
    // same), else FALSE with ERROR_IO_PENDING, or WSAEINVAL while a read is posted.
    BOOL PostRead(char* buffer, DWORD length, OVERLAPPED* record, DWORD* done);

    // The overlapped WriteFile (k7sysCompletionPort.h).
    BOOL Write(const char* bytes, DWORD length, OVERLAPPED* record, DWORD* done);
    // Sends what the transport and the queue hold while the socket takes it.
    void Flush();
    // Ends the socket's writing for good: the connection is shut down, so that its owner learns
    // of the end from the next read even if the failed completion itself is dropped.
    void FailWrites(int error);
    // Bytes now wait for the peer: the slow-peer cut-off starts to watch the socket.
    void WaitForPeer();
    // The slow-peer cut-off's look, on its list's behalf: false when the socket leaves the list.
    bool StaysWatched(int64_t now, DWORD stallMs);

    // Associates the socket, registered in poller of port already, under key; what happened
    // before (a read done, a write failed, bytes queued) reaches the port now.
    void Associate(std::shared_ptr<PortCore> port, int poller, ULONG_PTR key);
    // Delivers a completion: into the harvest when there is one, else onto the port.
    void Emit(DWORD bytes, OVERLAPPED* record, int error);

private:
    void CompleteRead(DWORD bytes, int error);
    void SendQueue();
    void LookForProgress(int64_t now);
    void CountSent(DWORD length);

    std::vector<Completion>* m_pHarvest;
};

}  // namespace k7sys
