// TlsClient: the load generator's TLS (--tls): one client context that verifies the server
// against a given CA file and the address it was given, and per connection a handshake made
// while the socket still blocks, then non-blocking reads and writes in the shape of recv and send.
// The context is made once before the load threads start; each SSL belongs to one load thread.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <sys/types.h>

class TlsClient {
public:
    // Null with the reason when the CA file cannot be read.
    static std::unique_ptr<TlsClient> Make(const std::string& caFile, std::string& error);
    ~TlsClient();

    // The TLS session of a connected, still blocking socket to host (an address, checked against
    // the certificate), or null with the reason.
    SSL* Handshake(int fd, const std::string& host, std::string& error) const;

    // As recv/send on a non-blocking socket: bytes moved, 0 at the server's close_notify, or -1
    // with errno EAGAIN (try again when the socket is ready) or EIO (the session failed).
    static ssize_t Receive(SSL* ssl, char* data, size_t size);
    static ssize_t Send(SSL* ssl, const char* data, size_t size);

private:
    explicit TlsClient(SSL_CTX* context) : m_pContext(context) {}
    SSL_CTX* m_pContext;
};
