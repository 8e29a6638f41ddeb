// The PROXY header reader and the balancer address list: whole headers of both versions give the
// client's address and the exact header length (the bytes after it are the client's), every cut
// of a valid header waits for more, and every malformed, over-long or foreign start is refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "sys/net/k7sysAddressList.h"
#include "sys/net/k7sysProxyHeader.h"

namespace {

using k7sys::AddressList;
using k7sys::ProxyHeaderState;
using k7sys::ReadProxyHeader;
using Bytes = std::vector<uint8_t>;

// Copies the characters alone, without the terminating NUL, so a header's size() is exactly its
// number of bytes on the wire.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A version 2 header: command (0 LOCAL, 1 PROXY), family and transport byte, body (addresses and
// extensions); `version` lets a test put another version in the signature's byte.
Bytes V2(uint8_t command, uint8_t familyTransport, const Bytes& body, uint8_t version = 2) {
    // These twelve bytes put the version and command byte at index 12, the family byte at 13 and
    // the length at 14 and 15. The over-limit case below patches the length by those indexes.
    Bytes h = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    // The version takes the high four bits and the command the low four: version 2 with command 1
    // gives 0x21.
    h.push_back(static_cast<uint8_t>(version << 4 | command));
    h.push_back(familyTransport);
    // The body length goes high byte first, so 216 bytes become 0x00 0xD8. Sixteen bits hold it,
    // which limits a body to 65,535 bytes.
    h.push_back(static_cast<uint8_t>(body.size() >> 8));
    h.push_back(static_cast<uint8_t>(body.size() & 0xFF));
    h.insert(h.end(), body.begin(), body.end());
    return h;
}

// Builds a PROXY command for IPv4 over a stream. The tlvBytes are zeros after the twelve address
// bytes and count in the announced length: 40 of them give a body of 52 and a header of 68 bytes.
Bytes V2Inet(const char* source, const char* destination, uint16_t sourcePort, uint16_t destinationPort, size_t tlvBytes = 0) {
    Bytes body(12 + tlvBytes, 0);
    inet_pton(AF_INET, source, body.data());
    inet_pton(AF_INET, destination, body.data() + 4);
    // Ports are written in network order by hand: 35646 is 0x8B3E, so bytes 8 and 9 become 0x8B
    // and 0x3E.
    body[8] = sourcePort >> 8, body[9] = sourcePort & 0xFF, body[10] = destinationPort >> 8, body[11] = destinationPort & 0xFF;
    return V2(1, 0x11, body);
}

// The IPv6 body is 36 bytes: two addresses of 16 each, then the two ports at offsets 32 and 34.
Bytes V2Inet6(const char* source, const char* destination, uint16_t sourcePort, uint16_t destinationPort) {
    Bytes body(36, 0);
    inet_pton(AF_INET6, source, body.data());
    inet_pton(AF_INET6, destination, body.data() + 16);
    body[32] = sourcePort >> 8, body[33] = sourcePort & 0xFF, body[34] = destinationPort >> 8, body[35] = destinationPort & 0xFF;
    return V2(1, 0x21, body);
}

// Turns an address into the text the table expects. IPv6 goes in brackets so that the port's colon
// stands apart from those of the address.
std::string AddressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    // Any other family reads as "none", so a header that claims addresses but leaves the family
    // unset fails the comparison with a real expected address.
    return "none";
}

struct WholeHeader {
    const char* name;
    Bytes header;
    int version;
    std::string source;       // "none": the connection's own addresses stand
    std::string destination;
};

std::vector<WholeHeader> WholeHeaders() {
    return {
        {"v1 TCP4", Text("PROXY TCP4 198.51.100.22 203.0.113.7 35646 80\r\n"), 1, "198.51.100.22:35646", "203.0.113.7:80"},
        {"v1 TCP6", Text("PROXY TCP6 2001:db8::1 2001:db8::2 65535 0\r\n"), 1, "[2001:db8::1]:65535", "[2001:db8::2]:0"},
        {"v1 UNKNOWN", Text("PROXY UNKNOWN\r\n"), 1, "none", "none"},
        {"v1 UNKNOWN with addresses", Text("PROXY UNKNOWN ffff:f...f:ffff 1.2.3.4 65535 65535\r\n"), 1, "none", "none"},
        {"v1 longest line", Text("PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n"),
         1, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"v2 IPv4", V2Inet("198.51.100.22", "203.0.113.7", 35646, 443), 2, "198.51.100.22:35646", "203.0.113.7:443"},
        {"v2 IPv4 with extensions", V2Inet("10.1.2.3", "10.0.0.1", 1, 2, 40), 2, "10.1.2.3:1", "10.0.0.1:2"},
        {"v2 IPv6", V2Inet6("2001:db8::7", "::1", 50000, 7000), 2, "[2001:db8::7]:50000", "[::1]:7000"},
        {"v2 LOCAL (health check)", V2(0, 0x00, {}), 2, "none", "none"},
        {"v2 unspecified family", V2(1, 0x00, Bytes(5, 0xAB)), 2, "none", "none"},
        {"v2 UNIX-socket client", V2(1, 0x31, Bytes(216, 0)), 2, "none", "none"},
    };
}

