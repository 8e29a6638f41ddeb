// TlsContext: the settings every TLS connection of one role shares (one OpenSSL SSL_CTX).
//
// A server context holds the certificate chain and key it presents and, when given a CA file,
// asks every client for a certificate and refuses one that file does not vouch for. A client
// context verifies the server's certificate against a CA file or the system's store (the name is
// checked per connection, TlsStream). Both: TLS 1.2 at least (1.3 is chosen when the peer has
// it), OpenSSL's default ciphers, no renegotiation, no compression. When the environment
// variable SSLKEYLOGFILE names a file as a context is made, the keys of every session made from
// it are appended there in the NSS key-log format (for decrypting a capture; off otherwise); a
// file that others could read, a symbolic link or anything but the user's regular file is
// refused with a logged line.
//
// Ownership and threads: made once, then immutable and shared (std::shared_ptr) by any number
// of connections on any threads; the SSL_CTX lives as long as the last holder.
#pragma once
#include <memory>
#include <string>

struct ssl_ctx_st;

namespace k7sys {

// The reasons OpenSSL queued on this thread, oldest first, joined by "; ", then cleared; "" when
// none was queued.
std::string TakeTlsErrors();

class TlsContext {
public:
    // A server context from PEM files: certChainPem (the server's certificate first, then the
    // intermediates) and keyPem (its private key). clientCaFile empty: no client certificate is
    // asked for; else one is required and verified against that PEM file. Null, with the reason
    // in *error (when error is given), when a file cannot be read or the key does not match.
    static std::shared_ptr<TlsContext> ForServer(const std::string& certChainPem, const std::string& keyPem,
                                                 const std::string& clientCaFile, std::string* error);
    // A client context. caFile empty: the system's CA store. verifyPeer false accepts any server
    // certificate and name; it is reachable from the public API only through a switch meant for
    // tests. Null, with the reason in *error, when the CA file cannot be read.
    static std::shared_ptr<TlsContext> ForClient(const std::string& caFile, bool verifyPeer, std::string* error);

    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* Native() const { return m_pContext; }
    bool IsServer() const { return m_bServer; }
    bool VerifiesPeer() const { return m_bVerifyPeer; }

private:
    TlsContext(ssl_ctx_st* context, bool server, bool verifyPeer);

    ssl_ctx_st* m_pContext;
    bool m_bServer;
    bool m_bVerifyPeer;
};

}  // namespace k7sys
