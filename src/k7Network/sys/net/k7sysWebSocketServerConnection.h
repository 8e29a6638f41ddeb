// The WebSocket of one connection accepted on a WebSocket listener, as the completion port
// drives it (private to the layer): first the upgrade (k7sysWebSocketHandshake.h), then the
// frames (k7sysWebSocketFramer.h).
//
// It sits between the connection's bytes (plain, or decrypted on a TLS listener) and the owner's
// buffer: the port hands it what arrives (Receive) and completes the owner's reads from
// ReadPayload, so the owner sees the payload of the player's binary messages as the byte stream a
// plain connection would carry; the owner's writes (Write) become binary messages. Everything to
// send (the upgrade's answer, the owner's messages, pongs, close frames) is appended to the out
// buffer of the call, in order, for the port to send through the transport below (the socket's
// queue, or TLS). The upgrade is the last step of the connection's stage
// (k7sysConnectionStage.h): it must be answered by DeadlineMs, within the request's size cap,
// and the owner gets the connection only once it was accepted (Established).
//
// How it ends is its Failure: the upgrade refused (its answer, 400, 403, 404 or 426, was
// appended to out), not answered in time, not started (the listener's cap), a frame refused (its
// close frame was appended), or the peer's FIN before the upgrade was answered (EndCause::Peer).
// The peer's close frame (answered in out) and its FIN after the upgrade are orderly ends:
// InputEnded, once the payload before them has been read.
//
// Ownership and threads: owned by its connection's transport; every call is made under that
// socket's lock. Holds a reference on its listener while it lives and counts as one of its
// upgrades in progress until the upgrade ends (or the connection does).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sys/net/k7sysPortCounters.h"

namespace k7sys {

class WebSocketFramer;
class WebSocketHandshake;
class WebSocketListener;

class WebSocketServerConnection {
public:
    // Starts the upgrade's clock and its count on the listener; a listener at its cap gives a
    // connection that has failed already (EndCause::WebSocketUpgradeLimit).
    WebSocketServerConnection(std::shared_ptr<WebSocketListener> listener, int64_t nowMs);
    ~WebSocketServerConnection();
    WebSocketServerConnection(const WebSocketServerConnection&) = delete;
    WebSocketServerConnection& operator=(const WebSocketServerConnection&) = delete;

    // None while the connection may go on; else why it ends.
    EndCause Failure() const { return m_Failure; }
    // The upgrade was accepted (its 101 appended to out): frames follow.
    bool Established() const { return m_bEstablished; }
    // The moment the upgrade times out (monotonic milliseconds).
    int64_t DeadlineMs() const { return m_nDeadlineMs; }
    // The HTTP status the upgrade was answered with (0 before the answer).
    int UpgradeStatus() const { return m_nStatus; }
    // Why the upgrade was refused, in a few words, for the owner's log ("" otherwise).
    const char* RefusalReason() const { return m_Reason; }

    // The peer's bytes at nowMs; what must go back is appended to out. Ignored after an end.
    void Receive(const char* bytes, size_t length, int64_t nowMs, std::string& out);
    // The peer's FIN.
    void PeerFin();
    // The upgrade ran out of time (ignored once it was answered).
    void Expire();
    // True while more of the peer's bytes can be used now (the bounds of k7sysWebSocketFramer.h).
    bool WantsInput() const;
    // Payload of the peer's binary messages not yet read, at most capacity; 0 when none. What
    // the bytes parsed on the way answer (pongs, a close frame) is appended to out.
    size_t ReadPayload(char* buffer, size_t capacity, std::string& out);
    size_t PayloadWaiting() const;
    // True once nothing more comes from the peer: its close frame or its FIN (after the upgrade),
    // or a failure.
    bool InputEnded() const;

    // The owner's bytes as one binary message appended to out. False (nothing appended) before
    // the upgrade was accepted, after a failure, or once a close frame was queued.
    bool Write(const char* bytes, size_t length, std::string& out);
    // The owner ends the connection: its close frame (1000) is appended to out. False when it
    // sends none (not established, failed, or a close frame was queued already).
    bool QueueClose(std::string& out);

private:
    void Fail(EndCause cause);
    void Settle(std::string& out);
    void EndCounting();

    std::shared_ptr<WebSocketListener> m_Listener;
    std::unique_ptr<WebSocketHandshake> m_Handshake;  // until the upgrade is answered
    std::unique_ptr<WebSocketFramer> m_Framer;        // once it was accepted
    int64_t m_nDeadlineMs = 0;
    int m_nStatus = 0;
    const char* m_Reason = "";
    bool m_bCounted = false;  // counts among the listener's upgrades in progress
    bool m_bEstablished = false;
    bool m_bFinSeen = false;
    EndCause m_Failure = EndCause::None;
};

}  // namespace k7sys