TEST(ProxyHeader, AWholeHeaderGivesTheClientsAddressAndEndsExactlyBeforeTheClientsBytes) {
    // Bytes that follow the header in the same read. They hold a CR LF of their own, so a version
    // 1 reader must stop at the first line end, not the last.
    const Bytes frames = {0x02, 0x00, 0x01, 0x00, 'h', 'i', '\r', '\n', 'P'};
    for (const WholeHeader& c : WholeHeaders()) {
        SCOPED_TRACE(c.name);
        Bytes stream = c.header;
        stream.insert(stream.end(), frames.begin(), frames.end());
        const k7sys::ProxyHeader h = ReadProxyHeader(stream.data(), stream.size());
        ASSERT_EQ(h.state, ProxyHeaderState::Complete) << h.error;
        // For "PROXY UNKNOWN" with its line end the length must be 15, although the stream holds
        // 24 bytes. One byte more or less would shift the client's own data.
        EXPECT_EQ(h.length, c.header.size());
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.hasAddresses, c.source != "none");
        // The address is formatted only when the reader says it has one, so the test asks nothing
        // of the source field otherwise.
        EXPECT_EQ(h.hasAddresses ? AddressText(h.source) : "none", c.source);
        EXPECT_EQ(h.hasAddresses ? AddressText(h.destination) : "none", c.destination);
    }
}

TEST(ProxyHeader, EveryCutOfAValidHeaderWaitsForMore) {
    for (const WholeHeader& c : WholeHeaders()) {
        SCOPED_TRACE(c.name);
        // Starts at zero, so empty input must also wait, and ends one byte short of the whole.
        // That covers a cut between CR and LF, and one inside the extensions after complete IPv4
        // addresses.
        for (size_t cut = 0; cut < c.header.size(); ++cut) {
            const k7sys::ProxyHeader h = ReadProxyHeader(c.header.data(), cut);
            ASSERT_EQ(h.state, ProxyHeaderState::NeedMore) << "cut at " << cut << ": " << h.error;
        }
    }
}

