/*
 * Fixes a listener's settings at construction, so its connections can share one read-only
 * endpoint; a time-out or cap given as 0 becomes 10000 ms or 1024 upgrades.
 */
#include "sys/net/k7sysWebSocketListener.h"

#include <utility>

namespace k7sys {

WebSocketListener::WebSocketListener(WebSocketEndpoint endpoint, const WebSocketFramer::Limits& frameLimits,
                                     DWORD upgradeTimeoutMs, DWORD maxUpgrades)
    : m_Endpoint(std::make_shared<const WebSocketEndpoint>(std::move(endpoint))),
      m_FrameLimits(frameLimits),
      m_nTimeoutMs(upgradeTimeoutMs != 0 ? upgradeTimeoutMs : kDefaultWebSocketUpgradeTimeoutMs),
      m_Upgrades(maxUpgrades != 0 ? maxUpgrades : kDefaultWebSocketMaxUpgrades) {}

}  // namespace k7sys
