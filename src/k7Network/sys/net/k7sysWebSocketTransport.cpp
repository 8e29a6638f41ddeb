/*
 * Moves bytes between the lower transport and the WebSocket: ReadBelow feeds in what arrives,
 * PassDown sends what that produced, and Read repeats both until there is payload, an end or
 * nothing more to read. The WebSocket object exists only once the lower opening is over; until
 * then the deadline and expiry are the lower transport's and writes fail. Read uses the object
 * unchecked, so the opening must come first.
 */
#include "sys/net/k7sysWebSocketTransport.h"
#include "sys/net/k7sysSocket.h"  // before the system headers, whose macros share its names

#include "sys/net/k7sysPortCore.h"
#include "sys/net/k7sysPortCounters.h"
#include "sys/net/k7sysSocketIo.h"
#include "sys/net/k7sysWebSocketListener.h"
#include "sys/net/k7sysWebSocketServerConnection.h"
#include "sys/os/k7sysError.h"

namespace k7sys {

WebSocketTransport::WebSocketTransport(std::shared_ptr<WebSocketListener> listener, TransportPtr lower, int64_t nowMs)
    : m_Listener(std::move(listener)), m_Lower(std::move(lower)) {
    if (m_Lower->Opened())
        m_WebSocket = std::make_unique<WebSocketServerConnection>(m_Listener, nowMs);
}

WebSocketTransport::~WebSocketTransport() = default;

bool WebSocketTransport::Opened() const { return m_WebSocket && m_WebSocket->Established(); }

EndCause WebSocketTransport::Failure() const {
    // The lower cause goes first: a failed read during the upgrade also marks the WebSocket as
    // ended by the peer, which would hide it.
    if (m_Lower->Failure() != EndCause::None)
        return m_Lower->Failure();
    return m_WebSocket ? m_WebSocket->Failure() : EndCause::None;
}

int64_t WebSocketTransport::OpeningDeadlineMs() const {
    // The deadline changes with the stage: a lower opening that ends at 4000 ms, with the default
    // time-out, gives the upgrade until 14000.
    return m_WebSocket ? m_WebSocket->DeadlineMs() : m_Lower->OpeningDeadlineMs();
}

void WebSocketTransport::ExpireOpening() {
    if (m_WebSocket)
        m_WebSocket->Expire();
    else
        m_Lower->ExpireOpening();
}

bool WebSocketTransport::PassDown(LockedSocketIo& sock, bool gather) {
    if (m_Out.empty())
        return true;
    const TransportWrite written = m_Lower->Write(sock, m_Out.data(), m_Out.size(), gather);
    m_Out.clear();
    return written != TransportWrite::Failed;
}

bool WebSocketTransport::ReadBelow(LockedSocketIo& sock, TransportRead* r) {
    char bytes[kReceiveBytes];  // (on the stack: the layer's thread-locals stay small)
    *r = m_Lower->Read(sock, bytes, sizeof(bytes));
    switch (r->kind) {
        case TransportRead::Kind::Bytes:
            m_WebSocket->Receive(bytes, r->bytes, NowMs(), m_Out);
            PassDown(sock, false);
            return true;
        case TransportRead::Kind::End:
            // True although no bytes came: the caller's loop goes round again and finds the end in
            // Failure or InputEnded.
            m_WebSocket->PeerFin();
            return true;
        case TransportRead::Kind::Failed:
            if (!m_WebSocket->Established())
                m_WebSocket->PeerFin();  // a reset in the upgrade ends it as the peer's
            break;
        case TransportRead::Kind::WouldBlock:
            break;
    }
    return false;
}

void WebSocketTransport::Open(LockedSocketIo& sock) {
    if (!m_Lower->Opened()) {
        m_Lower->Open(sock);
        if (!m_Lower->Opened() || m_Lower->Failure() != EndCause::None)
            return;
    }
    if (!m_WebSocket)
        m_WebSocket = std::make_unique<WebSocketServerConnection>(m_Listener, NowMs());
    TransportRead r;
    // Stops without a verdict when the lower transport would block; the partial head stays in the
    // handshake, and a later Open resumes here.
    while (!m_WebSocket->Established() && m_WebSocket->Failure() == EndCause::None && ReadBelow(sock, &r)) {
    }
}

TransportRead WebSocketTransport::Read(LockedSocketIo& sock, char* buffer, size_t capacity) {
    for (;;) {
        // Payload already parsed comes before any lower read or failure check: a large message may
        // need several reads, and waiting for new bytes first could stall it.
        const size_t n = m_WebSocket->ReadPayload(buffer, capacity, m_Out);
        PassDown(sock, false);
        if (n > 0)
            return {TransportRead::Kind::Bytes, static_cast<DWORD>(n)};
        // Tested before InputEnded, which is also true after a failure and would turn it into an
        // orderly end.
        if (m_WebSocket->Failure() != EndCause::None)
            return {TransportRead::Kind::Failed, 0, WSAECONNRESET, m_WebSocket->Failure()};
        // With capacity 0 no payload can be copied, so n stays 0 and the loop would keep reading
        // below without ever returning bytes.
        if (capacity == 0 || m_WebSocket->InputEnded())
            return {TransportRead::Kind::End};
        TransportRead r;
        if (!ReadBelow(sock, &r))
            return r;
    }
}

void WebSocketTransport::CountSession(PortCounters& counters, int delta) {
    counters.webSocketLive.fetch_add(delta, std::memory_order_relaxed);
    // A negative delta lowers the live count only; the started count never goes down.
    if (delta > 0)
        counters.Count(counters.webSocketStarted);
    m_Lower->CountSession(counters, delta);
}

// Each write is one binary message, passed down in the order of the writes.
TransportWrite WebSocketTransport::Write(LockedSocketIo& sock, const char* bytes, size_t length, bool gather) {
    m_Out.clear();
    if (!m_WebSocket || !m_WebSocket->Write(bytes, length, m_Out)) {
        // No lower write ran to leave an error code, so one is set for the caller.
        SetLastErrorCode(WSAECONNRESET, ECONNRESET);
        return TransportWrite::Failed;
    }
    const TransportWrite written = m_Lower->Write(sock, m_Out.data(), m_Out.size(), gather);
    m_Out.clear();
    return written;
}

// A message of a transport above this one: none rides on a WebSocket.
bool WebSocketTransport::QueueBytes(const char* bytes, size_t length, WriteQueue& out) {
    m_Out.clear();
    if (!m_WebSocket || !m_WebSocket->Write(bytes, length, m_Out))
        return false;
    const bool queued = m_Lower->QueueBytes(m_Out.data(), m_Out.size(), out);
    m_Out.clear();
    return queued;
}

// The close frame, then the lower transport's own end (close_notify) behind it.
bool WebSocketTransport::QueueClose(WriteQueue& out) {
    m_Out.clear();
    bool queued = m_WebSocket && m_WebSocket->QueueClose(m_Out) && m_Lower->QueueBytes(m_Out.data(), m_Out.size(), out);
    m_Out.clear();
    // The lower call stands left of the || so that it runs even when a close frame was queued;
    // swapped, short-circuiting would skip the lower transport's own end.
    queued = m_Lower->QueueClose(out) || queued;
    return queued;
}

}  // namespace k7sys
