#include "sys/net/k7sysSocketIo.h"
#include "sys/net/k7sysSocket.h"  // before the system headers, whose macros share its names

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "sys/net/k7sysCompletionPort.h"
#include "sys/net/k7sysConnectionStage.h"
#include "sys/net/k7sysGatherFlusher.h"
#include "sys/net/k7sysPortCore.h"
#include "sys/net/k7sysSocketTable.h"
#include "sys/os/k7sysError.h"

namespace k7sys {
namespace {

// Unsent and unacknowledged bytes the system holds for the peer; -1 when it cannot tell.
int HeldBySystem(int fd) {
    int held = 0;
    return ::ioctl(fd, SIOCOUTQ, &held) == 0 ? held : -1;
}

// The slow-peer cut-off covers the bytes the system holds for the peer as well as the port's
// queue: the system ends the connection (ETIMEDOUT) once what it sent stays unacknowledged, or
// its window stays shut, for the stall limit. One call per connection, none on the message path;
// the limit in force at association applies for the connection's life.
void LimitUnacknowledgedTime(int fd) {
    const unsigned int stallMs = SendStallLimitMs();
    if (stallMs != 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &stallMs, sizeof(stallMs));  // fails harmlessly on non-TCP sockets
}

BOOL Pending() {
    SetLastError(ERROR_IO_PENDING);
    return 0;
}

}  // namespace

EndCause CauseOfReceiveError(int error) { return error == WSAETIMEDOUT ? EndCause::SlowPeer : EndCause::Peer; }

void SocketIo::NoteEnd(EndCause cause) {
    if (endCause == EndCause::None && !read.receiveEnded)
        endCause = cause;
}

void SocketIo::SettleQueued() {
    const size_t queued = send.queue.Size();
    if (queued == send.queuedCounted || !association.port)
        return;
    association.port->Counters().AddQueued(static_cast<int64_t>(queued) - static_cast<int64_t>(send.queuedCounted));
    send.queuedCounted = queued;
}

LockedSocketIo::LockedSocketIo(SocketEntry& locked, int descriptor, SOCKET handle, std::vector<Completion>* harvest)
    : entry(locked), io(locked.io), fd(descriptor), s(handle), m_pHarvest(harvest) {
    entry.lock.AssertHeld();
}

LockedSocketIo::LockedSocketIo(const SocketRef& ref, std::vector<Completion>* harvest)
    : LockedSocketIo(ref.Entry(), ref.Fd(), ref.Handle(), harvest) {}

void LockedSocketIo::Emit(DWORD bytes, OVERLAPPED* record, int error) {
    const PortAssociation& association = io.association;
    Completion completion{bytes, association.key, record, error, s, association.serial, &entry};
    if (m_pHarvest)
        m_pHarvest->push_back(completion);
    else
        association.port->Post(completion, association.poller);
}

// --- reading -------------------------------------------------------------------------------------
ssize_t LockedSocketIo::Receive(char* buffer, size_t capacity, int* error) {
    ssize_t n;
    do
        n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            io.read.readable = false;
            return kWouldBlock;
        }
        *error = WsaErrorFromErrno(errno);
        return kReceiveFailed;
    }
    if (n > 0 && static_cast<size_t>(n) < capacity && !io.read.hungUp)
        io.read.readable = false;  // a short read drained the socket; the next arrival is a new edge
    if (n > 0)
        io.read.heardMs = NowMs();
    return n;
}

// Finishes the posted read: its completion is emitted, or kept until association.
void LockedSocketIo::CompleteRead(DWORD bytes, int error) {
    ReadSlot& read = io.read;
    read.bytes = bytes;
    read.error = error;
    if (!io.association.port) {
        read.state = ReadSlot::State::Completed;  // delivered when the socket is associated
        return;
    }
    read.state = ReadSlot::State::None;
    Emit(bytes, read.record, error);
}

bool LockedSocketIo::ReadIfReady() {
    ReadSlot& read = io.read;
    if (read.state != ReadSlot::State::Posted)
        return false;
    if (read.receiveEnded) {  // receiving ended in the layer: the read completes empty
        CompleteRead(0, 0);
        return true;
    }
    const TransportRead result = io.transport->Read(*this, read.buffer, read.length);
    switch (result.kind) {
    case TransportRead::Kind::WouldBlock:
        return false;
    case TransportRead::Kind::Bytes:
        CompleteRead(result.bytes, 0);
        return true;
    case TransportRead::Kind::End:
        io.NoteEnd(EndCause::Peer);
        CompleteRead(0, 0);
        return true;
    case TransportRead::Kind::Failed:
        io.NoteEnd(result.cause);
        CompleteRead(0, result.error);
        return true;
    }
    return false;
}

void LockedSocketIo::ReadAgainLater() {
    const PortAssociation& association = io.association;
    if (association.port)
        association.port->Rearm(association.poller, fd, s);  // before the association, its registration reports them
}

