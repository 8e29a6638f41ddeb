#include "sys/net/k7sysAddressList.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace k7sys {

namespace {

// The interface a scope names: its name ("eth0") or its index ("2"); 0 when there is none.
uint32_t ScopeOf(const std::string& text) {
    if (text.empty())
        return 0;
    if (text.find_first_not_of("0123456789") == std::string::npos)
        return text.size() <= 9 ? static_cast<uint32_t>(std::stoul(text)) : 0;
    return if_nametoindex(text.c_str());
}

bool IsLinkLocal(const uint8_t* bytes) { return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80; }

}  // namespace

bool AddressList::ParseEntry(const std::string& text, Entry& entry) {
    const size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    entry.family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const size_t percent = entry.family == AF_INET6 ? address.find('%') : std::string::npos;
    if (percent != std::string::npos) {
        if ((entry.scope = ScopeOf(address.substr(percent + 1))) == 0)
            return false;
        address.resize(percent);
    }
    if (inet_pton(entry.family, address.c_str(), entry.bytes) != 1)
        return false;
    const int maxBits = entry.family == AF_INET ? 32 : 128;
    entry.prefixBits = maxBits;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        entry.prefixBits = std::stoi(bits);
        if (entry.prefixBits > maxBits)
            return false;
    }
    if (entry.family == AF_INET6 && (IsLinkLocal(entry.bytes) != (entry.scope != 0)))
        return false;  // a link-local entry without its link would match on every link; a scope means one
    const in6_addr& written = *reinterpret_cast<const in6_addr*>(entry.bytes);
    if (entry.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&written) && entry.prefixBits >= 96) {
        entry.family = AF_INET;  // matched as the IPv4 address it maps, as the peers are
        std::memmove(entry.bytes, entry.bytes + 12, 4);
        std::memset(entry.bytes + 4, 0, 12);
        entry.prefixBits -= 96;
    }
    return true;
}

bool AddressList::Parse(const std::string& text, std::string* bad) {
    std::vector<Entry> entries;
    size_t at = 0;
    while (at < text.size()) {
        // Commas and spaces both separate, so "a, b" gives an empty item between them, which is
        // skipped.
        const size_t end = text.find_first_of(", ", at);
        const std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (item.empty())
            continue;
        Entry entry;
        if (!ParseEntry(item, entry)) {
            if (bad)
                *bad = item;
            return false;
        }
        entries.push_back(entry);
    }
    // The old list is replaced only after every item has parsed; a bad item leaves it as it was.
    m_Entries = std::move(entries);
    return true;
}

bool AddressList::Matches(const Entry& entry, int family, const uint8_t* bytes, uint32_t scope) {
    if (entry.family != family || (entry.scope != 0 && entry.scope != scope))
        return false;
    const int whole = entry.prefixBits / 8, rest = entry.prefixBits % 8;
    if (std::memcmp(entry.bytes, bytes, static_cast<size_t>(whole)) != 0)
        return false;
    if (rest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (entry.bytes[whole] & mask) == (bytes[whole] & mask);
}

bool AddressList::Contains(const sockaddr_storage& address) const {
    int family = address.ss_family;
    const uint8_t* bytes = nullptr;
    uint32_t scope = 0;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
    } else if (family == AF_INET6) {
        const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
        bytes = a6.s6_addr;
        scope = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_scope_id;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            family = AF_INET;
            bytes += 12;
        }
    } else {
        return false;
    }
    for (const Entry& entry : m_Entries) {
        if (Matches(entry, family, bytes, scope))
            return true;
    }
    return false;
}

}  // namespace k7sys
