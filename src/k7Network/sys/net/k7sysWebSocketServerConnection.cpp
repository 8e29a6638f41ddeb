/*
 * Takes one connection through two phases: bytes go to the handshake until its verdict, then to a
 * framer created on acceptance. The first failure recorded is kept and stops further input and
 * writes. The place in the listener's count is held from construction until acceptance, a failure
 * or destruction, whichever comes first.
 */
#include "sys/net/k7sysWebSocketServerConnection.h"

#include "sys/net/k7sysWebSocketFramer.h"
#include "sys/net/k7sysWebSocketHandshake.h"
#include "sys/net/k7sysWebSocketListener.h"

namespace k7sys {

WebSocketServerConnection::WebSocketServerConnection(std::shared_ptr<WebSocketListener> listener, int64_t nowMs)
    : m_Listener(std::move(listener)), m_nDeadlineMs(nowMs + m_Listener->UpgradeTimeoutMs()) {
    // At the cap no handshake is made; the failure set here makes Receive return before it would
    // use the null pointer.
    if (!m_Listener->BeginUpgrade()) {
        m_Failure = EndCause::WebSocketUpgradeLimit;
        return;
    }
    m_bCounted = true;
    m_Handshake = std::make_unique<WebSocketHandshake>(m_Listener->Endpoint());
}

WebSocketServerConnection::~WebSocketServerConnection() { EndCounting(); }

void WebSocketServerConnection::EndCounting() {
    // Acceptance, Fail and the destructor all come here; the flag lets the place be given back
    // only once, or the listener would count too few upgrades.
    if (m_bCounted)
        m_Listener->EndUpgrade();
    m_bCounted = false;
}

void WebSocketServerConnection::Fail(EndCause cause) {
    // A later cause does not replace the first: Expire after a refusal for the cap leaves
    // WebSocketUpgradeLimit.
    if (m_Failure == EndCause::None)
        m_Failure = cause;
    m_Handshake.reset();
    EndCounting();
}

void WebSocketServerConnection::Receive(const char* bytes, size_t length, int64_t nowMs, std::string& out) {
    if (m_Failure != EndCause::None || m_bFinSeen)
        return;
    if (!m_bEstablished) {
        size_t used = 0;
        const WebSocketHandshake::State state = m_Handshake->Feed(bytes, length, &used);
        if (state == WebSocketHandshake::State::NeedMore)
            return;
        // Copied out first, because both verdicts destroy the handshake that holds the answer.
        out += m_Handshake->Answer();
        m_nStatus = m_Handshake->Status();
        if (state == WebSocketHandshake::State::Refused) {
            m_Reason = m_Handshake->Reason();
            Fail(m_nStatus == 403 ? EndCause::WebSocketOriginRefused : EndCause::WebSocketUpgradeRefused);
            return;
        }
        m_bEstablished = true;
        m_Handshake.reset();
        EndCounting();
        m_Framer = std::make_unique<WebSocketFramer>(m_Listener->FrameLimits());
        // One read may carry the head and the first frames: of 500 bytes with 420 used, the
        // remaining 80 go to the framer.
        bytes += used;
        length -= used;
        if (length == 0)
            return;
    }
    m_Framer->Feed(bytes, length, nowMs);  // a refusal is read back by Settle
    Settle(out);
}

void WebSocketServerConnection::Settle(std::string& out) {
    // Taken before the failure check, so the close frame for a refused frame still reaches the
    // peer.
    m_Framer->TakeOutgoing(out);
    if (m_Framer->Failed())
        Fail(EndCause::WebSocketFrameRefused);
}

void WebSocketServerConnection::PeerFin() {
    m_bFinSeen = true;
    // After the upgrade a FIN without a close frame still ends the stream in order: the bytes
    // before it were whole messages or are dropped with the connection, as on a plain one.
    if (!m_bEstablished)
        Fail(EndCause::Peer);
}

void WebSocketServerConnection::Expire() {
    if (!m_bEstablished)
        Fail(EndCause::WebSocketUpgradeTimedOut);
}

bool WebSocketServerConnection::WantsInput() const {
    if (m_Failure != EndCause::None || m_bFinSeen)
        return false;
    return !m_bEstablished || m_Framer->WantsInput();
}

size_t WebSocketServerConnection::ReadPayload(char* buffer, size_t capacity, std::string& out) {
    if (!m_Framer)
        return 0;
    const size_t n = m_Framer->ReadPayload(buffer, capacity);
    // Reading may parse more frames and so meet a refusal; n is still returned, so payload already
    // copied is not lost.
    Settle(out);
    return n;
}

size_t WebSocketServerConnection::PayloadWaiting() const { return m_Framer ? m_Framer->PayloadWaiting() : 0; }

bool WebSocketServerConnection::InputEnded() const {
    return m_Failure != EndCause::None || (m_bEstablished && (m_bFinSeen || m_Framer->InputEnded()));
}

bool WebSocketServerConnection::Write(const char* bytes, size_t length, std::string& out) {
    // Established is tested first, since the framer is null until then.
    if (!m_bEstablished || m_Failure != EndCause::None || !m_Framer->WriteMessage(bytes, length))
        return false;
    m_Framer->TakeOutgoing(out);
    return true;
}

bool WebSocketServerConnection::QueueClose(std::string& out) {
    if (!m_bEstablished || m_Failure != EndCause::None || m_Framer->CloseQueued())
        return false;
    m_Framer->Close(1000);
    m_Framer->TakeOutgoing(out);
    return true;
}

}  // namespace k7sys