BOOL LockedSocketIo::PostRead(char* buffer, DWORD length, OVERLAPPED* record, DWORD* done) {
    ReadSlot& read = io.read;
    if (read.state != ReadSlot::State::None) {
        SetLastErrorCode(WSAEINVAL);  // one overlapped read at a time
        return 0;
    }
    read.state = ReadSlot::State::Posted;
    read.buffer = buffer;
    read.length = length;
    read.record = record;
    if (!ReadIfReady())
        return Pending();
    if (read.error != 0)
        return Pending();  // the failure arrives as the completion
    if (done)
        *done = read.bytes;
    return 1;
}

// --- writing -------------------------------------------------------------------------------------
void LockedSocketIo::FailWrites(int error) {
    ::shutdown(fd, SHUT_RDWR);
    io.NoteEnd(error == WSAETIMEDOUT ? EndCause::SlowPeer : EndCause::Peer);
    io.send.failed = true;
    io.send.queue.Clear();
    io.SettleQueued();
    if (io.association.port)
        Emit(0, io.send.record, error);
}

void LockedSocketIo::WaitForPeer() {
    SendState& send = io.send;
    if (send.watched || !io.association.port)
        return;
    send.watched = true;
    send.progressMs = NowMs();
    io.association.port->Watch(*this);
}

// Writes queued bytes while the socket takes them; sends the deferred FIN once they are out.
void LockedSocketIo::SendQueue() {
    SendState& send = io.send;
    if (send.failed || send.queue.Empty() || !send.writable)
        return;
    ssize_t n = send.queue.SendTo(fd);
    if (n < 0) {
        FailWrites(WsaErrorFromErrno(errno));
        return;
    }
    if (n > 0 && send.watched)
        send.progressMs = NowMs();
    if (!send.queue.Empty()) {
        send.writable = false;
        WaitForPeer();
        return;
    }
    if (send.finAfterQueue)
        ::shutdown(fd, SHUT_WR);
}

void LockedSocketIo::Flush() {
    io.transport->Flush(io.send.queue);
    SendQueue();
    io.SettleQueued();
}

// The slow-peer cut-off's look at a socket whose bytes wait in its queue. The peer is taking
// bytes while what the system holds for it changes from one look to the next. When the system
// holds nothing, the peer has taken every byte it was given: the bytes wait on the server (the
// socket's writable event not handled yet, because the server itself stalled or the event waits
// behind others), so they are sent now and the peer's time starts again. Only a peer that leaves
// what the system holds untaken for the stall limit is cut off.
void LockedSocketIo::LookForProgress(int64_t now) {
    SendState& send = io.send;
    const int held = HeldBySystem(fd);
    if (held == 0) {
        send.progressMs = now;
        send.writable = true;
        Flush();
        send.heldBySystem = HeldBySystem(fd);
    } else if (held > 0 && held != send.heldBySystem) {
        send.progressMs = now;
        send.heldBySystem = held;
    }
}

bool LockedSocketIo::StaysWatched(int64_t now, DWORD stallMs) {
    SendState& send = io.send;
    if (!send.queue.Empty())
        LookForProgress(now);
    if (send.queue.Empty() || send.failed) {
        send.watched = false;
        return false;
    }
    if (stallMs != 0 && now - send.progressMs >= static_cast<int64_t>(stallMs)) {
        send.watched = false;  // the peer took nothing for too long: the connection ends
        FailWrites(WSAETIMEDOUT);
        return false;
    }
    return true;
}

bool LockedSocketIo::StaysAwake(int64_t now) {
    const DWORD idleMs = io.association.port->IdleTimeoutMs();
    if (io.read.hungUp || io.read.receiveEnded || io.send.failed)
        return false;  // ending already
    if (io.read.readable)
        io.read.heardMs = now;  // bytes wait that the server has not taken yet: the peer is not silent
    if (idleMs == 0 || now - io.read.heardMs < static_cast<int64_t>(idleMs))
        return idleMs != 0;
    // The peer's silence ends the connection as its own end would: the read completes empty
    // and the worker disconnects the session; the system socket is shut so nothing more comes.
    io.NoteEnd(EndCause::Idle);
    ::shutdown(fd, SHUT_RDWR);
    io.read.readable = true;
    io.read.hungUp = true;
    ReadIfReady();
    return false;
}

// A write the socket took or queued: one frame of the server.
void LockedSocketIo::CountSent(DWORD length) {
    if (!io.association.port)
        return;
    PortCounters& counters = io.association.port->Counters();
    counters.AddLocal(&ThreadTally::framesSent, 1);
    counters.AddLocal(&ThreadTally::bytesSent, length);
}

