#include "sys/net/k7sysWebSocketFramer.h"

#include <wslay/wslay.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace k7sys {
namespace {

constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kUnsupportedData = 1003;
constexpr uint16_t kPolicyViolation = 1008;
constexpr uint16_t kMessageTooBig = 1009;

// Drops the front of a buffer once its read part is most of it, so the buffer holds what waits.
void Compact(std::string& buffer, size_t& read) {
    if (read == buffer.size()) {
        buffer.clear();
        read = 0;
    } else if (read > buffer.size() / 2) {
        buffer.erase(0, read);
        read = 0;
    }
}

}  // namespace

// wslay's callbacks into the framer (user_data is the framer).
struct WebSocketFramer::Callbacks {
    static ssize_t Receive(wslay_event_context*, uint8_t* buffer, size_t capacity, int, void* user) {
        return static_cast<WebSocketFramer*>(user)->Pull(buffer, capacity);
    }
    static ssize_t SendEvent(wslay_event_context*, const uint8_t* data, size_t length, int, void* user) {
        return Append(data, length, user);
    }
    static ssize_t SendFrame(const uint8_t* data, size_t length, int, void* user) { return Append(data, length, user); }
    // The writing context never reads.
    static ssize_t ReceiveFrame(uint8_t*, size_t, int, void*) { return -1; }
    static void FrameStart(wslay_event_context*, const wslay_event_on_frame_recv_start_arg* arg, void* user) {
        static_cast<WebSocketFramer*>(user)->OnFrameStart(arg->opcode, arg->payload_length);
    }
    static void FrameChunk(wslay_event_context*, const wslay_event_on_frame_recv_chunk_arg* arg, void* user) {
        static_cast<WebSocketFramer*>(user)->OnFrameChunk(arg->data, arg->data_length);
    }

    // Every frame for the peer goes to the one outgoing buffer, whole: nothing waits inside wslay.
    static ssize_t Append(const uint8_t* data, size_t length, void* user) {
        static_cast<WebSocketFramer*>(user)->m_Out.append(reinterpret_cast<const char*>(data), length);
        return static_cast<ssize_t>(length);
    }
};

WebSocketFramer::WebSocketFramer(const Limits& limits) : m_Limits(limits) {
    const wslay_event_callbacks events = {Callbacks::Receive, Callbacks::SendEvent, nullptr, Callbacks::FrameStart,
                                          Callbacks::FrameChunk, nullptr, nullptr};
    const wslay_frame_callbacks frames = {Callbacks::SendFrame, Callbacks::ReceiveFrame, nullptr};
    if (wslay_event_context_server_init(&m_pEvents, &events, this) != 0)
        throw std::bad_alloc();
    if (wslay_frame_context_init(&m_pFrames, &frames, this) != 0) {
        wslay_event_context_free(m_pEvents);
        throw std::bad_alloc();
    }
    // Payload goes to the stream as it comes; only control frames are gathered whole.
    wslay_event_config_set_no_buffering(m_pEvents, 1);
    wslay_event_config_set_max_recv_msg_length(m_pEvents, m_Limits.maxMessage);
}

WebSocketFramer::~WebSocketFramer() {
    wslay_frame_context_free(m_pFrames);
    wslay_event_context_free(m_pEvents);
}

bool WebSocketFramer::Feed(const char* bytes, size_t n, int64_t nowMs) {
    if (InputEnded())
        return !Failed();
    m_nNowMs = nowMs;
    if (m_nInRead < m_In.size()) {
        m_In.append(bytes, n);
        Parse();
        return !Failed();
    }
    // Nothing held: parsed from the caller's bytes, and only what is left is kept.
    m_pFeed = bytes;
    m_nFeedLeft = n;
    Parse();
    if (m_nFeedLeft > 0 && !InputEnded())
        m_In.append(m_pFeed, m_nFeedLeft);
    m_pFeed = nullptr;
    m_nFeedLeft = 0;
    return !Failed();
}

size_t WebSocketFramer::ReadPayload(char* out, size_t capacity) {
    const size_t n = std::min(capacity, PayloadWaiting());
    std::memcpy(out, m_Payload.data() + m_nPayloadRead, n);
    m_nPayloadRead += n;
    Compact(m_Payload, m_nPayloadRead);
    if (n > 0 && m_nInRead < m_In.size())
        Parse();
    return n;
}

bool WebSocketFramer::WriteMessage(const char* data, size_t n) {
    if (m_bCloseQueued || Failed())
        return false;
    wslay_frame_iocb frame{};
    frame.fin = 1;
    frame.opcode = WSLAY_BINARY_FRAME;
    frame.payload_length = n;
    frame.data = reinterpret_cast<const uint8_t*>(data);
    frame.data_length = n;
    return wslay_frame_send(m_pFrames, &frame) == static_cast<ssize_t>(n);
}

void WebSocketFramer::Close(uint16_t code) {
    if (m_bCloseQueued || Failed())
        return;
    wslay_event_queue_close(m_pEvents, code, nullptr, 0);
    DrainControl();
}

