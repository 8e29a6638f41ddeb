#include "sys/net/k7sysTlsTransport.h"
#include "sys/net/k7sysSocket.h"  // before the system headers, whose macros share its names

#include <cerrno>

#include "sys/net/k7sysCompletionPort.h"
#include "sys/net/k7sysSocketIo.h"
#include "sys/net/k7sysTlsListener.h"
#include "sys/os/k7sysError.h"

namespace k7sys {

TlsTransport::TlsTransport(std::shared_ptr<TlsListener> listener, const ::sockaddr_storage& peer, int64_t nowMs)
    : m_Tls(std::move(listener), peer, nowMs) {}

// Records after the handshake's last one stay in the stream, decrypted for the owner's first read.
void TlsTransport::Open(LockedSocketIo& sock) {
    char ciphertext[kReceiveBytes];  // (on the stack: the layer's thread-locals stay small)
    while (!m_Tls.Established() && m_Tls.Failure() == EndCause::None && sock.io.read.readable) {
        int error = 0;
        const ssize_t n = sock.Receive(ciphertext, sizeof(ciphertext), &error);
        if (n == LockedSocketIo::kWouldBlock)
            return;
        if (n <= 0) {
            m_Tls.PeerFin();  // the end or a reset in the handshake fails it
            return;
        }
        m_Tls.Receive(ciphertext, static_cast<size_t>(n), sock.io.send.queue);
        sock.Flush();
    }
}

TransportRead TlsTransport::Read(LockedSocketIo& sock, char* buffer, size_t capacity) {
    char ciphertext[kReceiveBytes];
    size_t received = 0;
    const uint64_t recordsUntil = m_Tls.RecordsReceived() + kReadRecords;
    for (;;) {
        const size_t plain = m_Tls.ReadPlain(buffer, capacity, sock.io.send.queue);
        if (plain > 0)
            return {TransportRead::Kind::Bytes, static_cast<DWORD>(plain)};
        if (m_Tls.Failure() != EndCause::None)
            return {TransportRead::Kind::Failed, 0, WSAECONNRESET, m_Tls.Failure()};
        if (capacity == 0 || m_Tls.PeerClosed())
            return {TransportRead::Kind::End};
        if (!sock.io.read.readable)
            return {};
        // Handed to the owner and not yet associated, the caller is the thread that accepts for
        // every listener: it decrypts nothing (a peer's records can hold it for milliseconds);
        // the association has the socket reported to the port's threads again.
        if (!sock.io.association.port && !sock.io.staging.stage)
            return {};
        // At the send bound the socket is not read (TLS's answers would grow the queue); a peer
        // that ended its sending may still take them, so it waits too (the slow-peer cut-off ends
        // one that never does).
        if (sock.io.send.queue.Size() >= SendQueueLimit()) {
            sock.Flush();  // what the peer takes now makes room; the next writable event reads again
            if (!sock.io.send.failed && sock.io.send.queue.Size() >= SendQueueLimit())
                return {};
        }
        // A peer that reset (a send failed) can be answered no more: what it sent after the
        // records decrypted already is not decrypted, and the connection ends now.
        if (sock.io.send.failed)
            return {TransportRead::Kind::Failed, 0, WSAECONNRESET, EndCause::Peer};
        if (received >= kReadBytes || m_Tls.RecordsReceived() >= recordsUntil) {
            sock.ReadAgainLater();
            return {};
        }
        int error = 0;
        const ssize_t n = sock.Receive(ciphertext, sizeof(ciphertext), &error);
        if (n == LockedSocketIo::kWouldBlock)
            return {};
        if (n == LockedSocketIo::kReceiveFailed)
            return {TransportRead::Kind::Failed, 0, error, CauseOfReceiveError(error)};  // a reset
        if (n == 0) {
            m_Tls.PeerFin();
            continue;
        }
        received += static_cast<size_t>(n);
        // Decrypted straight into the posted read's buffer: nothing decrypted waited (ReadPlain above).
        const size_t direct = m_Tls.Receive(ciphertext, static_cast<size_t>(n), sock.io.send.queue, buffer, capacity);
        sock.Flush();
        if (direct > 0)
            return {TransportRead::Kind::Bytes, static_cast<DWORD>(direct)};
    }
}

// Sealed in the order of the writes (gathered ones together, when they are flushed); the records
// wait in the queue like plain bytes.
TransportWrite TlsTransport::Write(LockedSocketIo& sock, const char* bytes, size_t length, bool gather) {
    if (!(gather ? m_Tls.Hold(bytes, length) : m_Tls.Seal(bytes, length, sock.io.send.queue))) {
        SetLastErrorCode(WSAECONNRESET, ECONNRESET);
        return TransportWrite::Failed;
    }
    return TransportWrite::Queued;
}

bool TlsTransport::QueueClose(WriteQueue& out) {
    m_Tls.CloseNotify(out);
    return true;
}

}  // namespace k7sys
