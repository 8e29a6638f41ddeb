/*
 * Decides from a connection's first bytes whether a PROXY header is there, may still come, or
 * cannot. ReadProxyHeader compares what has arrived with the fixed start of each version and hands
 * over to ReadV1 or ReadV2, which leave through Done or Fail once the answer is known and
 * otherwise return the initial NeedMore state. Nothing is kept between calls, so after NeedMore
 * the caller passes all the bytes again from the first one, with the new ones behind.
 */
#include "sys/net/k7sysProxyHeader.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace k7sys {
namespace {

constexpr char kV1Prefix[] = "PROXY ";
// Leaves out the string's terminating zero, which is not part of the line.
constexpr size_t kV1PrefixLength = sizeof(kV1Prefix) - 1;
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2Fixed = 16;  // signature, version and command, family and transport, length

ProxyHeader Fail(ProxyHeader h, const char* why) {
    h.state = ProxyHeaderState::Malformed;
    h.error = why;
    return h;
}

ProxyHeader Done(ProxyHeader h, size_t length) {
    h.state = ProxyHeaderState::Complete;
    h.length = length;
    return h;
}

bool StartsLike(const uint8_t* data, size_t size, const void* prefix, size_t prefixLength) {
    // Compares only what has arrived, so "PRO" already counts as a possible version 1 start. With
    // size 0 everything would match, which is why ReadProxyHeader returns before calling this.
    return std::memcmp(data, prefix, std::min(size, prefixLength)) == 0;
}

// A port in decimal: 1 to 5 digits, at most 65535.
bool ParsePort(const std::string& text, uint16_t& port) {
    // These checks must come before stoul: it throws on text without digits, accepts signs and
    // leading spaces, and could overflow on a long number.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// address (IPv4 for family AF_INET, IPv6 for AF_INET6) and port into an address of that family.
bool ParseEndpoint(int family, const std::string& address, const std::string& portText, sockaddr_storage& out) {
    uint16_t port = 0;
    if (!ParsePort(portText, port))
        return false;
    std::memset(&out, 0, sizeof(out));
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        // inet_pton returns 1 only for a valid address of the given family, so IPv6 text on a TCP4
        // line is refused.
        return inet_pton(AF_INET, address.c_str(), &a->sin_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    return inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) == 1;
}

// "PROXY TCP4 src dst sport dport\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN...\r\n": single
// spaces, nothing else on the line.
ProxyHeader ReadV1(const uint8_t* data, size_t size) {
    ProxyHeader h;
    h.version = 1;
    // The line feed must lie within the first 107 bytes. Without one, 106 bytes still ask for
    // more, while 107 or more are refused even if a line feed follows later.
    const size_t window = std::min(size, kMaxProxyV1Line);
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(data, '\n', window));
    if (!lf)
        return size >= kMaxProxyV1Line ? Fail(h, "version 1 line longer than 107 bytes") : h;
    const size_t length = static_cast<size_t>(lf - data) + 1;
    if (length < 2 || data[length - 2] != '\r')
        return Fail(h, "version 1 line not ended by CRLF");
    const std::string line(reinterpret_cast<const char*>(data), length - 2);
    // The CR before the line feed was cut off above, so one found here is inside the line.
    if (line.find('\r') != std::string::npos)
        return Fail(h, "stray CR in the version 1 line");
    // Accepted before the split, because whatever follows UNKNOWN is not read and need not form
    // six fields.
    if (line.rfind("PROXY UNKNOWN", 0) == 0)
        return Done(h, length);

    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        size_t space = line.find(' ', at);
        // Two spaces in a row give an empty field, so a doubled space makes seven fields and fails
        // the count below.
        fields.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos)
            break;
        at = space + 1;
    }
    if (fields.size() != 6)
        return Fail(h, "version 1 line without its six fields");
    const int family = fields[1] == "TCP4" ? AF_INET : fields[1] == "TCP6" ? AF_INET6 : 0;
    if (family == 0)
        return Fail(h, "version 1 protocol neither TCP4, TCP6 nor UNKNOWN");
    // The line lists both addresses before both ports, so the source is fields 2 and 4 and the
    // destination fields 3 and 5.
    if (!ParseEndpoint(family, fields[2], fields[4], h.source) || !ParseEndpoint(family, fields[3], fields[5], h.destination))
        return Fail(h, "version 1 address or port malformed");
    h.hasAddresses = true;
    return Done(h, length);
}

