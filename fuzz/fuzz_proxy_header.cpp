// The PROXY header reader over arbitrary first bytes of a connection.
// Properties: a whole header is at most the limit (a version 1 line at most 107 bytes), ends
// within the bytes given, and reads the same from its own bytes alone, while every shorter cut of
// it waits for more; bytes that wait for more are fewer than the limit (nothing is held
// unbounded); a refusal says why and stays a refusal whatever follows; an address given is IPv4
// or IPv6.
#include <sys/socket.h>

#include "k7FuzzSupport.h"
#include "sys/net/k7sysProxyHeader.h"

namespace {

using k7fuzz::Check;
using k7sys::ProxyHeaderState;

void CheckWhole(const uint8_t* data, size_t size, const k7sys::ProxyHeader& h) {
    Check(h.length > 0 && h.length <= size, "a whole header ends within the bytes given");
    Check(h.length <= k7sys::kMaxProxyHeader, "a whole header is within the limit");
    Check(h.version == 2 || h.length <= k7sys::kMaxProxyV1Line, "a version 1 line is at most 107 bytes");
    const k7sys::ProxyHeader alone = k7sys::ReadProxyHeader(data, h.length);
    Check(alone.state == ProxyHeaderState::Complete && alone.length == h.length && alone.hasAddresses == h.hasAddresses,
          "a header reads the same from its own bytes alone");
    for (size_t cut = 0; cut < h.length; ++cut)
        Check(k7sys::ReadProxyHeader(data, cut).state == ProxyHeaderState::NeedMore, "every cut of a header waits for more");
    if (h.hasAddresses) {
        Check(h.source.ss_family == h.destination.ss_family, "both addresses of one family");
        Check(h.source.ss_family == AF_INET || h.source.ss_family == AF_INET6, "an address given is IPv4 or IPv6");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const k7sys::ProxyHeader h = k7sys::ReadProxyHeader(data, size);
    switch (h.state) {
        case ProxyHeaderState::Complete:
            CheckWhole(data, size, h);
            break;
        case ProxyHeaderState::NeedMore:
            Check(size < k7sys::kMaxProxyHeader, "bytes that wait for more are fewer than the limit");
            break;
        case ProxyHeaderState::Malformed:
            Check(h.error && *h.error, "a refusal says why");
            break;
    }
    // A refusal of a prefix stays a refusal: no later byte turns a malformed start into a header.
    for (size_t cut = 1; cut < size; ++cut) {
        if (k7sys::ReadProxyHeader(data, cut).state == ProxyHeaderState::Malformed) {
            Check(h.state == ProxyHeaderState::Malformed, "a refused start stays refused");
            break;
        }
    }
    return 0;
}
