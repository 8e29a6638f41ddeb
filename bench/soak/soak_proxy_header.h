// The proxied soak clients: the made-up player each one claims to be (an address from the
// documentation and benchmarking ranges and a port, derived from the connection's id) and the
// PROXY protocol header, version 1 or 2, that claims it before the first frame.
#pragma once
#include <cstdint>
#include <string>

namespace soak {

// "198.18.x.y" for even ids, "2001:db8::..." for odd ones: the address text the session must see.
std::string PlayerTextOf(uint32_t id);
uint16_t PlayerPortOf(uint32_t id);
// The header a balancer would send for that player connecting to serverPort on 127.0.0.1 (::1 as
// the destination of an IPv6 player).
std::string ProxyHeaderFor(uint32_t id, bool version2, uint16_t serverPort);

}  // namespace soak
