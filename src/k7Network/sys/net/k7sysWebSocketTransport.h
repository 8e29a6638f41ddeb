// The transport of a connection accepted on a WebSocket listener (private to the layer): the
// connection below carries frames (plain, or inside TLS on a wss:// listener), the owner sees the
// payload of the player's binary messages as its byte stream (k7sysWebSocketServerConnection.h
// holds the WebSocket itself).
//
// It rides on the transport below, which it owns: its opening is that one's opening (the TLS
// handshake), then the upgrade, read from the bytes the lower one reads and answered through the
// lower one's Write; the upgrade's clock starts when the lower opening ends. A read completes
// from the payload parsed already, else reads the lower transport and parses what it gives until
// payload comes out, the connection ends or nothing more waits; what the parse answers (pongs, a
// close frame) goes down at once. The owner's writes go down as binary messages, in order; its
// end queues a close frame, which the lower transport's own end (close_notify) follows.
//
// Ownership and threads: owned by its socket's SocketIo, made by the connection's stage; every
// call under the socket's lock.
#pragma once
#include <memory>
#include <string>

#include "sys/net/k7sysTransport.h"

namespace k7sys {

class WebSocketListener;
class WebSocketServerConnection;

class WebSocketTransport final : public Transport {
public:
    // lower: the transport the frames ride on (plain or TLS), opened first. Over one open from
    // the start (plain), the upgrade's clock and its count on the listener start now.
    WebSocketTransport(std::shared_ptr<WebSocketListener> listener, TransportPtr lower, int64_t nowMs);
    ~WebSocketTransport() override;

    bool Opened() const override;
    EndCause Failure() const override;
    int64_t OpeningDeadlineMs() const override;
    void ExpireOpening() override;
    void Open(LockedSocketIo& sock) override;

    TransportRead Read(LockedSocketIo& sock, char* buffer, size_t capacity) override;
    TransportWrite Write(LockedSocketIo& sock, const char* bytes, size_t length, bool gather) override;
    void Flush(WriteQueue& out) override { m_Lower->Flush(out); }
    bool QueueBytes(const char* bytes, size_t length, WriteQueue& out) override;
    bool QueueClose(WriteQueue& out) override;
    size_t PendingBytes() const override { return m_Lower->PendingBytes(); }
    void CountSession(PortCounters& counters, int delta) override;

private:
    static constexpr size_t kReceiveBytes = 16 * 1024;  // bytes read from the lower transport at once

    // What the WebSocket queued goes to the lower transport; false when that write failed.
    bool PassDown(LockedSocketIo& sock, bool gather);
    // Reads the lower transport once and feeds the WebSocket; false when nothing more comes now
    // (r tells why).
    bool ReadBelow(LockedSocketIo& sock, TransportRead* r);

    std::shared_ptr<WebSocketListener> m_Listener;
    TransportPtr m_Lower;
    std::unique_ptr<WebSocketServerConnection> m_WebSocket;  // once the lower opening is over
    std::string m_Out;  // frames on their way down (kept for its capacity)
};

}  // namespace k7sys
