/*
 * Carries plain bytes through a TLS stream over a socket that it never waits on or closes. Reads,
 * writes and the ending first run Pump, which alternates between flushing the stream's records to
 * the caller's queue and socket and feeding the stream what the socket received. Plain bytes
 * written before the handshake is done wait in m_HeldPlain. Failures are kept in flags and errno
 * fields, from which Closed, Failed and EndError derive what callers see. Nothing here locks a
 * connection's state, so the caller must serialise the calls.
 */
#include "sys/net/k7sysPolledTls.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sys/net/k7sysTlsContext.h"
#include "sys/net/k7sysWriteQueue.h"
#include "sys/os/k7sysError.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {
namespace {

std::atomic<DWORD> g_nStallMs{kDefaultPolledTlsStallMs};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One value for all connections, hence atomic; 0 restores the default, and a wait already under
// way is measured against the new value.
void SetPolledTlsStallMs(DWORD ms) { g_nStallMs.store(ms != 0 ? ms : kDefaultPolledTlsStallMs); }

PolledTls::PolledTls(std::shared_ptr<TlsContext> context, const std::string& serverName)
    : m_Stream(std::move(context), false, serverName) {}

void PolledTls::Pump(int fd, WriteQueue& queue) {
    // Bytes, records and rounds are all limited, so a peer that sends without pause cannot keep
    // the caller, and the lock it holds, in here.
    size_t bytesLeft = kPumpBytes;
    const uint64_t recordsUntil = m_Stream.RecordsReceived() + kPumpRecords;
    for (int round = 0; round < 16; ++round) {
        bool moved = false;
        // Done before Flush, so that the held bytes leave in this same round.
        if (m_Stream.HandshakeDone() && !m_HeldPlain.empty()) {
            m_Stream.WritePlain(m_HeldPlain.data(), m_HeldPlain.size());  // fails only with the stream
            m_HeldPlain.clear();
            moved = true;
        }
        Flush(fd, queue);
        moved = Receive(fd, queue, &bytesLeft, recordsUntil) || moved;
        if (!moved && m_Stream.OutgoingSize() == 0)
            break;
    }
    Flush(fd, queue);  // the answers to the last bytes received go out (or wait, counted) now
}

bool PolledTls::WantsSocketInput(const WriteQueue& queue) const {
    // A full queue stops the reading: a peer that provokes answers but takes none would otherwise
    // make the queue grow without bound.
    return !m_bSocketEnded && !m_bSendFailed && m_Stream.WantsInput() && queue.Size() < kQueueLimit;
}

// The stream's records go behind the bytes already queued, then out as far as the socket takes.
void PolledTls::Flush(int fd, WriteQueue& queue) {
    char buffer[16 * 1024];
    // Records are drained even after a failed send, then discarded; otherwise OutgoingSize would
    // stay above 0 and Pump would use up its rounds for nothing.
    while (size_t n = m_Stream.ReadOutgoing(buffer, sizeof(buffer)))
        if (!m_bSendFailed)
            queue.Append(buffer, n);
    if (m_bSendFailed)
        return;
    if (queue.Empty()) {
        m_nProgressMs = 0;
        return;
    }
    const ssize_t sent = queue.SendTo(fd);
    if (sent < 0) {
        m_bSendFailed = true;
        m_nSendErrno = errno;
        queue.Clear();
        return;
    }
    if (Stalled(queue, sent)) {
        m_bSendFailed = true;
        m_nSendErrno = ETIMEDOUT;
        queue.Clear();  // they would never reach the peer: nothing of them waits for the close
    }
}

bool PolledTls::Stalled(const WriteQueue& queue, ssize_t sent) {
    const int64_t now = NowMs();
    // Any progress restarts the clock, and 0 means no wait has begun. With a limit of 1000 ms and
    // the last progress at 5000, a check at 5900 passes and one at 6000 reports the stall.
    if (sent > 0 || m_nProgressMs == 0 || queue.Empty()) {
        m_nProgressMs = now;
        return false;
    }
    const DWORD stallMs = g_nStallMs.load(std::memory_order_relaxed);
    if (now - m_nProgressMs < static_cast<int64_t>(stallMs))
        return false;
    m_StallReason = "the peer took no byte for " + std::to_string(stallMs) + " ms while " +
                    std::to_string(queue.Size()) + " bytes waited for it";
    return true;
}

// Reads the socket while the stream wants bytes and this Pump's budget lasts; true when
// anything came (or the end).
bool PolledTls::Receive(int fd, const WriteQueue& queue, size_t* bytesLeft, uint64_t recordsUntil) {
    bool moved = false;
    char buffer[16 * 1024];
    while (WantsSocketInput(queue) && *bytesLeft > 0 && m_Stream.RecordsReceived() < recordsUntil) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), *bytesLeft), MSG_DONTWAIT);
        if (n > 0) {
            *bytesLeft -= static_cast<size_t>(n);
            m_Stream.Feed(buffer, static_cast<size_t>(n));
            moved = true;
            if (m_Stream.OutgoingSize() > 0)
                return true;  // its answers join the queue (and count) before more is read
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // Here recv returned 0 or a lasting error. Both end the input for good, and an errno of 0
        // marks the peer's plain close.
        m_bSocketEnded = true;
        m_nSocketErrno = n < 0 ? errno : 0;
        m_Stream.PeerFin();
        moved = true;
    }
    return moved;
}

