// K7Client: a well-behaved soak client on the library's own k7NetworkClientSocket, polled with
// SelectEvent from its thread's loop as a game client polls from its frame loop, and connecting
// from it (BeginConnect). Received packets
// are checked in PacketParsing; it connects again after each end until the run stops. Its kind
// (OnLibraryClient) picks the server's address and TLS: K7 over IPv4, K7Six over ::1, K7Tls,
// TlsSilent and TlsFin over TLS (the server's certificate checked against the run's CA).
#pragma once
#include <k7Network/k7Network.h>

#include "soak_client_context.h"
#include "soak_stream_check.h"

namespace soak {

class K7Client : public k7NetworkClientSocket {
public:
    K7Client(Kind kind, ClientContext& context);

    void PacketParsing(k7NetworkPacket* packet) override;
    // One pass of the loop: connect when due, poll, judge a close, send what the pace allows.
    void Pass(Clock::time_point now);
    bool Done() const { return !m_bOpen && !m_bConnecting && m_Context.stopping; }
    // False when TLS could not be set up (the CA file cannot be read): it never connects then.
    bool Usable() const { return m_bUsable; }

private:
    // Starts the connect (BeginConnect); the passes finish it.
    void Open(Clock::time_point now);
    void Refused(Clock::time_point now);
    // The connect was made: a new conversation starts.
    void Connected(Clock::time_point now);
    void Send(const std::string& frame);
    // Looks at the socket before a poll: whether the server's reset has arrived, and when the
    // receive queue was last found empty (a poll reads up to its budget, so it can fall behind).
    void NotePace(Clock::time_point now);
    void End(Clock::time_point now);
    // The hello of a TlsSilent client once its silence is over; true while it is still silent.
    bool Silent(Clock::time_point now);
    // TlsFin: once its requests are out, the FIN without close_notify; true from then on.
    bool Finished(Clock::time_point now);
    bool Hung(Clock::time_point now);
    void Converse(Clock::time_point now);

    const Kind m_Kind;
    ClientContext& m_Context;
    StreamCheck m_Check;
    EndFacts m_Facts;
    bool m_bUsable = true;
    bool m_bConnecting = false;  // a connect BeginConnect started is under way
    bool m_bOpen = false;
    bool m_bHelloSent = false;
    uint32_t m_nId = 0;
    uint32_t m_nSent = 0;
    uint32_t m_nFinAfter = 0;  // TlsFin: echo requests before the FIN
    Clock::time_point m_LifeEnd, m_NextSendAt, m_AskedAt, m_RestartAt{}, m_LastEmptiedAt, m_SilentUntil;
};

}  // namespace soak
