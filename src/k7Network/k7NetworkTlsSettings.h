// The TLS a host asks of a server context, kept beside the context (whose layout is fixed) until
// the server starts, then handed to its listening sockets.
//
// A host sets a certificate (chain, key, optional client CA) for every listening address or for
// one of them, and the handshake limits, before the context's OnCreate. The certificate files are
// read when they are set, so a bad file is refused there and then. OnCreate binds the context's
// settings to its completion handler; the acceptor, which knows only the handler, makes each
// listening socket a TLS listener before its thread accepts the first connection.
//
// Ownership and threads: one process-wide table under a mutex; any thread. A context's entry
// goes with the context (Forget), a handler's with the server's stop (Unbind).
#pragma once
#include <cstdint>

#include "k7Network/k7NetworkExport.h"

class k7NetworkTlsSettings {
public:
    // listener -1: every listening address. cert and key null: no TLS (there, or anywhere for -1).
    // 1, or 0 when the files cannot be read or do not belong together (one line is logged).
    static int SetCertificate(const void* context, int listener, const char* certChainPemFile, const char* keyPemFile,
                              const char* clientCaFile);
    static void SetHandshakeLimits(const void* context, uint32_t timeoutMs, uint32_t maxInProgress);
    static void Forget(const void* context);

    static void Bind(const void* context, const void* handler);
    static void Unbind(const void* handler);
    // Makes listening socket index of the server of handler a TLS listener, when its context asked.
    static void ApplyToListener(const void* handler, int index, k7SocketHandle listening);
};
