#include "soak_k7_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "soak_wire.h"

namespace soak {

K7Client::K7Client(Kind kind, ClientContext& context) : m_Kind(kind), m_Context(context) {
    if (OverTls(kind)) {
        // The certificate is issued to the address connected to.
        k7NetworkTlsClientOptions tls{"127.0.0.1", context.options.tlsCa.c_str()};
        // Plain kinds keep the default of true; a failure here makes Pass skip Open for good.
        m_bUsable = EnableTls(tls) == 1;
    }
}

void K7Client::PacketParsing(k7NetworkPacket* packet) {
    const long lostBefore = m_Context.tally[kLostFrames];
    m_Check.OnFrame(packet->GetPacketBuffer(), packet->GetPacketSize(), m_Context.tally);
    if (m_Context.tally[kLostFrames] > lostBefore)  // which kinds lose frames, and when, for the report
        m_Context.tally.notes.push_back(CloseNote((std::to_string(m_Context.tally[kLostFrames] - lostBefore) +
                                                   " frames lost").c_str(), m_Kind, m_nId, m_Facts));
}

// The connect is made from the loop, as a game's frame loop makes it: BeginConnect returns at
// once and the passes' polls carry it on (TLS handshake included) until Connected.
void K7Client::Open(Clock::time_point now) {
    const SoakOptions& options = m_Context.options;
    const int port = m_Kind == Kind::K7Six ? options.ipv6Port : OverTls(m_Kind) ? options.tlsPort : options.port;
    m_Context.tally.Add(kConnects);
    m_bConnecting = BeginConnect(m_Kind == Kind::K7Six ? "::1" : "127.0.0.1", static_cast<uint16_t>(port)) == 1;
    if (!m_bConnecting)
        Refused(now);
}

void K7Client::Refused(Clock::time_point now) {
    m_Context.tally.Add(kRefused);
    m_RestartAt = now + m_Context.Backoff();
}

void K7Client::Connected(Clock::time_point now) {
    m_bOpen = true;
    m_nId = m_Context.NewId();
    m_nSent = 0;
    m_Check.Reset(m_nId);
    m_Facts = EndFacts{};
    m_AskedAt = m_NextSendAt = m_LastEmptiedAt = now;
    m_LifeEnd = now + LifeOf(m_Kind, m_Context.rng);
    m_bHelloSent = false;
    m_SilentUntil = now;
    if (m_Kind == Kind::TlsSilent)  // within the server's idle time-out (3 s at the least)
        m_SilentUntil += std::chrono::milliseconds(1000 + m_Context.rng() % 1500);
    m_nFinAfter = 1 + m_Context.rng() % 8;
    Silent(now);
}

void K7Client::Send(const std::string& frame) {
    SendPacketMessage(frame.data(), static_cast<int>(frame.size()));  // a failure closes: seen at the next poll
}

// A reset that arrives between this look and the poll is taken for an orderly close: that errs
// towards reporting a fault, never towards hiding one.
void K7Client::NotePace(Clock::time_point now) {
    const int fd = k7NetworkDescriptorOfSocket(GetSocket());
    if (fd < 0)
        return;
    // A reset leaves the socket in TCP_CLOSE, whereas a server's FIN on a connection this end has
    // not shut leaves it in CLOSE_WAIT.
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE)
        m_Facts.reset = true;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0)
        m_LastEmptiedAt = now;
    // Zero when the queue is empty now; 300 when it was last seen empty 300 ms ago.
    m_Facts.behindMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_LastEmptiedAt).count();
}

// Only marks the end and sets the restart time: a caller whose connection is still up must call
// DisConnect first.
void K7Client::End(Clock::time_point now) {
    m_bOpen = false;
    m_RestartAt = now + m_Context.Backoff();
}

bool K7Client::Silent(Clock::time_point now) {
    m_Facts.stillSilent = !m_bHelloSent;
    if (m_bHelloSent || now < m_SilentUntil)
        return !m_bHelloSent;
    Send(HelloFrame(m_nId, m_Kind == Kind::K7Six ? kFromIpv6 : kFromAnywhere));
    m_bHelloSent = true;
    m_Facts.stillSilent = false;
    // The hang limit runs from the hello, not from the connect, so a chosen silence is not held
    // against the server.
    m_AskedAt = now;
    return false;
}

