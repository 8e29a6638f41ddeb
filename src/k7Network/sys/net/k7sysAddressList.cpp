/*
 * Holds a list of IPv4 and IPv6 addresses or prefixes and tells whether a socket address falls in
 * one of them. Parse builds the entries from text, and Contains reduces the address to a family
 * and raw bytes and tries each entry in turn. An empty list contains nothing.
 */
#include "sys/net/k7sysAddressList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace k7sys {

bool AddressList::ParseEntry(const std::string& text, Entry& entry) {
    const size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    // A colon occurs only in IPv6 text, so it selects the family inet_pton must parse.
    entry.family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(entry.family, address.c_str(), entry.bytes) != 1)
        return false;
    const int maxBits = entry.family == AF_INET ? 32 : 128;
    entry.prefixBits = maxBits;
    if (slash == std::string::npos)
        return true;
    const std::string bits = text.substr(slash + 1);
    // At most three digits are let through, so stoi can neither throw nor overflow; "/999" is then
    // refused by the range check.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    entry.prefixBits = std::stoi(bits);
    return entry.prefixBits <= maxBits;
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

bool AddressList::Matches(const Entry& entry, int family, const uint8_t* bytes) {
    if (entry.family != family)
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
    if (family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
    } else if (family == AF_INET6) {
        const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
        bytes = a6.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            family = AF_INET;
            bytes += 12;
        }
    } else {
        return false;
    }
    for (const Entry& entry : m_Entries) {
        if (Matches(entry, family, bytes))
            return true;
    }
    return false;
}

}  // namespace k7sys
