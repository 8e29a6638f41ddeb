// RawClient: one soak client on a plain non-blocking socket, driven by its thread's epoll loop
// (OnEvent) and clock (Tick). It connects again after each end until the run stops. Its kind
// says how it behaves (soak_client_kind.h); kinds that check their stream feed every received
// byte to a StreamCheck.
#pragma once
#include <cstdint>
#include <cstddef>
#include <string>

#include "soak_client_context.h"

struct ssl_st;
#include "soak_stream_check.h"
#include "soak_websocket.h"

namespace soak {

class RawClient {
public:
    RawClient(Kind kind, ClientContext& context) : m_Kind(kind), m_Context(context) {}
    ~RawClient() { Close(false); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void OnEvent(uint32_t events, Clock::time_point now);
    void Tick(Clock::time_point now);
    // True once the run stopped and the client has no connection.
    bool Done() const { return m_nFd < 0 && m_Context.stopping; }

private:
    void Open(Clock::time_point now);
    void Close(bool reset);
    void ServerClosed();
    void Restart(Clock::time_point now) { m_RestartAt = now + m_Context.Backoff(); }
    // The session's bytes (wrapped into WebSocket messages once a player frames them).
    void Queue(const std::string& bytes);
    void QueueOnWire(const std::string& bytes);  // through TLS for Wss and WssHostile
    void QueueRaw(const std::string& bytes);
    void Seal(const std::string& bytes);
    // Received session bytes to the stream check; false (the reader gave up) when unreadable.
    bool CheckBytes(const char* bytes, size_t n);
    // WebSocket kinds: the server's bytes, and what a player does once upgraded.
    bool OnWebSocketBytes(const char* bytes, size_t n);
    void OnUpgraded();
    void JudgeHostileWebSocketClose();
    // StopRead, and the hostile WebSocket player that stops reading.
    bool NeverReads() const;
    void WriteOut();
    // Reads what is waiting, at most limit bytes.
    void ReadIn(Clock::time_point now, size_t limit = SIZE_MAX);
    bool AnswerWaitsUnread();
    void Watch();
    void Converse(Clock::time_point now);
    void Hostile(Clock::time_point now);
    // Idle: its one echo, then silence until the server's idle time-out ends the connection.
    void GoIdle(Clock::time_point now);
    void JudgeIdleClose(Clock::time_point now);
    bool Overdue(Clock::time_point now);
    void NoteTimes(Clock::time_point now);
    // TlsKeyUpdate: the session's bytes from the server; a flood of key updates once its handshake is done.
    void FeedTls(const char* bytes, size_t n);
    void Flood();
    void QueueTlsOut();

    const Kind m_Kind;
    ClientContext& m_Context;
    int m_nFd = -1;
    uint32_t m_nId = 0;
    StreamCheck m_Check;
    ssl_st* m_pSsl = nullptr;  // TlsKeyUpdate: its TLS session, over memory buffers
    EndFacts m_Facts;
    WebSocketPlayer m_Ws;
    WsOffence m_Offence = WsOffence::Count;  // WsHostile, WssHostile: this connection's
    bool m_bWsFraming = false;               // what Queue takes goes out as binary messages
    bool m_bWsEarly = false;                 // sent its hello and first requests before the 101
    std::string m_PlainOut;                  // Wss, WssHostile: bytes waiting for the TLS handshake
    std::string m_Out;
    size_t m_nOutPos = 0;
    bool m_bConnecting = false;
    bool m_bWasWelcomed = false;
    bool m_bShutAfterOut = false;
    bool m_bAskedOut = false;  // the hello or goodbye awaiting its answer has left whole
    bool m_bIdle = false;      // Idle: its echo came back; silent since m_LastSentAt
    uint32_t m_nSent = 0;             // echo requests sent
    uint32_t m_nWatched = 0;          // the epoll events asked for now
    Clock::time_point m_OpenedAt, m_LifeEnd, m_NextSendAt, m_LastRecvAt, m_LastEmptiedAt, m_AskedAt, m_LastPacedReadAt, m_RestartAt{};
    Clock::time_point m_LastSentAt;  // when the last byte queued left
};

}  // namespace soak
