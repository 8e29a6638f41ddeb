/*
 * Wraps OpenSSL so that the raw driver can treat a TLS session like a plain socket. Make builds
 * one verifying context, Handshake derives a session from it for each connection, and Receive and
 * Send pass results of zero or less to Failed, which turns them into recv-style returns and errno.
 */
#include "tls_client.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>

namespace {

// Reports the earliest queued error and empties the rest, so that a later failure is not blamed on
// this one.
std::string LastTlsError() {
    char text[256] = "unknown TLS error";
    if (unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    return text;
}

// errno for an SSL_read/SSL_write that returned result <= 0.
ssize_t Failed(SSL* ssl, int result) {
    // Either direction becomes EAGAIN, because a TLS read may need to write and the reverse; the
    // driver's epoll set watches both.
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            // SSL_get_error also looks at this thread's error queue, so leftovers would distort
            // the next call's result, even on another session.
            ERR_clear_error();
            errno = EIO;
            return -1;
    }
}

}  // namespace

std::unique_ptr<TlsClient> TlsClient::Make(const std::string& caFile, std::string& error) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        error = LastTlsError();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Flush retries from a vector that may have grown and moved since the last attempt, and it
    // advances by whatever was written.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) {
        error = "CA file " + caFile + ": " + LastTlsError();
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::unique_ptr<TlsClient>(new TlsClient(context));
}

TlsClient::~TlsClient() { SSL_CTX_free(m_pContext); }

SSL* TlsClient::Handshake(int fd, const std::string& host, std::string& error) const {
    SSL* ssl = SSL_new(m_pContext);
    // The expected address is set before SSL_connect because the certificate is checked during the
    // handshake. On failure the descriptor stays open for the caller to close.
    if (ssl && SSL_set_fd(ssl, fd) == 1 && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1 &&
        SSL_connect(ssl) == 1)
        return ssl;
    error = "TLS handshake with " + host + ": " + LastTlsError();
    SSL_free(ssl);
    return nullptr;
}

ssize_t TlsClient::Receive(SSL* ssl, char* data, size_t size) {
    int n = SSL_read(ssl, data, static_cast<int>(size));
    return n > 0 ? n : Failed(ssl, n);
}

ssize_t TlsClient::Send(SSL* ssl, const char* data, size_t size) {
    int n = SSL_write(ssl, data, static_cast<int>(size));
    return n > 0 ? n : Failed(ssl, n);
}
