// A list of IP addresses and networks ("10.0.0.0/8", "192.0.2.7", "::1", "2001:db8::/32"),
// such as the load balancers a listener takes PROXY headers from.
//
// An IPv4 peer that reaches a dual-stack socket as an IPv4-mapped IPv6 address matches the IPv4
// entries, and an entry written in IPv4-mapped form ("::ffff:10.0.0.1") is an IPv4 entry. A
// link-local address is one host only on its own link: its entry names the link ("fe80::1%eth0",
// or the interface's index) and matches peers on that link alone; one without is refused. Built
// once from text, then read-only: any thread may ask Contains.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace k7sys {

class AddressList {
public:
    // Entries separated by commas or spaces; false (and the list unchanged) when one is not an
    // address or a network with a prefix length that fits its family; `bad` then names it.
    bool Parse(const std::string& text, std::string* bad = nullptr);

    bool Contains(const ::sockaddr_storage& address) const;
    bool Empty() const { return m_Entries.empty(); }

private:
    struct Entry {
        int family = 0;       // AF_INET or AF_INET6
        uint8_t bytes[16] = {};
        int prefixBits = 0;
        uint32_t scope = 0;   // the link of a link-local entry (an interface index); 0: any
    };
    static bool ParseEntry(const std::string& text, Entry& entry);
    static bool Matches(const Entry& entry, int family, const uint8_t* bytes, uint32_t scope);

    std::vector<Entry> m_Entries;
};

}  // namespace k7sys