BOOL LockedSocketIo::Write(const char* bytes, DWORD length, OVERLAPPED* record, DWORD* done) {
    SendState& send = io.send;
    send.record = record;
    if (send.failed) {
        SetLastErrorCode(WSAECONNRESET, ECONNRESET);
        return 0;
    }
    if (send.finAfterQueue) {
        SetLastErrorCode(WSAESHUTDOWN, EPIPE);
        return 0;
    }
    const size_t queued = send.queue.Size() + io.transport->PendingBytes();
    if (queued > 0 && queued + length > SendQueueLimit()) {
        // Refused whole, like any failed write; the connection and what it queued stay.
        if (io.association.port)
            io.association.port->Counters().Count(io.association.port->Counters().writesRefused);
        SetLastErrorCode(WSAENOBUFS, ENOBUFS);
        return 0;
    }
    const bool gather = GathersWrite(*this);
    switch (io.transport->Write(*this, bytes, length, gather)) {
    case TransportWrite::Failed:
        return 0;
    case TransportWrite::Sent:
        CountSent(length);
        if (done)
            *done = length;
        return 1;
    case TransportWrite::Queued:
        break;
    }
    if (gather) {
        GatherWrite(*this);
    } else {
        Flush();  // with whatever a gathering thread held back before it
        if (!send.queue.Empty())
            WaitForPeer();
    }
    CountSent(length);
    return Pending();
}

// --- association -----------------------------------------------------------------------------------
void LockedSocketIo::Associate(std::shared_ptr<PortCore> port, int poller, ULONG_PTR key) {
    PortAssociation& association = io.association;
    io.staging.port.reset();
    LimitUnacknowledgedTime(fd);
    association.port = std::move(port);
    association.poller = poller;
    association.expectedBy.reset();
    association.key = key;
    association.serial = entry.serial.load(std::memory_order_relaxed);
    association.port->Counters().SessionStarted();
    if (association.port->IdleTimeoutMs() != 0) {
        io.read.heardMs = NowMs();
        association.port->WatchIdle(*this);
    }
    io.transport->CountSession(association.port->Counters(), 1);
    // What happened before the association reaches the port now; bytes already waiting are
    // reported by the registration itself.
    if (io.read.state == ReadSlot::State::Completed) {
        io.read.state = ReadSlot::State::None;
        Emit(io.read.bytes, io.read.record, io.read.error);
    }
    if (io.read.state == ReadSlot::State::Posted && io.read.readable)
        ReadAgainLater();  // bytes the transport left to the port's threads (a TLS connection's records)
    if (io.send.failed)
        Emit(0, io.send.record, WSAECONNRESET);
    if (!io.send.queue.Empty())
        WaitForPeer();  // written before the association (a greeting): the slow-peer cut-off applies
}

// --- the socket table's calls (k7sysSocketTable.h) --------------------------------------------------
WriteQueue DetachFromPort(SocketEntry& entry, int fd) {
    entry.lock.AssertHeld();
    SocketIo& io = entry.io;
    if (!io.send.failed)
        io.transport->QueueClose(io.send.queue);  // the owner's close: close_notify after what is queued
    const PortAssociation& association = io.association;
    if (association.port) {
        association.port->Unregister(association.poller, fd);
        association.port->Counters().SessionEnded(io.endCause);
        io.transport->CountSession(association.port->Counters(), -1);
    } else {
        if (io.staging.port)
            io.staging.port->Unregister(association.poller, fd);
        if (io.staging.stage) {  // ended in its stage: the owner never saw it, so the port counts it whole
            PortCounters& counters = io.staging.port->Counters();
            counters.Count(counters.accepted);
            counters.Count(counters.ended[static_cast<int>(io.endCause)]);
        } else if (association.expectedBy) {
            association.expectedBy->Counters().Count(association.expectedBy->Counters().ended[static_cast<int>(io.endCause)]);
        }
    }
    WriteQueue unsent = std::move(io.send.queue);
    io.SettleQueued();  // what is left goes to the graceful close, off the port's figures
    io = SocketIo{};  // drops the pending read
    return unsent;
}

bool DeferFinBehindQueue(SocketEntry& entry) {
    std::lock_guard<CheckedMutex> guard(entry.lock);
    if (entry.io.send.queue.Empty())
        return false;
    entry.io.send.finAfterQueue = true;
    return true;
}

void SendTlsCloseNotify(SocketEntry& entry, int fd, SOCKET s) {
    std::lock_guard<CheckedMutex> guard(entry.lock);
    SocketIo& io = entry.io;
    if (io.send.failed || io.send.finAfterQueue)
        return;
    if (io.transport->QueueClose(io.send.queue))
        LockedSocketIo(entry, fd, s, nullptr).Flush();
}

bool EndReceivingInLayer(SocketEntry& entry, SOCKET s) {
    std::lock_guard<CheckedMutex> guard(entry.lock);
    SocketIo& io = entry.io;
    if (!io.association.port || entry.type != SOCK_STREAM)
        return false;
    io.read.receiveEnded = true;
    LockedSocketIo(entry, -1, s, nullptr).ReadIfReady();  // a posted read completes empty (the descriptor is not read)
    return true;
}

}  // namespace k7sys
