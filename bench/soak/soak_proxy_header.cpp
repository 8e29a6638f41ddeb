/*
 * Derives a made-up player from a connection id and writes the PROXY header announcing it. The
 * address family, address and port depend on the id alone, so whoever knows the id can work out
 * what the session should see. Both header versions take them from the same two functions.
 */
#include "soak_proxy_header.h"

#include <arpa/inet.h>

#include <cstdio>

namespace soak {
namespace {

bool IsIpv6Player(uint32_t id) { return id % 2 == 1; }

void PutBigEndian16(std::string& out, uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

// Version 2: the signature, PROXY command, TCP over the player's family, the addresses and ports.
std::string Version2(uint32_t id, uint16_t serverPort) {
    static const char kSignature[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
    const bool six = IsIpv6Player(id);
    // The length is given because the signature contains a zero byte, at which a plain C string
    // would end.
    std::string header(kSignature, sizeof(kSignature));
    header += '\x21';                   // version 2, PROXY
    header += six ? '\x21' : '\x11';    // TCP over IPv6 / IPv4
    // Counts what follows this field: two addresses and two 2-byte ports, so 16 + 16 + 4 = 36 or 4
    // + 4 + 4 = 12.
    PutBigEndian16(header, six ? 36 : 12);
    unsigned char source[16], destination[16];
    ::inet_pton(six ? AF_INET6 : AF_INET, PlayerTextOf(id).c_str(), source);
    ::inet_pton(six ? AF_INET6 : AF_INET, six ? "::1" : "127.0.0.1", destination);
    const size_t length = six ? 16 : 4;
    header.append(reinterpret_cast<const char*>(source), length);
    header.append(reinterpret_cast<const char*>(destination), length);
    PutBigEndian16(header, PlayerPortOf(id));
    PutBigEndian16(header, serverPort);
    return header;
}

}  // namespace

// In the form inet_ntop gives (zeros compressed), as the session's text is.
std::string PlayerTextOf(uint32_t id) {
    char text[INET6_ADDRSTRLEN];
    if (IsIpv6Player(id))
        std::snprintf(text, sizeof(text), "2001:db8::1:%x:%x", id >> 16, id & 0xFFFF);
    else
        std::snprintf(text, sizeof(text), "198.18.%u.%u", (id >> 8) & 0xFF, id & 0xFF);
    // IPv4 uses the low 16 bits of the id: ids 2 and 65538 share an address but get ports 1026 and
    // 2562.
    const int family = IsIpv6Player(id) ? AF_INET6 : AF_INET;
    unsigned char bytes[16];
    ::inet_pton(family, text, bytes);
    ::inet_ntop(family, bytes, text, sizeof(text));
    return text;
}

// Stays within 1024 to 65023, so the cast loses nothing.
uint16_t PlayerPortOf(uint32_t id) { return static_cast<uint16_t>(1024 + id % 64000); }

std::string ProxyHeaderFor(uint32_t id, bool version2, uint16_t serverPort) {
    if (version2)
        return Version2(id, serverPort);
    const bool six = IsIpv6Player(id);
    return std::string("PROXY ") + (six ? "TCP6 " : "TCP4 ") + PlayerTextOf(id) + (six ? " ::1 " : " 127.0.0.1 ") +
           std::to_string(PlayerPortOf(id)) + " " + std::to_string(serverPort) + "\r\n";
}

}  // namespace soak