TEST(ProxyHeader, MalformedForeignAndOverLongStartsAreRefused) {
    // The text before the padding is 30 bytes, so 80 spaces take it past the 107 allowed. The
    // reader must refuse here; waiting for a line end would let a peer send without limit.
    Bytes v1TooLong = Text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2" + std::string(80, ' '));  // 110 bytes, no line end
    Bytes v2PastLimit = V2(1, 0x11, {});
    // 0x07D0 is 2,000. Only the 16 fixed bytes are present, so the refusal must come from the
    // announced length, not after waiting for the body.
    v2PastLimit[14] = 0x07, v2PastLimit[15] = 0xD0;  // announces 2,000 bytes of addresses
    // The eight announced bytes are all there, but IPv4 needs twelve. More input could not
    // complete this header, so it is malformed rather than unfinished.
    Bytes v2ShortInet = V2(1, 0x11, Bytes(8, 1));
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"a frame instead of a header", {0x02, 0x00, 0x01, 0x00, 'h', 'i'}},
        {"HTTP instead of a header", Text("GET / HTTP/1.1\r\n")},
        {"lower-case v1", Text("proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 over 107 bytes without its end", v1TooLong},
        {"v1 ended by LF alone", Text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n")},
        {"v1 unknown protocol", Text("PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 port past 65535", Text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n")},
        {"v1 port not a number", Text("PROXY TCP4 1.2.3.4 5.6.7.8 12a 2\r\n")},
        {"v1 IPv6 address under TCP4", Text("PROXY TCP4 ::1 5.6.7.8 1 2\r\n")},
        {"v1 address not an address", Text("PROXY TCP4 1.2.3.999 5.6.7.8 1 2\r\n")},
        {"v1 double space", Text("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 a seventh field", Text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n")},
        {"v1 five fields", Text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n")},
        {"v1 stray CR", Text("PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n")},
        {"v2 version 1 in the version byte", V2(1, 0x11, Bytes(12, 0), 1)},
        {"v2 command 2", V2(2, 0x11, Bytes(12, 0))},
        {"v2 unknown family", V2(1, 0x41, Bytes(12, 0))},
        {"v2 datagram transport", V2(1, 0x12, Bytes(12, 0))},
        {"v2 length past the limit", v2PastLimit},
        {"v2 IPv4 addresses cut short", v2ShortInet},
        {"v2 IPv6 addresses cut short", V2(1, 0x21, Bytes(20, 0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const k7sys::ProxyHeader h = ReadProxyHeader(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.state, ProxyHeaderState::Malformed);
        EXPECT_STRNE(h.error, "");
    }
}

// An address as the accept gives it; an IPv6 one may carry its link's index ("fe80::1%2").
sockaddr_storage Address(const char* text) {
    // Starts from zeros, so an IPv6 address written without a link has scope 0 and every port is
    // 0.
    sockaddr_storage a{};
    if (std::string(text).find(':') != std::string::npos) {
        a.ss_family = AF_INET6;
        const std::string written(text);
        const size_t scope = written.find('%');
        // inet_pton takes no "%" suffix, so it is cut off first: "fe80::1%2" is parsed as
        // "fe80::1" with scope 2. Without a "%" the position is npos and substr keeps the whole
        // text.
        inet_pton(AF_INET6, written.substr(0, scope).c_str(), &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr);
        if (scope != std::string::npos)
            reinterpret_cast<sockaddr_in6*>(&a)->sin6_scope_id = static_cast<uint32_t>(std::stoul(written.substr(scope + 1)));
    } else {
        a.ss_family = AF_INET;
        inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr);
    }
    return a;
}

TEST(AddressList, NetworksAndAddressesOfBothFamiliesMatchAsWritten) {
    AddressList list;
    ASSERT_TRUE(list.Parse("10.0.0.0/8, 192.0.2.7 2001:db8::/32,::1  172.16.0.0/12"));
    const struct {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"10.255.1.2", true},         {"11.0.0.1", false},       {"192.0.2.7", true},
        {"192.0.2.8", false},         {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
        {"::1", true},                {"::2", false},             {"172.31.255.255", true},
        {"172.32.0.0", false},        {"::ffff:10.1.1.1", true},  {"::ffff:192.0.2.8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.Contains(Address(c.peer)), c.allowed) << c.peer;
}

// An entry written in IPv4-mapped form is the IPv4 address (a dual-stack listener's peers, and an
// IPv4 listener's, match it alike). A link-local entry names its link ("fe80::1%2", or the
// interface's name): the same address on another link is another host; one without its link is
// refused, as it would match on every link.
TEST(AddressList, MappedEntriesAreIpv4AndLinkLocalEntriesKeepTheirLink) {
    AddressList list;
    ASSERT_TRUE(list.Parse("::ffff:10.0.0.1, ::ffff:192.0.2.0/120, fe80::1%2, fe80::9%lo"));
    // The index is looked up because it belongs to the machine running the test; zero would mean
    // that no such interface exists.
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    // Address() reads the part after "%" as a number, so the interface name is replaced by its
    // index. The string must outlive the table, which keeps only its c_str() pointer.
    const std::string onLo = "fe80::9%" + std::to_string(lo);
    const struct {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"10.0.0.1", true},    {"::ffff:10.0.0.1", true},  {"10.0.0.2", false}, {"192.0.2.77", true},
        {"::ffff:192.0.2.77", true}, {"192.0.3.1", false}, {"fe80::1%2", true},  {"fe80::1%3", false},
        {"fe80::1", false},    {onLo.c_str(), true},       {"fe80::9%999", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.Contains(Address(c.peer)), c.allowed) << c.peer;
    std::string named;
    EXPECT_FALSE(list.Parse("fe80::1", &named));
    EXPECT_EQ(named, "fe80::1");
    EXPECT_FALSE(list.Parse("fe80::1%no-such-interface", &named));
}

TEST(AddressList, ABadEntryIsNamedAndLeavesTheListAsItWas) {
    AddressList list;
    ASSERT_TRUE(list.Parse("127.0.0.1"));
    for (const char* bad : {"10.0.0.0/33", "::/129", "example.com", "10.0.0.0/", "10.0.0.0/-1", "1.2.3"}) {
        std::string named;
        EXPECT_FALSE(list.Parse(std::string("192.0.2.1, ") + bad, &named)) << bad;
        // The reported name is the entry alone, without the space that follows the comma.
        EXPECT_EQ(named, bad);
        // A failed Parse changes nothing: the earlier entry still matches, and the good one before
        // the bad is not added.
        EXPECT_TRUE(list.Contains(Address("127.0.0.1")));
        EXPECT_FALSE(list.Contains(Address("192.0.2.1")));
    }
    AddressList empty;
    ASSERT_TRUE(empty.Parse(""));
    EXPECT_TRUE(empty.Empty());
    // A list without entries matches nobody, not everybody.
    EXPECT_FALSE(empty.Contains(Address("127.0.0.1")));
}

}  // namespace
