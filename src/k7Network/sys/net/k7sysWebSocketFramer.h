// The frames of one WebSocket connection, server side, after its handshake (private to the
// layer): between the bytes from the socket (decrypted, on a TLS listener) and the byte stream
// its owner reads, and between the owner's bytes and the binary messages that carry them.
//
// It holds no descriptor: the owner feeds it the peer's bytes (Feed), reads the payload of the
// peer's binary messages as one stream (ReadPayload: a frame of ours may span messages, a
// message may hold several), wraps its own bytes as binary messages (WriteMessage) and sends what
// waits for the peer (TakeOutgoing): the messages, the answers to pings and the close frame.
// wslay parses and builds the frames (checking the mask, the opcodes, the reserved bits, the
// length encodings, control frames of at most 125 bytes and never fragmented, continuations only
// inside a message, close codes); this class adds the rules of a frame stream: a text message
// is refused (1003), a message longer than Limits::maxMessage or of more than
// Limits::maxFragments frames is refused (1009), pings past Limits::pingsPerSecond in one second
// are a flood (1008). Payload is passed on as it comes, so the frames of a message before a
// refused one have reached the stream; nothing of the refused frame does. A refusal queues a close frame with its status and ends the input
// (Failed(), with why in failure()); the owner sends what is queued and ends the connection.
//
// The peer's close frame is answered with one of the same status, after which nothing more is
// read or written (PeerClosed()): the owner sends what is queued, then ends the connection in
// order. The owner's own end is Close(): its close frame follows the bytes written before it.
//
// Bounds: payload read from the frames waits here until read; parsing pauses while kPayloadLimit
// bytes wait, and WantsInput() turns false while kInputLimit fed bytes wait unparsed, so a peer
// cannot make it hold much more than the two. Every byte queued for the peer waits in one place
// and OutgoingSize() counts all of it (messages, pongs, close), for the owner's send bound.
//
// Ownership and threads: owns its wslay contexts and buffers. Not thread-safe: the owner
// serialises every call.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct wslay_event_context;
struct wslay_frame_context;

namespace k7sys {

class WebSocketFramer {
public:
    // The bounds of what a peer may send.
    struct Limits {
        uint64_t maxMessage = 1024 * 1024;  // payload bytes of one message, all its frames together
        uint32_t maxFragments = 1024;       // frames of one message (empty continuations count too)
        uint32_t pingsPerSecond = 16;       // pings answered in one second; one more is a flood
    };

    // Why the framer refused the peer's frames.
    enum class Failure {
        None,
        Protocol,     // a frame against the protocol (mask, opcode, lengths, fragments, close code)
        TextMessage,  // a text message: only binary messages carry the stream
        TooBig,       // a message over maxMessage bytes or maxFragments frames
        PingFlood,    // pings faster than pingsPerSecond
    };

    static constexpr size_t kPayloadLimit = 64 * 1024;  // payload bytes held before parsing pauses
    static constexpr size_t kInputLimit = 64 * 1024;    // fed bytes held before WantsInput says no

    explicit WebSocketFramer(const Limits& limits);
    ~WebSocketFramer();
    WebSocketFramer(const WebSocketFramer&) = delete;
    WebSocketFramer& operator=(const WebSocketFramer&) = delete;

    // Takes n bytes that came from the peer at nowMs (monotonic milliseconds: the ping rate's
    // clock) and parses them as far as the payload bound lets it. False when the connection must
    // end on a refusal (its close frame waits in the outgoing bytes). Bytes fed after the input
    // ended (a refusal, the peer's close) are dropped.
    bool Feed(const char* bytes, size_t n, int64_t nowMs);
    // Copies up to capacity payload bytes into out and takes them (parsing what waits, if it
    // paused); the count, 0 when none wait.
    size_t ReadPayload(char* out, size_t capacity);
    // Payload bytes parsed and not read yet.
    size_t PayloadWaiting() const { return m_Payload.size() - m_nPayloadRead; }

    // Wraps n bytes as one binary message for the peer. False, taking nothing, once a close
    // frame was queued (either side's) or the framer failed.
    bool WriteMessage(const char* data, size_t n);
    // Queues the owner's close frame with status code (once; not after a close or a refusal):
    // nothing is written after it.
    void Close(uint16_t code);

    // Bytes waiting to be sent to the peer: every frame queued and not yet taken.
    size_t OutgoingSize() const { return m_Out.size(); }
    // Appends all of them to out and takes them; the count.
    size_t TakeOutgoing(std::string& out);

    // True while the framer can use more bytes from the peer.
    bool WantsInput() const { return !InputEnded() && m_In.size() - m_nInRead < kInputLimit; }
    // True once nothing more will be read: the peer's close came or the framer failed.
    bool InputEnded() const { return m_bPeerClosed || m_Failure != Failure::None; }
    // The peer's close frame came (and was answered): an orderly end.
    bool PeerClosed() const { return m_bPeerClosed; }
    // A close frame was queued for the peer (an answer, a refusal or the owner's).
    bool CloseQueued() const { return m_bCloseQueued; }
    // The status code of the close frame queued (0 before one is, 1005 for a close without one).
    uint16_t CloseCode() const { return m_nCloseCode; }
    // The status code of the peer's close frame (0 before it came, 1005 when it named none).
    uint16_t PeerCloseCode() const { return m_nPeerCloseCode; }
    bool Failed() const { return m_Failure != Failure::None; }
    Failure failure() const { return m_Failure; }

private:
    struct Callbacks;

    void Parse();
    void AfterParse(int result);
    void DrainControl();
    void Refuse(Failure failure, uint16_t code);
    void WriteCloseFrame(uint16_t code);
    void OnFrameStart(uint8_t opcode, uint64_t length);
    void OnFrameChunk(const uint8_t* data, size_t length);
    ssize_t Pull(uint8_t* buffer, size_t capacity);

    Limits m_Limits;
    wslay_event_context* m_pEvents = nullptr;  // reads the peer's frames, answers ping and close
    wslay_frame_context* m_pFrames = nullptr;  // writes the owner's messages and a refusal's close
    std::string m_In;                          // fed bytes held; m_In[m_nInRead..] not parsed yet
    size_t m_nInRead = 0;
    const char* m_pFeed = nullptr;             // during Feed with nothing held: the caller's bytes left
    size_t m_nFeedLeft = 0;
    std::string m_Payload;                     // binary payload; m_Payload[m_nPayloadRead..] not read yet
    size_t m_nPayloadRead = 0;
    std::string m_Out;                         // frames for the peer, in order
    int64_t m_nNowMs = 0;
    uint8_t m_nFrameOpcode = 0;                // the opcode of the frame being read
    uint64_t m_nMessageBytes = 0;              // payload of the message being read, its frames so far
    uint32_t m_nMessageFrames = 0;
    int64_t m_nPingWindowMs = 0;               // start of the second the pings are counted in
    uint32_t m_nPingsInWindow = 0;
    bool m_bPeerClosed = false;
    bool m_bCloseQueued = false;
    uint16_t m_nCloseCode = 0;
    uint16_t m_nPeerCloseCode = 0;
    Failure m_Failure = Failure::None;
};

}  // namespace k7sys
