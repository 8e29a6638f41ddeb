#include "soak_k7_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace soak {

void K7Client::PacketParsing(k7NetworkPacket* packet) {
    m_Check.OnFrame(packet->GetPacketBuffer(), packet->GetPacketSize(), m_Context.tally);
}

void K7Client::Open(Clock::time_point now) {
    char address[] = "127.0.0.1";
    m_Context.tally.Add(kConnects);
    if (OnCreate(address, static_cast<uint16_t>(m_Context.options.port)) != 1) {
        m_Context.tally.Add(kRefused);
        m_RestartAt = now + m_Context.Backoff();
        return;
    }
    m_bOpen = true;
    m_nId = m_Context.NewId();
    m_nSent = 0;
    m_Check.Reset(m_nId);
    m_Facts = EndFacts{};
    m_AskedAt = m_NextSendAt = m_LastEmptiedAt = now;
    m_LifeEnd = now + LifeOf(Kind::K7, m_Context.rng);
    Send(HelloFrame(m_nId));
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
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE)
        m_Facts.reset = true;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0)
        m_LastEmptiedAt = now;
    m_Facts.behindMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_LastEmptiedAt).count();
}

void K7Client::End(Clock::time_point now) {
    m_bOpen = false;
    m_RestartAt = now + m_Context.Backoff();
}

void K7Client::Pass(Clock::time_point now) {
    if (!m_bOpen) {
        if (!m_Context.stopping && now >= m_RestartAt)
            Open(now);
        return;
    }
    NotePace(now);
    SelectEvent();
    if (!IsConnected()) {
        JudgeServerClose(Kind::K7, m_nId, m_Check, m_Facts, m_Context.tally);
        End(now);
        return;
    }
    bool waiting = !m_Check.Welcomed() || m_Facts.goodbyeSent;
    if (waiting && !m_Check.Noticed() && now - m_AskedAt > m_Context.HangLimit()) {
        if (m_Facts.behindMs >= kClientLagMs) {
            m_Context.tally.Add(kLagged);
        } else {
            m_Context.tally.Add(kHung);
            m_Context.tally.notes.push_back(CloseNote(m_Facts.goodbyeSent ? "hung goodbye" : "hung hello", Kind::K7, m_nId, m_Facts));
        }
        DisConnect();
        End(now);
        return;
    }
    if (waiting)
        return;
    if (m_Context.stopping || now >= m_LifeEnd) {
        Send(ByeFrame(m_nId));
        m_Context.tally.Add(kByeSent);
        m_Facts.goodbyeSent = true;
        m_AskedAt = now;
        return;
    }
    while (m_Check.Outstanding() < WindowOf(Kind::K7) && now >= m_NextSendAt && IsConnected()) {
        std::string frame = EchoRequest(Kind::K7, m_nId, m_nSent++, m_Context.rng);
        m_Check.Sent(static_cast<int>(frame.size()));
        Send(frame);
        m_NextSendAt = now + std::chrono::milliseconds(m_Context.rng() % 10);
    }
}

}  // namespace soak
