#include "sys/net/k7sysTlsListener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace k7sys {

TlsListener::TlsListener(std::shared_ptr<TlsContext> context, DWORD handshakeTimeoutMs, DWORD maxHandshakes,
                         DWORD maxPerAddress)
    : m_Context(std::move(context)),
      m_nTimeoutMs(handshakeTimeoutMs != 0 ? handshakeTimeoutMs : kDefaultTlsHandshakeTimeoutMs),
      m_nMaxHandshakes(maxHandshakes != 0 ? maxHandshakes : kDefaultTlsMaxHandshakes),
      m_nMaxPerAddress(maxPerAddress != 0 ? maxPerAddress
                                          : std::max<DWORD>(1, m_nMaxHandshakes / kDefaultTlsHandshakeShareDivisor)) {}

TlsListener::AddressKey TlsListener::KeyOf(const ::sockaddr_storage& peer) {
    AddressKey key{};
    if (peer.ss_family == AF_INET) {
        key[10] = key[11] = 0xff;  // as its IPv4-mapped form: the same host on a dual-stack socket
        std::memcpy(key.data() + 12, &reinterpret_cast<const ::sockaddr_in&>(peer).sin_addr, 4);
    } else if (peer.ss_family == AF_INET6) {
        const ::in6_addr& address = reinterpret_cast<const ::sockaddr_in6&>(peer).sin6_addr;
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&address);
        std::memcpy(key.data(), address.s6_addr, mapped ? 16 : 8);  // an IPv6 host: its /64
    }
    return key;
}

size_t TlsListener::KeyHash::operator()(const AddressKey& key) const {
    uint64_t high = 0, low = 0;
    std::memcpy(&high, key.data(), 8);
    std::memcpy(&low, key.data() + 8, 8);
    return std::hash<uint64_t>()(high * 0x9E3779B97F4A7C15ull ^ low);
}

bool TlsListener::BeginHandshake(Handshake& handshake, const ::sockaddr_storage& peer) {
    handshake.m_Address = KeyOf(peer);
    std::lock_guard<std::mutex> guard(m_Mutex);
    DWORD& mine = m_PerAddress[handshake.m_Address];
    if (m_InProgress.size() >= m_nMaxHandshakes) {
        Handshake* yielding = mine < m_nMaxPerAddress ? Yielding() : nullptr;
        if (!yielding) {
            if (mine == 0)
                m_PerAddress.erase(handshake.m_Address);
            return false;
        }
        Uncount(*yielding);
        yielding->m_bEvicted.store(true, std::memory_order_release);
    }
    ++mine;
    handshake.m_bCounted = true;
    handshake.m_At = m_InProgress.insert(m_InProgress.end(), &handshake);
    return true;
}

TlsListener::Handshake* TlsListener::Yielding() {
    for (Handshake* handshake : m_InProgress)
        if (handshake->m_bSilent || m_PerAddress[handshake->m_Address] > m_nMaxPerAddress)
            return handshake;
    return nullptr;
}

void TlsListener::Uncount(Handshake& handshake) {
    m_InProgress.erase(handshake.m_At);
    auto count = m_PerAddress.find(handshake.m_Address);
    if (--count->second == 0)
        m_PerAddress.erase(count);
    handshake.m_bCounted = false;
}

void TlsListener::Heard(Handshake& handshake) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    handshake.m_bSilent = false;
}

void TlsListener::EndHandshake(Handshake& handshake) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (handshake.m_bCounted)
        Uncount(handshake);
}

DWORD TlsListener::HandshakesInProgress() const {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return static_cast<DWORD>(m_InProgress.size());
}

}  // namespace k7sys
