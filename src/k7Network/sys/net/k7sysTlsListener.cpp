/*
 * Fixes a listener's handshake bounds when it is built: a zero time-out becomes 10000 ms, a zero
 * cap 1024.
 */
#include "sys/net/k7sysTlsListener.h"

namespace k7sys {

TlsListener::TlsListener(std::shared_ptr<TlsContext> context, DWORD handshakeTimeoutMs, DWORD maxHandshakes)
    : m_Context(std::move(context)),
      m_nTimeoutMs(handshakeTimeoutMs != 0 ? handshakeTimeoutMs : kDefaultTlsHandshakeTimeoutMs),
      m_Handshakes(maxHandshakes != 0 ? maxHandshakes : kDefaultTlsMaxHandshakes) {}

}  // namespace k7sys
