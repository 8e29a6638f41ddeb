/*
 * Bounds the handshakes of one listener with a lock-free counter: each successful BeginHandshake
 * must be matched by exactly one EndHandshake.
 */
#include "sys/net/k7sysTlsListener.h"

namespace k7sys {

TlsListener::TlsListener(std::shared_ptr<TlsContext> context, DWORD handshakeTimeoutMs, DWORD maxHandshakes)
    : m_Context(std::move(context)),
      m_nTimeoutMs(handshakeTimeoutMs != 0 ? handshakeTimeoutMs : kDefaultTlsHandshakeTimeoutMs),
      m_nMaxHandshakes(maxHandshakes != 0 ? maxHandshakes : kDefaultTlsMaxHandshakes) {}

bool TlsListener::BeginHandshake() {
    DWORD now = m_nInProgress.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads now, so the cap is tested again: two threads racing for the
        // last place cannot both get it.
        if (now >= m_nMaxHandshakes)
            return false;
    } while (!m_nInProgress.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

void TlsListener::EndHandshake() { m_nInProgress.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace k7sys
