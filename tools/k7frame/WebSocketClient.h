// The WebSocket side of `k7frame send --ws`, over a connected PeerStream: the opening handshake
// (a random 16-byte Sec-WebSocket-Key, the 101 answer and its Sec-WebSocket-Accept checked), then
// bytes sent as masked binary messages and the payload of the server's binary messages passed on
// as one byte stream. wslay builds and parses the frames (and answers pings and the close).
//
// Ownership and threads: owns its wslay context, borrows the stream for its lifetime; used on
// one thread.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct wslay_event_context;
struct wslay_event_on_msg_recv_arg;

namespace k7frame {

class PeerStream;

class WebSocketClient {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    using PayloadSink = std::function<void(const char* data, size_t count)>;

    explicit WebSocketClient(PeerStream& stream);
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;
    ~WebSocketClient();

    // Asks for the upgrade of target ("/play") at authority (the Host header), with an Origin
    // header when origin is not empty; false with *problem set when the server refused it
    // ("the server refused the WebSocket upgrade: HTTP/1.1 404 Not Found"), answered wrongly or
    // not by the deadline.
    bool Upgrade(const std::string& target, const std::string& authority, const std::string& origin,
                 Deadline deadline, std::string* problem);
    // Sends count bytes as one masked binary message; false when the connection failed.
    bool SendMessage(const char* data, size_t count, Deadline deadline);
    // Waits until the deadline for the server's bytes and passes the payload of each binary
    // message that came to sink; false once the connection has ended (see Problem).
    bool Receive(const PayloadSink& sink, Deadline deadline);

    // Empty while the connection is open or after an orderly close; else why it ended.
    const std::string& Problem() const { return m_Problem; }
    // The status of the server's close frame, 0 before one came.
    int CloseStatus() const { return m_nCloseStatus; }

private:
    // wslay's callbacks; self is the client.
    static ssize_t OnRecv(wslay_event_context* context, uint8_t* buffer, size_t length, int flags, void* self);
    static ssize_t OnSend(wslay_event_context* context, const uint8_t* data, size_t length, int flags, void* self);
    static int OnMask(wslay_event_context* context, uint8_t* buffer, size_t length, void* self);
    static void OnMessage(wslay_event_context* context, const wslay_event_on_msg_recv_arg* message, void* self);
    // Sends what wslay has queued (messages, pongs, the close answer); false when a write failed.
    bool Flush(Deadline deadline);
    bool Open() const;

    PeerStream& m_Stream;
    wslay_event_context* m_pContext = nullptr;
    std::string m_Input;   // the server's bytes not yet parsed (after the handshake's head)
    std::string m_Output;  // the parts of a frame wslay gave so far, written once it is whole
    const PayloadSink* m_pSink = nullptr;
    Deadline m_WriteDeadline{};
    bool m_bWriteFailed = false;
    bool m_bEnded = false;
    int m_nCloseStatus = 0;
    std::string m_Problem;
};

}  // namespace k7frame
