// TLS for the client sockets (k7NetworkClientSocket, k7NetworkClientSocket2, k7NetworkTCPSocket).
//
// A host turns TLS on for one client object with its EnableTls member before OnCreate (or
// SetSocket); the object then connects as before and finishes the TLS handshake within the
// same connect time-out, verifying the server's certificate against the system's CA store or a
// given CA file and its name against the server name given. Frames, polls and sends are then
// the same as without TLS: the host sees only plain frames. A certificate that fails the check,
// or a handshake that does not finish in time, fails OnCreate (0, with a log line that says why).
// A peer that ends the connection without TLS's close_notify is reported as a reset after the
// whole frames that arrived before it, never as an orderly close.
//
// When the environment variable SSLKEYLOGFILE names a file as EnableTls is called, the session
// keys of that object's connections are appended there in the NSS key-log format, so that a
// packet capture can be decrypted (Wireshark); it is off when the variable is not set.
#pragma once
#include "k7NetworkExport.h"

// How a client object speaks TLS; the texts are copied by EnableTls.
struct k7NetworkTlsClientOptions {
    // The name the server's certificate must carry: a host name, or an IP address in text form
    // (matched against the certificate's IP address entries). Null: the dotted address OnCreate
    // connects to. A host name is also sent as the server name indication.
    const char* serverName;
    // A PEM file of the certificate authorities to trust. Null: the system's CA store.
    const char* caFile;
};

// Turns off the verification of server certificates and names for every client object that
// calls EnableTls after this call, until it is called again with false. For tests against a
// server with a throw-away certificate only: a client that does not verify can be read and
// fooled by anyone on the path. Each EnableTls made under it logs a warning.
K7NET_API void k7NetworkTlsSkipVerificationForTestsOnly(bool skip);
