// What the TLS server tests share: certificates made for the run (a server CA and a client CA,
// leaf certificates signed by them, expired and foreign ones), written as PEM files into a
// temporary directory, and a TLS client written directly on OpenSSL over a blocking socket.
// Header-only; a failing OpenSSL call fails the running test.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "k7ServerKit.h"
#include "k7TestSupport.h"

namespace k7tlstest {

// One key and its certificate, kept in memory and as PEM files.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string certFile;
    std::string keyFile;

    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

inline void WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(write(file), 1) << path;
    std::fclose(file);
}

// A certificate for name, valid from notBeforeDays to notAfterDays around now, signed by issuer
// (itself when null: a root CA). A CA when ca; a leaf names name and 127.0.0.1 as its subject
// alternative names.
inline void MakeIdentity(Identity& out, const std::string& dir, const std::string& file, const std::string& name,
                         Identity* issuer, bool ca, long notBeforeDays = -1, long notAfterDays = 30) {
    static long serial = 1;
    out.key = EVP_EC_gen("P-256");
    ASSERT_NE(out.key, nullptr);
    out.cert = X509_new();
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), notAfterDays * 86400);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* subject = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(signer));
    if (ca) {
        AddExtension(out.cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(out.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(out.cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(out.cert, signer, NID_subject_alt_name, ("DNS:" + name + ",IP:127.0.0.1").c_str());
    }
    ASSERT_GT(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()), 0);
    out.certFile = dir + "/" + file + ".crt";
    out.keyFile = dir + "/" + file + ".key";
    WritePem(out.certFile, [&](FILE* f) { return PEM_write_X509(f, out.cert); });
    WritePem(out.keyFile, [&](FILE* f) { return PEM_write_PrivateKey(f, out.key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// Every certificate the tests use, made once per test program.
class Pki {
public:
    Pki() {
        MakeIdentity(serverCa, m_Dir.Path(), "server-ca", "k7 test server CA", nullptr, true);
        MakeIdentity(server, m_Dir.Path(), "server", "localhost", &serverCa, false);
        MakeIdentity(clientCa, m_Dir.Path(), "client-ca", "k7 test client CA", nullptr, true);
        MakeIdentity(client, m_Dir.Path(), "client", "client.test", &clientCa, false);
        MakeIdentity(expiredClient, m_Dir.Path(), "client-expired", "client.test", &clientCa, false, -30, -1);
        MakeIdentity(otherCa, m_Dir.Path(), "other-ca", "k7 test other CA", nullptr, true);
        MakeIdentity(foreignClient, m_Dir.Path(), "client-foreign", "client.test", &otherCa, false);
    }
    static Pki& Get() {
        static Pki* pki = new Pki;  // kept for the program's life: its files outlive every server
        return *pki;
    }
    std::string File(const std::string& name) const { return m_Dir.File(name); }

    Identity serverCa, server, clientCa, client, expiredClient, otherCa, foreignClient;

private:
    k7test::TempDir m_Dir;
};

// The server kit's plain connection (from source, another loopback address, when given), with
// time limits on its blocking reads and writes.
inline int ConnectLoopback(uint16_t port, const char* source = nullptr) {
    const int fd = k7servertest::Client::Connect(port, source);
    timeval limit{10, 0};  // a stuck test fails instead of hanging
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return fd;
}

// A TLS client on a blocking socket, verifying the server against the server CA and the name
// "localhost"; with an identity, it offers that client certificate. source: the loopback address
// it connects from (null: the system's choice).
class TlsClient {
public:
    explicit TlsClient(uint16_t port, const Identity* identity = nullptr, const char* source = nullptr)
        : m_Fd(ConnectLoopback(port, source)) {
        ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(): a server's close must fail it, not end the test
        Pki& pki = Pki::Get();
        m_pContext = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_pContext, TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_load_verify_locations(m_pContext, pki.serverCa.certFile.c_str(), nullptr), 1);
        SSL_CTX_set_verify(m_pContext, SSL_VERIFY_PEER, nullptr);
        if (identity) {
            EXPECT_EQ(SSL_CTX_use_certificate(m_pContext, identity->cert), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey(m_pContext, identity->key), 1);
        }
        m_pSsl = SSL_new(m_pContext);
        SSL_set_fd(m_pSsl, m_Fd);
        SSL_set_tlsext_host_name(m_pSsl, "localhost");
        SSL_set1_host(m_pSsl, "localhost");
    }
    ~TlsClient() {
        SSL_free(m_pSsl);
        SSL_CTX_free(m_pContext);
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    int Fd() const { return m_Fd; }
    SSL* Ssl() const { return m_pSsl; }
    // Before Handshake: the newest protocol offered (TLS1_2_VERSION...), a session to resume.
    void LimitTo(int version) { SSL_set_max_proto_version(m_pSsl, version); }
    void Offer(SSL_SESSION* session) { EXPECT_EQ(SSL_set_session(m_pSsl, session), 1); }

    bool Handshake() {
        ERR_clear_error();
        return SSL_connect(m_pSsl) == 1;
    }
    bool Write(const std::string& bytes) {
        size_t written = 0;
        return bytes.empty() || (SSL_write_ex(m_pSsl, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size());
    }
    // Exactly n plain bytes, or what came before the connection ended or 10 s passed.
    std::string Read(size_t n) {
        std::string bytes(n, '\0');
        size_t have = 0;
        while (have < n) {
            size_t got = 0;
            if (SSL_read_ex(m_pSsl, bytes.data() + have, n - have, &got) != 1)
                break;
            have += got;
        }
        bytes.resize(have);
        return bytes;
    }
    // True when the server ended the connection (close_notify, FIN, reset or an alert) before
    // any further plain byte came.
    bool ReadsEnd() {
        char byte;
        size_t got = 0;
        const int result = SSL_read_ex(m_pSsl, &byte, 1, &got);
        return result != 1 && SSL_get_error(m_pSsl, result) != SSL_ERROR_WANT_READ;  // not the receive time-out
    }
    // The server's close_notify came: the last read saw an orderly TLS end.
    bool GotCloseNotify() const { return (SSL_get_shutdown(m_pSsl) & SSL_RECEIVED_SHUTDOWN) != 0; }

private:
    int m_Fd;
    SSL_CTX* m_pContext = nullptr;
    SSL* m_pSsl = nullptr;
};

// A TLS client over memory buffers on a raw connection, so that the test decides when each of
// its flights leaves.
class SteppedTlsClient {
public:
    explicit SteppedTlsClient(uint16_t port) : m_Peer(port) {
        m_pContext = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(SSL_CTX_load_verify_locations(m_pContext, Pki::Get().serverCa.certFile.c_str(), nullptr), 1);
        SSL_CTX_set_verify(m_pContext, SSL_VERIFY_PEER, nullptr);
        m_pSsl = SSL_new(m_pContext);
        SSL_set_bio(m_pSsl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_tlsext_host_name(m_pSsl, "localhost");
        SSL_set_connect_state(m_pSsl);
    }
    ~SteppedTlsClient() {
        SSL_free(m_pSsl);
        SSL_CTX_free(m_pContext);
    }
    SteppedTlsClient(const SteppedTlsClient&) = delete;
    SteppedTlsClient& operator=(const SteppedTlsClient&) = delete;

    // Runs the handshake up to its end on this side, sending every flight but the last (the
    // client's Finished, which is held until SendHeld); before, when given, goes out in the same
    // write as the ClientHello. False when it fails or stalls.
    bool HandshakeHoldingTheLast(const std::string& before = "") {
        SSL_do_handshake(m_pSsl);
        Send(before + Outgoing());  // the ClientHello
        return k7test::WaitUntil([&] {
            Feed(m_Peer.ReadAvailable());
            return SSL_do_handshake(m_pSsl) == 1;
        });
    }
    void SendHeld() { Send(Outgoing()); }
    bool Write(const std::string& plain) {
        size_t written = 0;
        if (SSL_write_ex(m_pSsl, plain.data(), plain.size(), &written) != 1 || written != plain.size())
            return false;
        Send(Outgoing());
        return true;
    }
    // Exactly n plain bytes, or fewer when they do not come within the deadline.
    std::string Read(size_t n) {
        std::string plain;
        k7test::WaitUntil([&] {
            Feed(m_Peer.ReadAvailable());
            char buffer[4096];
            size_t got = 0;
            while (plain.size() < n && SSL_read_ex(m_pSsl, buffer, std::min(sizeof(buffer), n - plain.size()), &got) == 1)
                plain.append(buffer, got);
            return plain.size() == n;
        });
        return plain;
    }

private:
    std::string Outgoing() {
        std::string bytes(static_cast<size_t>(BIO_ctrl_pending(SSL_get_wbio(m_pSsl))), '\0');
        if (!bytes.empty())
            BIO_read(SSL_get_wbio(m_pSsl), bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    void Feed(const std::string& bytes) {
        if (!bytes.empty())
            BIO_write(SSL_get_rbio(m_pSsl), bytes.data(), static_cast<int>(bytes.size()));
    }
    void Send(const std::string& bytes) { m_Peer.Write(bytes); }

    k7servertest::RawPeer m_Peer;
    SSL_CTX* m_pContext = nullptr;
    SSL* m_pSsl = nullptr;
};

// The first flight of a TLS client (its ClientHello records), as it would go on the wire.
inline std::string ClientHelloBytes() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_connect(ssl);  // wants the server's answer; the hello is written by then
    std::string hello(static_cast<size_t>(BIO_pending(out)), '\0');
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

}  // namespace k7tlstest
