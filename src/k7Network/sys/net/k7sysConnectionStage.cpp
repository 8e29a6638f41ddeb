#include "sys/net/k7sysConnectionStage.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "sys/net/k7sysAddressList.h"
#include "sys/net/k7sysListenerStage.h"
#include "sys/net/k7sysPortCore.h"
#include "sys/net/k7sysPortThread.h"
#include "sys/net/k7sysProxyHeader.h"
#include "sys/net/k7sysSocketIo.h"
#include "sys/net/k7sysSocketTable.h"
#include "sys/net/k7sysTlsListener.h"
#include "sys/net/k7sysTlsTransport.h"
#include "sys/net/k7sysWebSocketTransport.h"

namespace k7sys {

ConnectionStage::ConnectionStage(std::shared_ptr<ListenerStage> listener, const ::sockaddr_storage& peer,
                                 int64_t nowMs)
    : m_Listener(std::move(listener)), m_Peer(peer) {
    const AddressList* proxyFrom = m_Listener->ProxyFrom();
    if (!proxyFrom)
        return;  // a TLS listener alone: its handshakes are counted and timed by the TLS connection
    m_bHeaderDue = true;
    m_nHeaderDeadlineMs = nowMs + m_Listener->HeaderTimeoutMs();
    if (!proxyFrom->Contains(peer)) {
        Fail(EndCause::ProxyHeaderUntrusted);
        return;
    }
    if (!m_Listener->BeginStage()) {
        Fail(EndCause::ProxyHeaderLimit);
        return;
    }
    // Set only once BeginStage has agreed, so a refused stage never gives back a place it did not
    // take.
    m_bCounted = true;
}

ConnectionStage::~ConnectionStage() { EndCounting(); }

void ConnectionStage::EndCounting() {
    if (m_bCounted)
        m_Listener->EndStage();
    m_bCounted = false;
}

size_t ConnectionStage::ReadHeader(const uint8_t* bytes, size_t size, bool peerEnded) {
    if (!ExpectsHeader())
        return 0;
    const ProxyHeader header = ReadProxyHeader(bytes, size);
    if (header.state == ProxyHeaderState::NeedMore) {
        if (peerEnded || size >= kMaxProxyHeader)
            Fail(EndCause::ProxyHeaderMalformed);  // cut by the peer's end
        return 0;
    }
    if (header.state == ProxyHeaderState::Malformed) {
        Fail(EndCause::ProxyHeaderMalformed);
        return 0;
    }
    // From here a second call returns 0, so no client bytes are taken as a header.
    m_bHeaderDue = false;
    EndCounting();  // a handshake that follows counts on its own
    if (header.hasAddresses)
        m_Peer = header.source;
    return header.length;
}

void ConnectionStage::Expire() {
    if (ExpectsHeader())
        Fail(EndCause::ProxyHeaderTimedOut);
}

void ConnectionStage::Fail(EndCause cause) {
    // The first cause stays, whatever fails afterwards.
    if (m_Failure == EndCause::None)
        m_Failure = cause;
    EndCounting();
}

void ConnectionStage::MarkDone() {
    m_bDone = true;
    EndCounting();
}

bool ConnectionStage::End() {
    if (m_bEnded)
        return false;
    m_bEnded = true;
    EndCounting();
    return true;
}

void ConnectionStageDeleter::operator()(ConnectionStage* stage) const { delete stage; }

// --- driven by the port's threads -----------------------------------------------------------------
namespace {

// The transport is chosen once no PROXY header is due: TLS on a TLS listener, else plain, and on
// a WebSocket listener the WebSocket over that one.
void ChooseTransport(SocketIo& io) {
    StagePart& staging = io.staging;
    if (staging.transportChosen || staging.stage->ExpectsHeader() || staging.stage->Failure() != EndCause::None)
        return;
    staging.transportChosen = true;
    const ListenerStage& listener = *staging.stage->Listener();
    TransportPtr transport{SharedPlainTransport()};
    if (listener.Tls())
        transport.reset(new TlsTransport(listener.Tls(), staging.stage->Peer(), NowMs()));
    if (listener.WebSocket()) {
        TransportPtr below = std::move(transport);
        transport.reset(new WebSocketTransport(listener.WebSocket(), std::move(below), NowMs()));
    }
    io.transport = std::move(transport);
}

// One deadline at a time: the header's, then the transport's opening's.
int64_t StageDeadlineMs(const SocketIo& io) {
    const ConnectionStage& stage = *io.staging.stage;
    return stage.ExpectsHeader() ? stage.HeaderDeadlineMs() : io.transport->OpeningDeadlineMs();
}

void ExpireStage(SocketIo& io) {
    if (io.staging.stage->ExpectsHeader())
        io.staging.stage->Expire();
    else
        io.transport->ExpireOpening();
}

// Peeks at the first bytes until they hold a whole PROXY header, then takes exactly the header
// off the socket: what follows it stays there for the handshake or the owner.
void TakeHeader(LockedSocketIo& sock) {
    ReadSlot& read = sock.io.read;
    ConnectionStage& stage = *sock.io.staging.stage;
    uint8_t bytes[kMaxProxyHeader];
    ssize_t n;
    do
        n = ::recv(sock.fd, bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        read.readable = false;
        return;
    }
    // A reset, or the end, before the header is whole cuts it: the stage fails.
    const bool ended = n <= 0 || read.hungUp;
    const size_t length = stage.ReadHeader(bytes, n > 0 ? static_cast<size_t>(n) : 0, ended);
    if (length == 0) {
        read.readable = false;  // more comes with a new edge
        return;
    }
    ssize_t taken;
    do
        taken = ::recv(sock.fd, bytes, length, MSG_DONTWAIT);
    while (taken < 0 && errno == EINTR);
    if (taken != static_cast<ssize_t>(length))
        stage.Fail(EndCause::ProxyHeaderMalformed);  // (the bytes were there a moment ago)
    read.readable = true;  // the client's own bytes may follow
}

// Why the stage failed, if it did: its header, its transport's opening, or a send of the opening.
EndCause StageFailure(const SocketIo& io) {
    if (io.staging.stage->Failure() != EndCause::None)
        return io.staging.stage->Failure();
    if (io.transport->Failure() != EndCause::None)
        return io.transport->Failure();
    return io.send.failed ? EndCause::Peer : EndCause::None;
}

// Ends the stage when it is over: every step done, or one failed (the cause is noted for the
// close to count).
void EndStageIfOver(LockedSocketIo& sock) {
    SocketIo& io = sock.io;
    ConnectionStage& stage = *io.staging.stage;
    if (stage.Ended())
        return;
    const EndCause cause = StageFailure(io);
    const bool pending = stage.ExpectsHeader() || !io.transport->Opened();
    if (cause == EndCause::None && pending)
        return;
    if (cause == EndCause::None) {
        stage.MarkDone();
    } else {
        stage.Fail(cause);
        io.NoteEnd(cause);
    }
    if (stage.End())
        ThisPortThread().stageEnds.push_back(StageEnd{sock.s, cause == EndCause::None, stage.Listener()});
}

}  // namespace

bool InStage(const SocketIo& io) { return io.staging.stage && !io.staging.stage->Ended(); }

void AdvanceStage(LockedSocketIo& sock) {
    SocketIo& io = sock.io;
    if (io.staging.stage->ExpectsHeader() && io.read.readable)
        TakeHeader(sock);
    ChooseTransport(io);
    if (!io.transport->Opened())
        io.transport->Open(sock);
    sock.Flush();
    EndStageIfOver(sock);  // a failed send of the opening ends it too
}

bool StageStaysWatched(LockedSocketIo& sock, int64_t nowMs) {
    if (nowMs < StageDeadlineMs(sock.io))
        return true;
    ExpireStage(sock.io);
    EndStageIfOver(sock);
    return false;
}

void SettleStageEnds() {
    std::vector<StageEnd>& pending = ThisPortThread().stageEnds;
    if (pending.empty())
        return;
    std::vector<StageEnd> ends;
    ends.swap(pending);
    for (const StageEnd& end : ends)
        if (!end.listener->Finish(end.socket, end.ready))
            CloseSocketHandle(end.socket);  // counted by the close, with the cause the stage noted
}

bool BeginStage(SOCKET s, const std::shared_ptr<ListenerStage>& listener, const ::sockaddr_storage& peer) {
    SocketRef ref(s);
    std::shared_ptr<PortCore> core = listener->Port();
    if (!ref || !core)
        return false;
    SocketEntry& entry = ref.Entry();
    std::lock_guard<CheckedMutex> guard(entry.lock);
    SocketIo& io = entry.io;
    PortCore& port = *core;
    io.staging.port = std::move(core);
    io.association.serial = entry.serial.load(std::memory_order_relaxed);
    io.staging.stage.reset(new ConnectionStage(listener, peer, NowMs()));
    ChooseTransport(io);  // without PROXY: the TLS handshake's (or the upgrade's) clock and cap start now
    const EndCause cause = StageFailure(io);
    if (cause != EndCause::None) {  // an untrusted address, the cap: the caller closes it
        io.staging.stage->Fail(cause);
        io.staging.stage->End();
        io.NoteEnd(cause);
        return false;
    }
    const int poller = listener->Track(s) ? port.Register(ref.Fd(), s) : -1;
    if (poller < 0) {
        listener->Finish(s, false);
        io.staging.stage->End();  // the listening socket closed meanwhile, or no room in the set: ended by the server
        return false;
    }
    io.association.poller = poller;
    port.WatchStage(LockedSocketIo(ref, nullptr));
    return true;
}

}  // namespace k7sys
