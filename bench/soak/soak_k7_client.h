// K7Client: a well-behaved soak client on the library's own k7NetworkClientSocket, polled with
// SelectEvent from its thread's loop as a game client polls from its frame loop. Received packets
// are checked in PacketParsing; it connects again after each end until the run stops.
#pragma once
#include <k7Network/k7Network.h>

#include "soak_client_context.h"
#include "soak_stream_check.h"

namespace soak {

class K7Client : public k7NetworkClientSocket {
public:
    explicit K7Client(ClientContext& context) : m_Context(context) {}

    void PacketParsing(k7NetworkPacket* packet) override;
    // One pass of the loop: connect when due, poll, judge a close, send what the pace allows.
    void Pass(Clock::time_point now);
    bool Done() const { return !m_bOpen && m_Context.stopping; }

private:
    void Open(Clock::time_point now);
    void Send(const std::string& frame);
    // Looks at the socket before a poll: whether the server's reset has arrived, and when the
    // receive queue was last found empty (the class reads once per poll, so it can fall behind).
    void NotePace(Clock::time_point now);
    void End(Clock::time_point now);

    ClientContext& m_Context;
    StreamCheck m_Check;
    EndFacts m_Facts;
    bool m_bOpen = false;
    uint32_t m_nId = 0;
    uint32_t m_nSent = 0;
    Clock::time_point m_LifeEnd, m_NextSendAt, m_AskedAt, m_RestartAt{}, m_LastEmptiedAt;
};

}  // namespace soak
