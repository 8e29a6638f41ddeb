#include "soak_tls_hello.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace soak {
namespace {

// Starts a client handshake into a memory buffer and takes what it wrote before its first wait.
std::string MakeClientHello() {
    std::string hello;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = context ? SSL_new(context) : nullptr;
    if (ssl) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);  // the SSL owns both now
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_connect(ssl);           // wants the server's answer: returns at once
        char* bytes = nullptr;
        long length = BIO_get_mem_data(out, &bytes);
        if (length > 0)
            hello.assign(bytes, static_cast<size_t>(length));
        SSL_free(ssl);
    }
    SSL_CTX_free(context);
    return hello;
}

}  // namespace

const std::string& TlsClientHello() {
    static const std::string hello = MakeClientHello();
    return hello;
}

}  // namespace soak