ssize_t PolledTls::Read(int fd, WriteQueue& queue, char* out, size_t capacity, int* error) {
    *error = 0;
    Pump(fd, queue);
    // Decrypted bytes come before any end, so data that arrived ahead of a failure is still
    // delivered.
    if (size_t n = m_Stream.ReadPlain(out, capacity))
        return static_cast<ssize_t>(n);
    if (Closed(error) && *error == 0)
        return 0;
    // If *error is still 0 here, nothing has arrived yet and the caller may try again.
    return -1;
}

ssize_t PolledTls::Write(int fd, WriteQueue& queue, const char* data, size_t n, size_t holdLimit, int* error) {
    Pump(fd, queue);
    if (m_bEnding || m_Stream.PeerClosed()) {
        *error = WSAESHUTDOWN;
        return -1;
    }
    if (Failed() || m_bSendFailed) {
        *error = EndError();
        return -1;
    }
    if (!m_Stream.HandshakeDone()) {
        if (m_HeldPlain.size() + n > holdLimit) {
            *error = WSAENOBUFS;
            return -1;
        }
        m_HeldPlain.append(data, n);
        return static_cast<ssize_t>(n);
    }
    // The limit counts only behind queued bytes; on an empty queue a write larger than holdLimit
    // is accepted, as it could never fit otherwise.
    if (!queue.Empty() && queue.Size() + n > holdLimit) {
        *error = WSAENOBUFS;
        return -1;
    }
    if (!m_Stream.WritePlain(data, n)) {
        *error = EndError();
        return -1;
    }
    Flush(fd, queue);
    if (m_bSendFailed) {
        *error = EndError();
        return -1;
    }
    return static_cast<ssize_t>(n);
}

void PolledTls::End(int fd, WriteQueue& queue) {
    if (m_bEnding)
        return;
    m_bEnding = true;
    Pump(fd, queue);  // plain bytes held for the handshake go out if it is done by now
    // What Pump could not pass on is dropped, since no plain byte may follow the close_notify.
    m_HeldPlain.clear();
    m_Stream.Shutdown();
    Flush(fd, queue);
}

bool PolledTls::Readable() const {
    int error = 0;
    return m_Stream.PlainWaiting() > 0 || (Closed(&error) && error != 0);
}

bool PolledTls::Closed(int* error) const {
    *error = 0;
    if (m_Stream.PlainWaiting() > 0)
        return false;
    // Asked before the failures, so a socket that ends or resets after close_notify still counts
    // as a proper end with error 0.
    if (m_Stream.PeerClosed())
        return true;
    if (m_Stream.failure() != TlsStream::Failure::None || m_bSocketEnded || m_bSendFailed) {
        *error = EndError();
        return true;
    }
    return false;
}

bool PolledTls::Failed() const {
    const TlsStream::Failure failure = m_Stream.failure();
    // Truncated is left out so that EndError reports a cut stream as WSAECONNRESET rather than
    // WSAECONNABORTED.
    return failure != TlsStream::Failure::None && failure != TlsStream::Failure::Truncated;
}

int PolledTls::EndError() const {
    // A receive error wins over a send error, and either wins over the stream's own failure.
    const int systemErrno = m_nSocketErrno != 0 ? m_nSocketErrno : m_nSendErrno;
    if (systemErrno != 0)
        return WsaErrorFromErrno(systemErrno);
    return Failed() ? WSAECONNABORTED : WSAECONNRESET;
}

std::string PolledTls::TakeEndReason() {
    int error = 0;
    if (m_bReasonTaken || !Closed(&error) || error == 0)
        return "";
    m_bReasonTaken = true;
    if (m_Stream.failure() != TlsStream::Failure::None)
        return m_Stream.ErrorText();
    // Checked before the errno, which Flush set to ETIMEDOUT for a stall, because this text says
    // more.
    if (!m_StallReason.empty())
        return m_StallReason;
    const int systemErrno = m_nSocketErrno != 0 ? m_nSocketErrno : m_nSendErrno;
    return std::string("the connection failed: ") + std::strerror(systemErrno);
}

}  // namespace k7sys
