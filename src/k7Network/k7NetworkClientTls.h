// The TLS settings of the client objects (k7NetworkTls.h): which objects connect over TLS, with
// which context and server name. The settings are kept beside the objects, keyed by their
// address, so the exported classes keep their layout; an object's destructor forgets its own.
//
// Ownership and threads: the table owns the settings, which share their TLS context with the
// connections made from it. Any thread may call (one lock); each object is used by one thread.
// Private to the library: not installed, not exported.
#pragma once
#include <memory>
#include <string>

#include "k7Network/k7NetworkTls.h"

namespace k7sys {
class TlsContext;
}

namespace k7ClientTls {

struct Settings {
    std::shared_ptr<k7sys::TlsContext> context;  // null: the last EnableTls was refused
    std::string serverName;  // empty: the address connected to
    std::string refusal;     // why the last EnableTls was refused
};

// Makes owner's settings from options, replacing any it had. False, logged under tag, when the
// CA file cannot be read or the server name is longer than a host name can be: owner then keeps
// the refusal, and connects no more (MayConnect) until an EnableTls succeeds.
bool Enable(const void* owner, const k7NetworkTlsClientOptions& options, const char* tag,
            const char* file = __builtin_FILE(), int line = __builtin_LINE(),
            const char* function = __builtin_FUNCTION());

// owner's settings into *settings; false when owner does not use TLS.
bool Find(const void* owner, Settings* settings);

// False, logged under tag with the reason and the last error WSAEINVAL, when owner's TLS
// settings were refused: an object that asked for TLS never connects in clear.
bool MayConnect(const void* owner, const char* tag, const char* file, int line, const char* function);

// Gives to the settings of from (or none).
void Copy(const void* from, const void* to);

// Drops owner's settings (its destructor).
void Forget(const void* owner);

}  // namespace k7ClientTls
