// The TLS of one connection accepted on a TLS listener, as the completion port drives it
// (private to the layer).
//
// It sits between the socket's bytes and the owner's buffer: the TLS transport receives
// ciphertext, hands it to Receive, and completes the owner's read from ReadPlain, so the owner sees the
// plain bytes it would see on a plain connection; the owner's writes go through Seal, and the
// ciphertext joins the socket's write queue in the order the writes were made. The handshake
// runs as the peer's records arrive, on whichever thread receives them, and never waits: it is
// the last step of the connection's stage (k7sysConnectionStage.h), and the port ends the
// connection when the handshake fails or does not end by Deadline. Writes made before the
// handshake ended are held and sealed when it ends; so are the answers the port gathers, until
// it sends them.
//
// How a connection ends is its Failure: a failed handshake (a failed certificate check too),
// the time-out, a refused start (the listener's cap), a handshake that gave its place to a
// newcomer (the listener's eviction: its deadline becomes now), a record that fails its check, or the
// peer's FIN without close_notify (truncation: the owner first gets every byte decrypted before
// it). close_notify from the peer is an orderly end (PeerClosed); records after it are ignored.
//
// Ownership and threads: owned by its connection's TlsTransport (k7sysTlsTransport.h); every
// call is made under the socket's lock. Holds a reference on its listener while it lives and
// counts as one of its handshakes in progress until the handshake ends (or the connection does,
// or it is evicted: the listener marks it from the acceptor's thread, which this connection
// reads as an atomic).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sys/net/k7sysPortCounters.h"
#include "sys/net/k7sysTlsListener.h"

namespace k7sys {

class TlsStream;
class WriteQueue;

class TlsServerConnection {
public:
    // Starts the handshake's clock and its count on the listener, for a peer at peer; a listener
    // that refuses it gives a connection that has failed already (EndCause::TlsHandshakeLimit)
    // and holds no TLS state.
    TlsServerConnection(std::shared_ptr<TlsListener> listener, const ::sockaddr_storage& peer, int64_t nowMs);
    ~TlsServerConnection();
    TlsServerConnection(const TlsServerConnection&) = delete;
    TlsServerConnection& operator=(const TlsServerConnection&) = delete;

    // None while the connection may go on; else why it ends.
    EndCause Failure() const { return m_Failure; }
    bool Established() const { return m_bEstablished; }
    // close_notify came: the peer ended in order (nothing more is read).
    bool PeerClosed() const;
    // Records received from the peer so far (TlsStream::RecordsReceived).
    uint64_t RecordsReceived() const;
    // The moment the handshake times out (monotonic milliseconds); 0 once it was evicted.
    int64_t DeadlineMs() const;

    // Ciphertext from the peer; what must go back (handshake records, alerts, the bytes held
    // for the handshake's end) is appended to out. Ignored after an end. While no decrypted
    // byte waits, what it decrypts goes straight into plain (up to capacity): the count put
    // there; the rest waits for ReadPlain.
    size_t Receive(const char* ciphertext, size_t length, WriteQueue& out, char* plain = nullptr, size_t capacity = 0);
    // The peer's FIN: an end without close_notify is a truncation (or, in the handshake, a
    // failed handshake).
    void PeerFin();
    // Plain bytes decrypted and not yet read, at most capacity; 0 when none. Records the read
    // makes the stream answer (a key update) are appended to out.
    size_t ReadPlain(char* buffer, size_t capacity, WriteQueue& out);
    // The handshake ran out of time (or was evicted).
    void Expire();

    // The owner's bytes: sealed into records appended to out (after any held before them), or
    // held until the handshake ends. False when the connection has failed (nothing is written).
    bool Seal(const char* plain, size_t length, WriteQueue& out);
    // The owner's bytes held as they are, to be sealed with the ones held beside them by the next
    // SealHeld: answers gathered for one send become one record instead of one record each.
    bool Hold(const char* plain, size_t length);
    // Seals what is held, once the handshake has ended.
    void SealHeld(WriteQueue& out);
    // Plain bytes held, for the handshake's end or the next SealHeld.
    size_t HeldBytes() const { return m_Held.size(); }
    // The owner ends the connection: close_notify is appended to out (once; only on an
    // established connection that has not failed).
    void CloseNotify(WriteQueue& out);

private:
    // Bytes may still be sealed: no failure, no close_notify sent or received.
    bool Writable() const;
    void Fail(EndCause cause);
    // The listener gave this handshake's place to a newcomer (and it has not ended yet).
    bool Evicted() const;
    // After every call into the stream: what it wants sent goes to out, its failure and the
    // end of its handshake are noted.
    void Settle(WriteQueue& out);
    void EndCounting();

    std::shared_ptr<TlsListener> m_Listener;
    std::unique_ptr<TlsStream> m_Stream;  // null for a refused start
    TlsListener::Handshake m_Handshake;   // as the listener counts it
    int64_t m_nDeadlineMs = 0;
    bool m_bCounted = false;      // counts among the listener's handshakes in progress
    bool m_bHeard = false;        // the peer's hello came whole (the listener was told)
    bool m_bEstablished = false;
    bool m_bFinSeen = false;
    bool m_bCloseSent = false;
    EndCause m_Failure = EndCause::None;
    std::string m_Held;           // plain bytes written and not sealed yet, in order
    std::string m_Scratch;        // outgoing ciphertext on its way to a queue (kept for its capacity)
};

}  // namespace k7sys
