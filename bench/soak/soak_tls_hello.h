// The bytes of a real TLS ClientHello, as OpenSSL's client sends it first, for the clients that
// cut it short. Made once per process; any thread may call it.
#pragma once
#include <string>

namespace soak {

const std::string& TlsClientHello();

}  // namespace soak
