// The connection of `k7frame send --ws`: a TCP connection to a host name or address, plain or
// over TLS (verifying the server's certificate and its name with OpenSSL), read and written
// within deadlines. The descriptor is non-blocking; every wait is a poll bounded by the caller's
// deadline.
//
// Ownership and threads: owns the descriptor and the TLS session; used on one thread.
#pragma once
#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace k7frame {

class PeerStream {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // How the server is checked over TLS.
    struct TlsSettings {
        std::string serverName;  // the name (or IP address) its certificate must carry
        std::string caFile;      // PEM file of the CAs to trust; empty: the system's store
    };

    PeerStream() = default;
    PeerStream(const PeerStream&) = delete;
    PeerStream& operator=(const PeerStream&) = delete;
    ~PeerStream();

    // Connects to host:port (each address of a name in turn); false with *problem set
    // ("connection refused") when none answered by the deadline.
    bool Connect(const std::string& host, uint16_t port, Deadline deadline, std::string* problem);
    // The TLS handshake on the connected stream; false with *problem set ("TLS handshake with NAME
    // failed: ...") when it failed or the deadline passed.
    bool StartTls(const TlsSettings& settings, Deadline deadline, std::string* problem);

    // Writes all count bytes; false when the connection failed or the deadline passed.
    bool WriteAll(const char* data, size_t count, Deadline deadline);
    // Up to count bytes, waiting for some until the deadline: > 0 bytes read, 0 when none came
    // in time, -1 when the peer closed or the connection failed.
    long ReadSome(char* data, size_t count, Deadline deadline);
    // Up to count bytes already waiting, never waiting: > 0 read, 0 none, -1 closed or failed.
    long ReadReady(char* data, size_t count);

private:
    // Waits until the descriptor is ready for events (POLLIN/POLLOUT); false at the deadline.
    bool WaitFor(short events, Deadline deadline) const;
    // Why the TLS handshake failed: the certificate check, else OpenSSL's reason.
    std::string HandshakeFailure() const;
    // One read or write attempt: > 0 done, 0 would block (*wants set to the poll event it needs),
    // -1 closed or failed.
    long TryRead(char* data, size_t count, short* wants);
    long TryWrite(const char* data, size_t count, short* wants);

    int m_nFd = -1;
    SSL_CTX* m_pContext = nullptr;
    SSL* m_pTls = nullptr;
};

}  // namespace k7frame
