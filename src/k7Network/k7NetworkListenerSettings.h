// What a host asks of a server context's listening sockets before their connections reach a
// session (TLS, the PROXY header of a load balancer, WebSocket), kept beside the context (whose layout is
// fixed) until the server starts, then handed to its listening sockets.
//
// A host sets a certificate (chain, key, optional client CA) and the PROXY protocol (the
// balancers a header is taken from) for every listening address or for one of them, and the
// handshake limits and the header time-out, before the context's OnCreate. The certificate files
// and the address lists are read when they are set, so a bad one is refused there and then.
// OnCreate binds the context's settings to its completion handler; the acceptor, which knows only
// the handler, gives each listening socket its stage (k7sysListenerStage.h) before its thread
// accepts the first connection.
//
// Ownership and threads: one process-wide table under a mutex; any thread. A context's entry
// goes with the context (Forget), a handler's with the server's stop (Unbind).
#pragma once
#include <cstdint>

#include "k7Network/k7NetworkExport.h"

class k7NetworkListenerSettings {
public:
    // listener -1: every listening address. cert and key null: no TLS (there, or anywhere for -1).
    // 1, or 0 when the files cannot be read or do not belong together (one line is logged).
    static int SetCertificate(const void* context, int listener, const char* certChainPemFile, const char* keyPemFile,
                              const char* clientCaFile);
    static void SetHandshakeLimits(const void* context, uint32_t timeoutMs, uint32_t maxInProgress);
    // 0: the default share (k7sysTlsListener.h).
    static void SetHandshakesPerAddress(const void* context, uint32_t maxPerAddress);
    // listener -1: every listening address. trustedFrom null or empty: no PROXY header (there, or
    // anywhere for -1). 1, or 0 when the list is not one of addresses and networks (one line is
    // logged; the setting stays as it was).
    static int SetProxyProtocol(const void* context, int listener, const char* trustedFrom);
    static void SetProxyHeaderTimeout(const void* context, uint32_t timeoutMs);
    // 0: no idle time-out. Applied to the server's port with its first listening socket.
    static void SetIdleTimeout(const void* context, uint32_t timeoutMs);
    // listener -1: every listening address. path null: no WebSocket (there, or anywhere for -1).
    // 1, or 0 when path or an origin is not one (one line is logged; the setting stays as it was).
    static int SetWebSocket(const void* context, int listener, const char* path, const char* origins, const char* subprotocol);
    static void SetWebSocketLimits(const void* context, uint32_t upgradeTimeoutMs, uint32_t maxUpgrades,
                                   uint32_t maxMessageBytes);
    static void Forget(const void* context);

    static void Bind(const void* context, const void* handler);
    static void Unbind(const void* handler);
    // Gives listening socket index of the server of handler the stage its context asked for (none
    // when it asked for nothing there), driven by the threads of port.
    static void ApplyToListener(const void* handler, int index, k7SocketHandle listening, void* port);
};
