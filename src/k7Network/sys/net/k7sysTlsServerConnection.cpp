/*
 * Runs the server side of TLS for one accepted connection, between ciphertext from the peer and a
 * WriteQueue of ciphertext going back. Receive, ReadPlain, Seal and CloseNotify drive the
 * TlsStream and then call Settle, which moves the stream's output to the queue and turns its state
 * into a failure or an established connection. Plaintext written during the handshake waits in
 * m_Held and is sealed once the handshake is done. The listener's handshake count is held from
 * construction until success, failure or destruction.
 */
#include "sys/net/k7sysTlsServerConnection.h"

#include "sys/net/k7sysTlsContext.h"
#include "sys/net/k7sysTlsListener.h"
#include "sys/net/k7sysTlsStream.h"
#include "sys/net/k7sysWriteQueue.h"

namespace k7sys {
namespace {

// An emptied buffer keeps its capacity for the next answers, unless a burst grew it.
void Emptied(std::string& buffer) {
    // clear() would keep the large allocation; swapping with a temporary frees it.
    if (buffer.capacity() > TlsStream::kKeptBufferBytes)
        std::string().swap(buffer);
    else
        buffer.clear();
}

// How a failure of the stream ends the connection: anything before the handshake's end fails
// the handshake.
EndCause CauseOf(TlsStream::Failure failure, bool established) {
    switch (failure) {
        case TlsStream::Failure::None:
            return EndCause::None;
        case TlsStream::Failure::Truncated:
            return established ? EndCause::TlsTruncated : EndCause::TlsHandshakeFailed;
        case TlsStream::Failure::BadRecord:
            return established ? EndCause::TlsBadRecord : EndCause::TlsHandshakeFailed;
        case TlsStream::Failure::NoData:
            return EndCause::TlsNoData;
        case TlsStream::Failure::Handshake:
        case TlsStream::Failure::Verify:
            break;
    }
    return EndCause::TlsHandshakeFailed;
}

}  // namespace

// The deadline is computed through m_Listener, so that member must be declared before
// m_nDeadlineMs. With the default time-out, nowMs 5000 gives 15000.
TlsServerConnection::TlsServerConnection(std::shared_ptr<TlsListener> listener, const ::sockaddr_storage& peer,
                                         int64_t nowMs)
    : m_Listener(std::move(listener)), m_nDeadlineMs(nowMs + m_Listener->HandshakeTimeoutMs()) {
    // A refused connection gets no stream and leaves m_bCounted false, so the destructor gives
    // back nothing; methods that use the stream must allow for null.
    if (!m_Listener->BeginHandshake(m_Handshake, peer)) {
        m_Failure = EndCause::TlsHandshakeLimit;
        return;
    }
    m_bCounted = true;
    m_Stream = std::make_unique<TlsStream>(m_Listener->Context(), true, std::string());
}

TlsServerConnection::~TlsServerConnection() { EndCounting(); }

// Reached from Fail, Settle and the destructor; m_bCounted makes sure the handshake is given back
// once.
void TlsServerConnection::EndCounting() {
    if (m_bCounted)
        m_Listener->EndHandshake(m_Handshake);
    m_bCounted = false;
}

bool TlsServerConnection::Evicted() const { return !m_bEstablished && m_bCounted && m_Handshake.Evicted(); }

int64_t TlsServerConnection::DeadlineMs() const { return Evicted() ? 0 : m_nDeadlineMs; }

bool TlsServerConnection::PeerClosed() const { return m_Stream && m_Stream->PeerClosed(); }

uint64_t TlsServerConnection::RecordsReceived() const { return m_Stream ? m_Stream->RecordsReceived() : 0; }

// The first cause stays, so a later consequence cannot hide it. Held plaintext is dropped, as
// SealHeld sends nothing after a failure.
void TlsServerConnection::Fail(EndCause cause) {
    if (m_Failure == EndCause::None)
        m_Failure = cause;
    m_Held.clear();
    EndCounting();
}

void TlsServerConnection::Settle(WriteQueue& out) {
    // Output is taken before any failure is looked at, so what the stream produced while failing
    // still reaches the queue.
    m_Scratch.clear();
    m_Stream->TakeOutgoing(m_Scratch);
    if (!m_Scratch.empty())
        out.Append(m_Scratch.data(), m_Scratch.size());
    Emptied(m_Scratch);
    if (m_Failure != EndCause::None)
        return;
    if (Evicted()) {
        Fail(EndCause::TlsHandshakeEvicted);
        return;
    }
    if (!m_bHeard && (!m_Scratch.empty() || m_Stream->HandshakeDone())) {
        m_bHeard = true;  // the hello was whole: the answer went out
        m_Listener->Heard(m_Handshake);
    }
    const EndCause cause = CauseOf(m_Stream->failure(), m_bEstablished);
    if (cause != EndCause::None) {
        Fail(cause);
        return;
    }
    if (m_bEstablished || !m_Stream->HandshakeDone())
        return;
    // Must be set before SealHeld, which does nothing until then and calls Settle again; that
    // inner call returns at the check above instead of recursing further.
    m_bEstablished = true;
    EndCounting();
    SealHeld(out);
}

size_t TlsServerConnection::Receive(const char* ciphertext, size_t length, WriteQueue& out, char* plain,
                                    size_t capacity) {
    if (!m_Stream || m_Failure != EndCause::None || m_bFinSeen || m_Stream->PeerClosed())
        return 0;  // records after close_notify (or after an end) are ignored
    const size_t direct = m_Stream->FeedInto(ciphertext, length, plain, capacity);  // a failure is read back by Settle
    Settle(out);
    return direct;
}

void TlsServerConnection::PeerFin() {
    if (m_bFinSeen || !m_Stream)
        return;
    // Set even when the connection has already ended, so Receive ignores anything later. A FIN
    // after the peer's close_notify records no failure.
    m_bFinSeen = true;
    if (m_Failure != EndCause::None || m_Stream->PeerClosed())
        return;
    m_Stream->PeerFin();
    Fail(m_bEstablished ? EndCause::TlsTruncated : EndCause::TlsHandshakeFailed);
}

size_t TlsServerConnection::ReadPlain(char* buffer, size_t capacity, WriteQueue& out) {
    if (!m_Stream || capacity == 0)
        return 0;
    const size_t n = m_Stream->ReadPlain(buffer, capacity);
    Settle(out);
    return n;
}

void TlsServerConnection::Expire() {
    if (!m_bEstablished)
        Fail(Evicted() ? EndCause::TlsHandshakeEvicted : EndCause::TlsHandshakeTimedOut);
}

// Bytes go straight to the stream only when none are held; otherwise they join m_Held to keep
// their order. During the handshake, true means held, not sent.
bool TlsServerConnection::Seal(const char* plain, size_t length, WriteQueue& out) {
    if (m_bEstablished && m_Held.empty() && Writable()) {
        m_Stream->WritePlain(plain, length);  // a lone answer is sealed from the writer's bytes, not copied first
        Settle(out);
        return m_Failure == EndCause::None;
    }
    if (!Hold(plain, length))
        return false;
    SealHeld(out);
    return m_Failure == EndCause::None;
}

bool TlsServerConnection::Writable() const { return m_Failure == EndCause::None && !m_bCloseSent && !PeerClosed(); }

bool TlsServerConnection::Hold(const char* plain, size_t length) {
    if (!Writable())
        return false;  // what the stream would refuse to seal is refused now, while the writer can learn of it
    m_Held.append(plain, length);
    return true;
}

void TlsServerConnection::SealHeld(WriteQueue& out) {
    if (!m_bEstablished || m_Failure != EndCause::None || m_Held.empty())
        return;
    m_Stream->WritePlain(m_Held.data(), m_Held.size());  // refused only by a failure, which Settle records
    Emptied(m_Held);
    Settle(out);
}

void TlsServerConnection::CloseNotify(WriteQueue& out) {
    if (!m_Stream || !m_bEstablished || m_Failure != EndCause::None || m_bCloseSent)
        return;
    SealHeld(out);  // close_notify after every byte written before it
    m_bCloseSent = true;
    m_Stream->Shutdown();
    Settle(out);
}

}  // namespace k7sys
