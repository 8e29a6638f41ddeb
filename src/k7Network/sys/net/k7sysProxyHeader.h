// The PROXY protocol header a TCP load balancer puts before a client's bytes (version 1, a text
// line, and version 2, binary), read from the first bytes of an accepted connection.
//
// ReadProxyHeader looks at the bytes received so far and says whether they hold a whole header
// (its length, and the client's and the balancer's addresses), may still become one (more bytes
// are needed), or cannot (the connection must end: no header, a malformed one, or one longer
// than kMaxProxyHeader). The bytes after the header are the client's own. A LOCAL header (a
// balancer's health check) and an UNKNOWN / unspecified one carry no client address: the
// connection's own addresses stand. Pure functions of the bytes; any thread.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace k7sys {

// Longest header read: a version 1 line is at most 107 bytes; a version 2 header is 16 bytes and
// its addresses plus the balancer's extensions (TLVs), which stay well under 1 KiB in practice.
constexpr size_t kMaxProxyV1Line = 107;
constexpr size_t kMaxProxyHeader = 1024;

enum class ProxyHeaderState {
    NeedMore,   // a prefix of a header that may still be valid
    Complete,   // a whole header of `length` bytes
    Malformed,  // no header, a malformed one, or one too long: end the connection
};

struct ProxyHeader {
    ProxyHeaderState state = ProxyHeaderState::NeedMore;
    size_t length = 0;           // bytes of the header (Complete)
    int version = 0;             // 1 or 2 once known
    bool hasAddresses = false;   // false: LOCAL, UNKNOWN or unspecified: the connection's own stand
    ::sockaddr_storage source{};   // the client, when hasAddresses
    ::sockaddr_storage destination{};  // the address the client connected to, when hasAddresses
    const char* error = "";      // why Malformed, in a few words
};

ProxyHeader ReadProxyHeader(const uint8_t* data, size_t size);

}  // namespace k7sys
