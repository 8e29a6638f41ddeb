// What sits between a connection's socket and its owner's bytes (private to the layer), as
// Redis's ConnectionType: one interface, one implementation per kind of connection, chosen when
// the connection is set up and fixed for its life. The port's paths (k7sysSocketIo.h) call the
// transport and never ask which one it is.
//
//  - PlainTransport (k7sysPlainTransport.h): the bytes pass as they are; one object shared by
//    every plain connection, since it holds nothing.
//  - TlsTransport (k7sysTlsTransport.h): a connection accepted on a TLS listener; its reads
//    decrypt, its writes seal, its end queues close_notify.
//  - WebSocketTransport (k7sysWebSocketTransport.h): a connection accepted on a WebSocket
//    listener, over a plain or a TLS one; its reads give the payload of binary messages, its
//    writes send binary messages, its end queues a close frame.
//
// A transport has an opening (the TLS handshake) that its connection's stage drives before the
// owner gets the connection (k7sysConnectionStage.h); a transport with none is open from the start.
// Every byte a transport holds for the peer outside the socket's queue counts against the send
// bound (PendingBytes). A transport that rides on another (a WebSocket over TLS) owns the one
// below it: it opens after it, reads the lower one's plain bytes where the lower one reads the
// socket, and hands its own frames to the lower one's Write.
//
// Ownership and threads: owned by its socket's SocketIo (TransportPtr); every call is made under
// that socket's lock, by whichever thread does the socket's I/O.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sys/net/k7sysPortCounters.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

class LockedSocketIo;
class PortCounters;
class WriteQueue;

// What one Read made of the socket's bytes.
struct TransportRead {
    enum class Kind : uint8_t {
        Bytes,       // `bytes` of the owner's were read
        WouldBlock,  // nothing for the owner until the socket is readable again
        End,         // the peer ended in order: the read completes empty
        Failed,      // the connection ends: the read fails with `error`, for `cause`
    };
    Kind kind = Kind::WouldBlock;
    DWORD bytes = 0;
    int error = 0;
    EndCause cause = EndCause::None;
};

enum class TransportWrite : uint8_t {
    Sent,    // the socket took every byte
    Queued,  // the bytes (or their records) wait in the socket's queue or in the transport
    Failed,  // nothing was written; the last error is set
};

class Transport {
public:
    virtual ~Transport() = default;

    // The opening is over (or there is none). Failure: None while the connection may go on.
    virtual bool Opened() const = 0;
    virtual EndCause Failure() const = 0;
    // When the opening times out (monotonic milliseconds; INT64_MAX: never).
    virtual int64_t OpeningDeadlineMs() const = 0;
    virtual void ExpireOpening() = 0;
    // Goes on with the opening with what the socket holds, until it is over, fails or the socket
    // is drained.
    virtual void Open(LockedSocketIo& sock) = 0;

    // At most capacity of the owner's bytes into buffer, from what the transport holds decrypted
    // or what the socket holds.
    virtual TransportRead Read(LockedSocketIo& sock, char* buffer, size_t capacity) = 0;
    // The owner's bytes, in order with every other write. gather: the caller sends the socket's
    // queue later (with the answers beside them), so the bytes may be held until Flush.
    virtual TransportWrite Write(LockedSocketIo& sock, const char* bytes, size_t length, bool gather) = 0;
    // What the transport holds for the peer goes into the socket's queue, before it is sent.
    virtual void Flush(WriteQueue& out) = 0;
    // Bytes of a transport riding on this one, queued in this one's form behind everything
    // before them (as they are, or sealed into records) where no socket call can be made (the
    // close). False when the connection can take no more.
    virtual bool QueueBytes(const char* bytes, size_t length, WriteQueue& out) = 0;
    // The owner ends the connection: what the transport sends last (close_notify) is queued
    // behind the rest. False when it sends nothing of its own.
    virtual bool QueueClose(WriteQueue& out) = 0;
    // Bytes held for the peer outside the socket's queue.
    virtual size_t PendingBytes() const = 0;
    // The connection's session starts (delta 1) or ends (-1) on the port of counters: a transport
    // with figures of its own counts it there.
    virtual void CountSession(PortCounters& counters, int delta) { (void)counters, (void)delta; }
};

// The transport every plain connection shares.
Transport* SharedPlainTransport();

// Deletes a transport of its own connection; leaves the shared plain one.
struct TransportDeleter {
    void operator()(Transport* transport) const;
};
using TransportPtr = std::unique_ptr<Transport, TransportDeleter>;

}  // namespace k7sys