// An address of family (AF_INET or AF_INET6) from its raw bytes and a port in network order.
void SetEndpoint(sockaddr_storage& out, int family, const uint8_t* address, const uint8_t* port) {
    std::memset(&out, 0, sizeof(out));
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        // Address and port arrive in network order, the order sockaddr_in keeps them in, so they
        // are copied without htons.
        std::memcpy(&a->sin_addr, address, 4);
        std::memcpy(&a->sin_port, port, 2);
        return;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, address, 16);
    std::memcpy(&a->sin6_port, port, 2);
}

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

ProxyHeader ReadV2(const uint8_t* data, size_t size) {
    ProxyHeader h;
    h.version = 2;
    if (size < kV2Fixed)
        return h;
    const uint8_t version = data[12] >> 4, command = data[12] & 0x0F;
    const uint8_t family = data[13] >> 4, transport = data[13] & 0x0F;
    // The length field counts only what follows the 16 fixed bytes: a value of 12 means a header
    // of 28.
    const size_t length = kV2Fixed + BigEndian16(data + 14);
    if (version != 2)
        return Fail(h, "version 2 signature with another version");
    if (command > 1)
        return Fail(h, "version 2 command neither LOCAL nor PROXY");
    // Judged from the fixed part alone, before waiting for the rest: a length field of 1008 gives
    // 1024 and passes, 1009 is refused at once.
    if (length > kMaxProxyHeader)
        return Fail(h, "version 2 header longer than the limit");
    // Stands before the address-less cases too, since the caller can skip the header only when all
    // of it is there.
    if (size < length)
        return h;
    if (command == 0 || family == 0 || family == 3)  // LOCAL, unspecified, or a UNIX-socket client
        return Done(h, length);
    if (family > 3)
        return Fail(h, "version 2 address family unknown");
    if (transport != 1)
        return Fail(h, "version 2 transport not a stream");
    const uint8_t* body = data + kV2Fixed;
    const int af = family == 1 ? AF_INET : AF_INET6;
    const size_t addressBytes = af == AF_INET ? 4 : 16;
    // Two addresses and two ports need 28 bytes in all for IPv4 and 52 for IPv6. A longer header
    // is fine: the extra bytes are not read but count in length.
    if (length < kV2Fixed + 2 * addressBytes + 4)
        return Fail(h, af == AF_INET ? "version 2 IPv4 addresses cut short" : "version 2 IPv6 addresses cut short");
    // For IPv4 the body holds the source address at 0, the destination at 4, the source port at 8
    // and the destination port at 10.
    SetEndpoint(h.source, af, body, body + 2 * addressBytes);
    SetEndpoint(h.destination, af, body + addressBytes, body + 2 * addressBytes + 2);
    h.hasAddresses = true;
    return Done(h, length);
}

}  // namespace

ProxyHeader ReadProxyHeader(const uint8_t* data, size_t size) {
    if (size == 0)
        return ProxyHeader{};
    // The two starts differ in their first byte, so even a single byte selects one version at
    // most.
    if (StartsLike(data, size, kV2Signature, sizeof(kV2Signature)))
        return ReadV2(data, size);
    if (StartsLike(data, size, kV1Prefix, kV1PrefixLength))
        return ReadV1(data, size);
    return Fail(ProxyHeader{}, "no PROXY header");
}

}  // namespace k7sys
