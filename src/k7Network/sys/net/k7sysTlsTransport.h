// The transport of a connection accepted on a TLS listener (private to the layer): the socket
// carries records, the owner sees plain bytes (k7sysTlsServerConnection.h holds the TLS itself).
//
// Its opening is the handshake, fed with the records that arrive while the connection is in its
// stage. A read completes from the plain bytes decrypted already, else (once the socket is
// associated with its port: the thread that accepts decrypts nothing) receives ciphertext and
// feeds it until plain bytes come out, the connection ends or the socket is drained; what the
// connection answers on the way (handshake records, alerts) is queued and sent. An end completes
// the read empty for close_notify, failed for every other end (a truncation included), once the
// bytes decrypted before it have been read. Bounds, whatever the peer sends: one read takes in
// at most kReadBytes and kReadRecords (then the socket is reported again after the others: a
// worker is not held, nor the socket's lock that sweeps and other threads wait on, by a peer
// whose records carry no data), a run of records without data ends the connection
// (EndCause::TlsNoData), and every byte queued for the peer counts against the send bound,
// TLS's own answers too: while the queue holds SendQueueLimit bytes the socket is not read, so
// the peer cannot make the connection answer more (a peer that ended its sending waits too, since
// it may still take them); the slow-peer cut-off ends one that takes nothing. Once a send has
// failed (the peer reset), nothing more is decrypted: the read fails. Writes are sealed into
// records in their order, and
// the records queued like plain bytes; gathered writes are held and sealed together at the
// flush, one record for the answers to one receive. The owner's end queues close_notify.
//
// Ownership and threads: owned by its socket's SocketIo, made by the connection's stage; every
// call under the socket's lock.
#pragma once
#include <memory>

#include "sys/net/k7sysTlsServerConnection.h"
#include "sys/net/k7sysTransport.h"

namespace k7sys {

class TlsListener;

class TlsTransport final : public Transport {
public:
    // Starts the handshake's clock and its count on the listener, for a peer at peer
    // (k7sysTlsServerConnection.h).
    TlsTransport(std::shared_ptr<TlsListener> listener, const ::sockaddr_storage& peer, int64_t nowMs);

    bool Opened() const override { return m_Tls.Established(); }
    EndCause Failure() const override { return m_Tls.Failure(); }
    int64_t OpeningDeadlineMs() const override { return m_Tls.DeadlineMs(); }
    void ExpireOpening() override { m_Tls.Expire(); }
    void Open(LockedSocketIo& sock) override;

    TransportRead Read(LockedSocketIo& sock, char* buffer, size_t capacity) override;
    TransportWrite Write(LockedSocketIo& sock, const char* bytes, size_t length, bool gather) override;
    void Flush(WriteQueue& out) override { m_Tls.SealHeld(out); }
    bool QueueBytes(const char* bytes, size_t length, WriteQueue& out) override { return m_Tls.Seal(bytes, length, out); }
    bool QueueClose(WriteQueue& out) override;
    size_t PendingBytes() const override { return m_Tls.HeldBytes(); }

private:
    static constexpr size_t kReceiveBytes = 17 * 1024;  // ciphertext received at once: a whole record and more
    static constexpr size_t kReadBytes = 256 * 1024;     // ciphertext one read takes in at most
    static constexpr uint64_t kReadRecords = 1024;      // and records

    TlsServerConnection m_Tls;
};

}  // namespace k7sys
