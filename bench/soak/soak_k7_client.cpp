#include "soak_k7_client.h"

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
    m_AskedAt = m_NextSendAt = now;
    m_LifeEnd = now + LifeOf(Kind::K7, m_Context.rng);
    Send(HelloFrame(m_nId));
}

void K7Client::Send(const std::string& frame) {
    SendPacketMessage(frame.data(), static_cast<int>(frame.size()));  // a failure closes: seen at the next poll
}

void K7Client::Pass(Clock::time_point now) {
    if (!m_bOpen) {
        if (!m_Context.stopping && now >= m_RestartAt)
            Open(now);
        return;
    }
    SelectEvent();
    if (!IsConnected()) {
        JudgeServerClose(Kind::K7, m_nId, m_Check, m_Facts, m_Context.tally);
        m_bOpen = false;
        m_RestartAt = now + m_Context.Backoff();
        return;
    }
    bool waiting = !m_Check.Welcomed() || m_Facts.goodbyeSent;
    if (waiting && !m_Check.Noticed() && now - m_AskedAt > m_Context.HangLimit()) {
        m_Context.tally.Add(kHung);
        m_Context.tally.notes.push_back(CloseNote(m_Facts.goodbyeSent ? "hung goodbye" : "hung hello", Kind::K7, m_nId, m_Facts));
        DisConnect();
        m_bOpen = false;
        m_RestartAt = now + m_Context.Backoff();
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
