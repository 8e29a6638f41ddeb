// What the fuzz programs over live listeners of the library's server share: a self-signed
// certificate for the server's TLS, a loopback connection with time limits on its blocking calls,
// a wait for the server's count of sessions in use, and the session that records what its
// connection received. Header only.
#pragma once
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "k7FuzzSupport.h"
#include "k7Network/k7Network.h"

namespace k7fuzz {

// What the session of the input's connection received, whole (its parser takes every byte), and
// the peer it was created for.
class RecordingSession : public k7NetworkSession {
public:
    int OnCreate(k7SocketHandle socket, k7SockAddrIn* peer) override {
        const int created = k7NetworkSession::OnCreate(socket, peer);
        char text[64] = "";
        GetPeerText(text, sizeof(text));
        std::lock_guard<std::mutex> guard(s_Mutex);
        s_pCurrent = this;
        s_PeerText = text;
        return created;
    }
    static std::string PeerText() {
        std::lock_guard<std::mutex> guard(s_Mutex);
        return s_PeerText;
    }
    int PacketParsing(char* data, int count) override {
        std::lock_guard<std::mutex> guard(s_Mutex);
        s_Received.append(data, static_cast<size_t>(count));
        return count;
    }
    // Bytes the session's buffer still holds (fewer than a header) belong to the stream too.
    static std::string Take() {
        std::lock_guard<std::mutex> guard(s_Mutex);
        std::string all = s_Received;
        if (s_pCurrent)
            all.append(s_pCurrent->m_RecvBuf, static_cast<size_t>(s_pCurrent->m_nRecvSize));
        s_Received.clear();
        s_pCurrent = nullptr;
        s_PeerText.clear();
        return all;
    }
    static inline std::mutex s_Mutex;
    static inline std::string s_Received;
    static inline RecordingSession* s_pCurrent = nullptr;
    static inline std::string s_PeerText;
};

// A self-signed certificate for localhost, written where the server reads it.
inline void WriteCertificate(const std::string& certFile, const std::string& keyFile) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    Check(X509_sign(cert, key, EVP_sha256()) > 0, "certificate signed");
    FILE* out = std::fopen(certFile.c_str(), "w");
    Check(out && PEM_write_X509(out, cert) == 1, "certificate written");
    std::fclose(out);
    out = std::fopen(keyFile.c_str(), "w");
    Check(out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key written");
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// A connection to 127.0.0.1:port without Nagle's delay, its blocking calls limited to 10 s.
inline int ConnectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return fd;
}

// Waits up to 10 s until count sessions of manager are in use; whether they are.
inline bool WaitSessionCount(k7NetworkSessionManager* manager, int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (manager->GetSessionCount() != count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return manager->GetSessionCount() == count;
}

}  // namespace k7fuzz
