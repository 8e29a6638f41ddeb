// The stage of one connection accepted on a listener with a ListenerStage (private to the layer):
// what is known of it before its owner gets it, and how the completion port's threads drive it
// (AdvanceStage, below): they peek at the first bytes until ReadHeader finds a whole PROXY header,
// take exactly the header's bytes off the socket (what follows is the client's own: TLS records
// or frames, left where they are), then choose the connection's transport (k7sysTransport.h) and
// go on with its opening (on a TLS listener, the handshake; on a WebSocket listener, then the
// upgrade). The header's source becomes the
// connection's peer; a LOCAL or UNKNOWN header leaves the connection's own address. A stage that
// ends is settled by the thread that saw it end once it has let go of every lock: a ready
// connection waits on its listener for the owner's accept, a failed one is closed.
//
// A connection from an address the listener takes no header from fails at once (it is never
// read), as does one over the listener's cap of connections waiting for a header. No header, a
// malformed, cut or over-long one fails it, and so does a header not whole by HeaderDeadlineMs.
//
// Ownership and threads: owned by its socket's SocketIo from the accept until the owner takes
// the connection; every call is made under that socket's lock, except SettleStageEnds. Counts as one of its listener's
// connections waiting for a header until its header is read or it ends.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sys/net/k7sysPortCounters.h"

namespace k7sys {

class ListenerStage;
class LockedSocketIo;
struct SocketIo;

class ConnectionStage {
public:
    // peer: the address the connection came from.
    ConnectionStage(std::shared_ptr<ListenerStage> listener, const ::sockaddr_storage& peer, int64_t nowMs);
    ~ConnectionStage();
    ConnectionStage(const ConnectionStage&) = delete;
    ConnectionStage& operator=(const ConnectionStage&) = delete;

    const std::shared_ptr<ListenerStage>& Listener() const { return m_Listener; }
    // None while the stage may go on or is done; else why the connection ends.
    EndCause Failure() const { return m_Failure; }
    // A PROXY header is still to be read.
    bool ExpectsHeader() const { return m_bHeaderDue && m_Failure == EndCause::None; }
    int64_t HeaderDeadlineMs() const { return m_nHeaderDeadlineMs; }

    // The bytes that start the connection, as far as they have come (peeked: none taken yet);
    // peerEnded when no more will come. Returns the header's length once it is whole (the caller
    // takes exactly that many bytes off the socket), else 0: more are needed, or the stage failed.
    size_t ReadHeader(const uint8_t* bytes, size_t size, bool peerEnded);
    // The header did not come in time.
    void Expire();
    void Fail(EndCause cause);

    // Every step is done: the owner may have the connection.
    bool Done() const { return m_bDone; }
    void MarkDone();
    // The stage is over, done or failed: true for the first caller only, who settles it.
    bool End();
    bool Ended() const { return m_bEnded; }

    // The player's address once a header named one; else the connection's own.
    const ::sockaddr_storage& Peer() const { return m_Peer; }

private:
    void EndCounting();

    std::shared_ptr<ListenerStage> m_Listener;
    ::sockaddr_storage m_Peer;
    int64_t m_nHeaderDeadlineMs = 0;
    bool m_bHeaderDue = false;
    bool m_bCounted = false;  // counts among the listener's connections waiting for a header
    bool m_bDone = false;
    bool m_bEnded = false;
    EndCause m_Failure = EndCause::None;
};

// --- how the port's threads drive a connection's stage, under its socket's lock ------------------
// The connection is in its stage, and the stage has not ended.
bool InStage(const SocketIo& io);
// An event of a connection in its stage: reads and takes off its PROXY header, chooses its
// transport, goes on with the transport's opening, sends what that answered, and ends the stage
// when it is over.
void AdvanceStage(LockedSocketIo& sock);
// The look of the list of stage deadlines: false when the stage leaves the list (it has ended,
// or it expired now and ends).
bool StageStaysWatched(LockedSocketIo& sock, int64_t nowMs);
// Settles the stages the calling thread saw end. Called with no lock held.
void SettleStageEnds();

}  // namespace k7sys
