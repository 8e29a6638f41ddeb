#include "PeerStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace k7frame {

namespace {

int MillisecondsLeft(PeerStream::Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

bool IsAddress(const std::string& name) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

PeerStream::~PeerStream() {
    if (m_pTls != nullptr)
        SSL_free(m_pTls);
    if (m_pContext != nullptr)
        SSL_CTX_free(m_pContext);
    if (m_nFd >= 0)
        close(m_nFd);
}

bool PeerStream::WaitFor(short events, Deadline deadline) const {
    pollfd entry{m_nFd, events, 0};
    for (;;) {
        int ready = poll(&entry, 1, MillisecondsLeft(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool PeerStream::Connect(const std::string& host, uint16_t port, Deadline deadline, std::string* problem) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        *problem = gai_strerror(status);
        return false;
    }
    *problem = "no address";
    for (addrinfo* address = found; address != nullptr && m_nFd < 0; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        m_nFd = fd;
        int error = connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            socklen_t length = sizeof(error);
            error = WaitFor(POLLOUT, deadline) ? 0 : ETIMEDOUT;
            if (error == 0)
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        if (error != 0) {
            *problem = std::strerror(error);
            close(fd);
            m_nFd = -1;
        }
    }
    freeaddrinfo(found);
    return m_nFd >= 0;
}

bool PeerStream::StartTls(const TlsSettings& settings, Deadline deadline, std::string* problem) {
    const std::string prefix = "TLS handshake with " + settings.serverName + " failed: ";
    m_pContext = SSL_CTX_new(TLS_client_method());
    if (m_pContext == nullptr) {
        *problem = prefix + "no TLS context";
        return false;
    }
    SSL_CTX_set_min_proto_version(m_pContext, TLS1_2_VERSION);
    SSL_CTX_set_verify(m_pContext, SSL_VERIFY_PEER, nullptr);
    const bool trusted = settings.caFile.empty() ? SSL_CTX_set_default_verify_paths(m_pContext) == 1
                                                 : SSL_CTX_load_verify_locations(m_pContext, settings.caFile.c_str(),
                                                                                 nullptr) == 1;
    if (!trusted) {
        *problem = "cannot read the CA certificates " + settings.caFile;
        return false;
    }
    m_pTls = SSL_new(m_pContext);
    SSL_set_fd(m_pTls, m_nFd);
    if (IsAddress(settings.serverName)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pTls), settings.serverName.c_str());
    } else {
        SSL_set_tlsext_host_name(m_pTls, settings.serverName.c_str());
        SSL_set1_host(m_pTls, settings.serverName.c_str());
    }
    for (;;) {
        ERR_clear_error();
        int done = SSL_connect(m_pTls);
        if (done == 1)
            return true;
        int error = SSL_get_error(m_pTls, done);
        short wants = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (wants == 0) {
            *problem = prefix + HandshakeFailure();
            return false;
        }
        if (!WaitFor(wants, deadline)) {
            *problem = prefix + "timed out";
            return false;
        }
    }
}

std::string PeerStream::HandshakeFailure() const {
    long verify = SSL_get_verify_result(m_pTls);
    if (verify != X509_V_OK)
        return std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    return reason != nullptr ? reason : "the connection ended";
}

long PeerStream::TryRead(char* data, size_t count, short* wants) {
    *wants = POLLIN;
    if (m_pTls == nullptr) {
        ssize_t got = recv(m_nFd, data, count, 0);
        if (got > 0)
            return got;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    }
    ERR_clear_error();
    int got = SSL_read(m_pTls, data, static_cast<int>(std::min<size_t>(count, 1 << 30)));
    if (got > 0)
        return got;
    int error = SSL_get_error(m_pTls, got);
    if (error == SSL_ERROR_WANT_WRITE)
        *wants = POLLOUT;
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

long PeerStream::TryWrite(const char* data, size_t count, short* wants) {
    *wants = POLLOUT;
    if (m_pTls == nullptr) {
        ssize_t sent = send(m_nFd, data, count, MSG_NOSIGNAL);
        if (sent > 0)
            return sent;
        return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    }
    ERR_clear_error();
    int sent = SSL_write(m_pTls, data, static_cast<int>(std::min<size_t>(count, 1 << 30)));
    if (sent > 0)
        return sent;
    int error = SSL_get_error(m_pTls, sent);
    if (error == SSL_ERROR_WANT_READ)
        *wants = POLLIN;
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

bool PeerStream::WriteAll(const char* data, size_t count, Deadline deadline) {
    while (count > 0) {
        short wants = 0;
        long sent = TryWrite(data, count, &wants);
        if (sent < 0 || (sent == 0 && !WaitFor(wants, deadline)))
            return false;
        data += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

long PeerStream::ReadSome(char* data, size_t count, Deadline deadline) {
    for (;;) {
        short wants = 0;
        long got = TryRead(data, count, &wants);
        if (got != 0)
            return got;
        if (!WaitFor(wants, deadline))
            return 0;
    }
}

long PeerStream::ReadReady(char* data, size_t count) {
    short wants = 0;
    return TryRead(data, count, &wants);
}

}  // namespace k7frame
