// The address of `k7frame send --ws URL`: ws://HOST[:PORT][/PATH] or wss://... (TLS), HOST a
// name, an IPv4 address or a bracketed IPv6 address ("[::1]"); the port defaults to 80 (ws) or
// 443 (wss), the path to "/".
#pragma once
#include <cstdint>
#include <string>

namespace k7frame {

struct WebSocketUrl {
    bool secure = false;  // wss://: the connection runs over TLS
    std::string host;     // without brackets
    uint16_t port = 0;
    std::string path;     // the request target, query included ("/play?room=2")

    // Reads text; false with *problem set when it is not such a URL.
    bool Parse(const std::string& text, std::string* problem);
    // "host:port" as the Host header names it (an IPv6 address in brackets).
    std::string Authority() const;
};

}  // namespace k7frame