size_t WebSocketFramer::TakeOutgoing(std::string& out) {
    const size_t n = m_Out.size();
    if (out.empty())
        out.swap(m_Out);
    else
        out.append(m_Out);
    m_Out.clear();
    return n;
}

void WebSocketFramer::Parse() {
    if (InputEnded())
        return;
    const int result = wslay_event_recv(m_pEvents);
    Compact(m_In, m_nInRead);
    AfterParse(result);
}

void WebSocketFramer::AfterParse(int result) {
    if (result < 0) {
        // The frame layer refused a header (a control frame over 125 bytes or fragmented, a
        // length of 2^63 or more or not in its shortest form). wslay queued a close without a
        // status for it; the one sent instead names the protocol error.
        if (m_Failure == Failure::None)
            m_Failure = Failure::Protocol;
        if (!m_bCloseQueued)
            WriteCloseFrame(kProtocolError);
        return;
    }
    DrainControl();
    if (m_Failure != Failure::None)
        return;  // refused here (a close refused too counts as received to wslay)
    if (wslay_event_get_close_received(m_pEvents)) {
        m_bPeerClosed = true;
        m_nPeerCloseCode = wslay_event_get_status_code_received(m_pEvents);
    } else if (!wslay_event_get_read_enabled(m_pEvents)) {
        // wslay refused a frame itself and queued its close (sent by DrainControl).
        m_Failure = m_nCloseCode == kMessageTooBig ? Failure::TooBig : Failure::Protocol;
    }
}

void WebSocketFramer::DrainControl() {
    wslay_event_send(m_pEvents);
    if (wslay_event_get_close_sent(m_pEvents) && !m_bCloseQueued) {
        m_bCloseQueued = true;
        m_nCloseCode = wslay_event_get_status_code_sent(m_pEvents);
    }
}

void WebSocketFramer::Refuse(Failure failure, uint16_t code) {
    m_Failure = failure;
    wslay_event_queue_close(m_pEvents, code, nullptr, 0);
    wslay_event_shutdown_read(m_pEvents);
}

void WebSocketFramer::WriteCloseFrame(uint16_t code) {
    const uint8_t status[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
    wslay_frame_iocb frame{};
    frame.fin = 1;
    frame.opcode = WSLAY_CONNECTION_CLOSE;
    frame.payload_length = sizeof(status);
    frame.data = status;
    frame.data_length = sizeof(status);
    wslay_frame_send(m_pFrames, &frame);
    m_bCloseQueued = true;
    m_nCloseCode = code;
}

void WebSocketFramer::OnFrameStart(uint8_t opcode, uint64_t length) {
    if (m_Failure != Failure::None)
        return;
    m_nFrameOpcode = opcode;
    switch (opcode) {
        case WSLAY_TEXT_FRAME:
            return Refuse(Failure::TextMessage, kUnsupportedData);
        case WSLAY_BINARY_FRAME:
            m_nMessageBytes = 0;
            m_nMessageFrames = 0;
            [[fallthrough]];
        case WSLAY_CONTINUATION_FRAME:
            if (length > m_Limits.maxMessage - m_nMessageBytes || ++m_nMessageFrames > m_Limits.maxFragments)
                return Refuse(Failure::TooBig, kMessageTooBig);
            m_nMessageBytes += length;
            return;
        case WSLAY_PING:
            if (m_nPingsInWindow == 0 || m_nNowMs - m_nPingWindowMs >= 1000) {
                m_nPingWindowMs = m_nNowMs;
                m_nPingsInWindow = 0;
            }
            if (++m_nPingsInWindow > m_Limits.pingsPerSecond)
                return Refuse(Failure::PingFlood, kPolicyViolation);
            return;
        case WSLAY_CONNECTION_CLOSE:
            // A status is two bytes: a close of one byte is neither with one nor without.
            if (length == 1)
                return Refuse(Failure::Protocol, kProtocolError);
            return;
        default:
            return;
    }
}

void WebSocketFramer::OnFrameChunk(const uint8_t* data, size_t length) {
    if (m_Failure == Failure::None && (m_nFrameOpcode == WSLAY_BINARY_FRAME || m_nFrameOpcode == WSLAY_CONTINUATION_FRAME))
        m_Payload.append(reinterpret_cast<const char*>(data), length);
}

ssize_t WebSocketFramer::Pull(uint8_t* buffer, size_t capacity) {
    const bool held = m_nInRead < m_In.size();
    const size_t n = std::min(capacity, held ? m_In.size() - m_nInRead : m_nFeedLeft);
    if (n == 0 || PayloadWaiting() >= kPayloadLimit) {
        wslay_event_set_error(m_pEvents, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    if (held) {
        std::memcpy(buffer, m_In.data() + m_nInRead, n);
        m_nInRead += n;
    } else {
        std::memcpy(buffer, m_pFeed, n);
        m_pFeed += n;
        m_nFeedLeft -= n;
    }
    return static_cast<ssize_t>(n);
}

}  // namespace k7sys
