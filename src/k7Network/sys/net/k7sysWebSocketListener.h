// The WebSocket of one listening socket: what its upgrade answers (k7sysWebSocketHandshake.h),
// the bounds of the frames its players may send (k7sysWebSocketFramer.h) and of the upgrades
// (private to the layer).
//
// Every connection accepted on a listening socket whose stage has a WebSocketListener
// (k7sysListenerStage.h) is a WebSocket connection: the completion port reads its upgrade
// request and answers it before the owner gets the connection (k7sysWebSocketServerConnection.h),
// after the PROXY header and the TLS handshake when the listener has them. The listener counts
// the upgrades in progress; a connection accepted while the count is at the cap is not read but
// ended at once (EndCause::WebSocketUpgradeLimit), so a flood of silent or dripping upgrades
// holds at most the cap of them, each for at most the upgrade time-out.
//
// Ownership and threads: shared (std::shared_ptr) by the listening socket's entry and by every
// connection accepted on it while that connection lives; immutable once made but for the count
// (an atomic). Any thread.
#pragma once
#include <cstdint>
#include <memory>

#include "sys/net/k7sysCappedCount.h"
#include "sys/net/k7sysWebSocketFramer.h"
#include "sys/net/k7sysWebSocketHandshake.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

// An upgrade request not answered within this ends its connection (counted from the moment the
// stage before it, TLS or the PROXY header, is over).
constexpr DWORD kDefaultWebSocketUpgradeTimeoutMs = 10000;
// Upgrades in progress on one listening socket.
constexpr DWORD kDefaultWebSocketMaxUpgrades = 1024;

class WebSocketListener {
public:
    // A time-out of 0 or a cap of 0 takes the default.
    WebSocketListener(WebSocketEndpoint endpoint, const WebSocketFramer::Limits& frameLimits, DWORD upgradeTimeoutMs,
                      DWORD maxUpgrades);
    WebSocketListener(const WebSocketListener&) = delete;
    WebSocketListener& operator=(const WebSocketListener&) = delete;

    const std::shared_ptr<const WebSocketEndpoint>& Endpoint() const { return m_Endpoint; }
    const WebSocketFramer::Limits& FrameLimits() const { return m_FrameLimits; }
    DWORD UpgradeTimeoutMs() const { return m_nTimeoutMs; }
    DWORD MaxUpgrades() const { return m_Upgrades.Cap(); }

    // Counts one more upgrade in progress; false, counting nothing, when the cap is reached.
    bool BeginUpgrade() { return m_Upgrades.TryAdd(); }
    void EndUpgrade() { m_Upgrades.Remove(); }
    DWORD UpgradesInProgress() const { return m_Upgrades.Value(); }

private:
    const std::shared_ptr<const WebSocketEndpoint> m_Endpoint;
    const WebSocketFramer::Limits m_FrameLimits;
    const DWORD m_nTimeoutMs;
    CappedCount m_Upgrades;
};

}  // namespace k7sys
