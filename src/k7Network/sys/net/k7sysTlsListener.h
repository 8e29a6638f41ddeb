// The TLS of one listening socket: the server's TLS context and the bounds of its handshakes
// (private to the layer).
//
// Every connection accepted on a listening socket whose stage has a TlsListener
// (k7sysListenerStage.h) is a TLS connection: the completion port does its handshake before the
// owner gets the connection (k7sysTlsServerConnection.h). The listener counts the handshakes in progress; a
// connection accepted while the count is at the cap is not started but ended at once (counted
// as EndCause::TlsHandshakeLimit), so a flood of half-open handshakes holds at most the cap of
// them, each for at most the handshake time-out.
//
// Ownership and threads: shared (std::shared_ptr) by the listening socket's entry and by every
// connection accepted on it while that connection lives; immutable once made but for the count
// (an atomic). Any thread.
#pragma once
#include <cstdint>
#include <memory>

#include "sys/net/k7sysCappedCount.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

class TlsContext;

// A handshake that takes longer is ended; a peer that opens and says nothing, or drips its hello,
// holds its connection no longer than this.
constexpr DWORD kDefaultTlsHandshakeTimeoutMs = 10000;
// Handshakes in progress on one listening socket: each holds a session and about 50 KiB of TLS
// state, and a healthy client finishes its handshake within a few round trips.
constexpr DWORD kDefaultTlsMaxHandshakes = 1024;

class TlsListener {
public:
    // A time-out of 0 or a cap of 0 takes the default.
    TlsListener(std::shared_ptr<TlsContext> context, DWORD handshakeTimeoutMs, DWORD maxHandshakes);
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    const std::shared_ptr<TlsContext>& Context() const { return m_Context; }
    DWORD HandshakeTimeoutMs() const { return m_nTimeoutMs; }
    DWORD MaxHandshakes() const { return m_Handshakes.Cap(); }

    // Counts one more handshake in progress; false, counting nothing, when the cap is reached.
    bool BeginHandshake() { return m_Handshakes.TryAdd(); }
    void EndHandshake() { m_Handshakes.Remove(); }
    DWORD HandshakesInProgress() const { return m_Handshakes.Value(); }

private:
    const std::shared_ptr<TlsContext> m_Context;
    const DWORD m_nTimeoutMs;
    CappedCount m_Handshakes;
};

}  // namespace k7sys