// The FIN goes on the pass after the last request, so that the requests have left the library's
// queue for the socket.
bool K7Client::Finished(Clock::time_point now) {
    if (m_Kind != Kind::TlsFin || m_Facts.halfClosed)
        return m_Facts.halfClosed;
    // A client whose goodbye went out first, because its life ended or the run stopped, does not
    // send the FIN as well.
    if (m_nSent < m_nFinAfter || m_Facts.goodbyeSent)
        return false;
    ::shutdown(k7NetworkDescriptorOfSocket(GetSocket()), SHUT_WR);
    m_Facts.halfClosed = true;
    m_AskedAt = now;  // the server's end is awaited from now
    return true;
}

bool K7Client::Hung(Clock::time_point now) {
    // Only a missing welcome or a missing close counts as a hang; slow echoes do not.
    bool waiting = !m_Check.Welcomed() || m_Facts.goodbyeSent || m_Facts.halfClosed;
    if (!waiting || m_Check.Noticed() || now - m_AskedAt <= m_Context.HangLimit())
        return false;
    // With bytes unread for this long the answer may already be in the receive queue, so the
    // client is counted as lagging instead of the server as hung.
    if (m_Facts.behindMs >= kClientLagMs) {
        m_Context.tally.Add(kLagged);
    } else {
        const char* what = m_Facts.halfClosed ? "hung fin" : m_Facts.goodbyeSent ? "hung goodbye" : "hung hello";
        m_Context.tally.Add(kHung);
        m_Context.tally.notes.push_back(CloseNote(what, m_Kind, m_nId, m_Facts));
    }
    DisConnect();
    End(now);
    return true;
}

void K7Client::Pass(Clock::time_point now) {
    if (m_bConnecting) {
        SelectEvent();
        if (IsConnecting())
            return;
        m_bConnecting = false;
        if (IsConnected())
            Connected(now);
        else
            Refused(now);
        return;
    }
    if (!m_bOpen) {
        if (!m_Context.stopping && now >= m_RestartAt && m_bUsable)
            Open(now);
        return;
    }
    NotePace(now);
    SelectEvent();
    if (!IsConnected()) {
        JudgeServerClose(m_Kind, m_nId, m_Check, m_Facts, m_Context.tally);
        End(now);
        return;
    }
    if (Silent(now)) {
        if (m_Context.stopping) {
            DisConnect();
            End(now);
        }
        return;
    }
    if (!Hung(now))
        Converse(now);
}

void K7Client::Converse(Clock::time_point now) {
    // Finished is asked before the loop below sends, which is what puts the FIN on a later pass
    // than the last request.
    if (!m_Check.Welcomed() || m_Facts.goodbyeSent || Finished(now))
        return;
    if (m_Kind == Kind::TlsSilent && m_nSent == 0)
        m_Context.tally.Add(kTlsSilentServed);
    if (m_Context.stopping || now >= m_LifeEnd) {
        Send(ByeFrame(m_nId));
        m_Context.tally.Add(kByeSent);
        m_Facts.goodbyeSent = true;
        m_AskedAt = now;
        return;
    }
    const uint32_t most = m_Kind == Kind::TlsFin ? m_nFinAfter : UINT32_MAX;
    // A drawn delay of 0 ms lets another request go in this same pass; 1 to 9 ms ends the loop,
    // since now does not advance.
    while (m_Check.Outstanding() < WindowOf(m_Kind) && now >= m_NextSendAt && m_nSent < most && IsConnected()) {
        std::string frame = EchoRequest(m_Kind, m_nId, m_nSent++, m_Context.rng);
        m_Check.Sent(static_cast<int>(frame.size()));
        Send(frame);
        m_NextSendAt = now + std::chrono::milliseconds(m_Context.rng() % 10);
    }
}

}  // namespace soak
