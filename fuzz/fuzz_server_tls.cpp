// The server's receive path before and after a connection's stage: live listeners of the
// library's server (one worker) are sent the fuzz bytes over a loopback connection in fuzz-chosen
// pieces. The input chooses the listening address: TLS alone, a PROXY header and then TLS, or a
// PROXY header and plain frames. On a PROXY address the connection starts with a header the
// input describes (version, family, client address and port) or with the fuzz bytes themselves.
// On a TLS address the bytes go as they are from the first byte on (in place of a ClientHello),
// or after a real handshake, each piece either sealed by the client into proper records or
// written raw onto the connection between them. Then the client ends the connection
// (close_notify or a bare FIN, as the input says).
// Properties: every connection ends (its session, if it got one, is free again) whatever was
// sent; no session exists and no plain byte reaches one before a TLS handshake is done; after a
// handshake the session receives a prefix of the plain bytes sealed before the first raw piece
// (nothing invented, reordered or from another connection), and all of them when no raw piece
// came; after a PROXY header the session sees the client the header names, and on the plain
// address it receives every byte sent after the header, none lost; without a header from the
// client it receives nothing, or (when the fuzz bytes happen to start with a header) only bytes
// from the end of the stream, at most a header's length short of it.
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

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "k7FuzzLiveServer.h"
#include "k7FuzzSupport.h"
#include "k7Network/k7Network.h"

namespace {

using k7fuzz::RecordingSession;

// The listening addresses of the run's server, in its OnCreate's order.
enum Listener { kTls, kProxyTls, kProxyPlain, kListeners };

// The run's server: one worker, its listening addresses (TLS with a short handshake time-out,
// PROXY headers from 127.0.0.1), and two sessions for one connection at a time (a session is lent
// again only once the worker that ended its last connection is back at the port; the other one
// serves meanwhile). Never torn down (libFuzzer ends the process).
struct TlsServer {
    RecordingSession* sessions[2] = {new RecordingSession, new RecordingSession};
    k7NetworkSessionManager* manager = nullptr;
    k7NetworkServerContext* context = nullptr;
    SSL_CTX* client = nullptr;
    uint16_t ports[kListeners] = {};

    TlsServer() {
        ::signal(SIGPIPE, SIG_IGN);  // the client's writes after the server has closed
        char dir[] = "/tmp/k7fuzz-tls-XXXXXX";
        k7fuzz::Check(::mkdtemp(dir) != nullptr, "temporary directory");
        const std::string certFile = std::string(dir) + "/server.crt", keyFile = std::string(dir) + "/server.key";
        k7fuzz::WriteCertificate(certFile, keyFile);
        k7NetworkRegisterMetas();
        k7List list;
        for (RecordingSession* session : sessions)
            list.Add(session);
        manager = k7NetworkSessionManager::_NewObject();
        manager->OnCreate(&list);
        context = k7NetworkServerContext::_NewObject();
        k7fuzz::Check(context->SetTlsCertificate(certFile.c_str(), keyFile.c_str()) == 1, "certificate taken");
        context->SetTlsHandshakeLimits(5000, 0);  // a real client's handshake is never cut short
        k7fuzz::Check(context->SetTlsCertificateFor(kProxyPlain, nullptr, nullptr) == 1, "one address plain");
        k7fuzz::Check(context->SetProxyProtocolFor(kProxyTls, "127.0.0.1") == 1, "PROXY before TLS");
        k7fuzz::Check(context->SetProxyProtocolFor(kProxyPlain, "127.0.0.1") == 1, "PROXY before frames");
        context->SetProxyHeaderTimeout(5000);
        uint32_t addresses[kListeners];
        uint8_t pollTimes[kListeners];
        for (int i = 0; i < kListeners; ++i) {
            addresses[i] = htonl(INADDR_LOOPBACK);
            pollTimes[i] = 100;
        }
        k7fuzz::Check(context->OnCreate(kListeners, addresses, ports, pollTimes, 1, manager) == 1, "server listens");
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);  // the fuzz client trusts its own server
    }

    int Connect(Listener listener) const { return k7fuzz::ConnectLoopback(ports[listener]); }

    // Waits until the connection has ended on the server's side: its session is free again.
    bool WaitEnded() const { return k7fuzz::WaitSessionCount(manager, 0); }
    // Waits until the server has closed the connection of fd (its reads end), then until its
    // session, if it got one, is free again.
    bool WaitClosed(int fd) const {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);  // (the socket's own 10 s limit)
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            return WaitEnded();
        }
    }
    bool WaitSession() const { return k7fuzz::WaitSessionCount(manager, 1); }
};

// A PROXY header the input describes: version 1 or 2, an IPv4 or IPv6 client and its port (from
// the back of the input, so the pieces keep the front); *client is the client's address as the
// session is to see it (an IPv4-mapped address as its IPv4 one).
std::string ProxyHeaderFrom(FuzzedDataProvider& input, std::string* client) {
    const bool two = input.ConsumeBool();
    const bool six = input.ConsumeBool();
    unsigned char address[16] = {};
    if (six) {
        const uint64_t high = input.ConsumeIntegral<uint64_t>(), low = input.ConsumeIntegral<uint64_t>();
        std::memcpy(address, &high, 8);
        std::memcpy(address + 8, &low, 8);
    } else {
        const uint32_t four = input.ConsumeIntegral<uint32_t>();
        std::memcpy(address, &four, 4);
    }
    const uint16_t port = input.ConsumeIntegral<uint16_t>();
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(six ? AF_INET6 : AF_INET, address, text, sizeof(text));
    const bool mapped = six && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(address));
    char shown[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(mapped ? AF_INET : six ? AF_INET6 : AF_INET, mapped ? address + 12 : address, shown, sizeof(shown));
    *client = shown;
    if (!two)
        return std::string("PROXY ") + (six ? "TCP6 " : "TCP4 ") + text + (six ? " ::1 " : " 127.0.0.1 ") +
               std::to_string(port) + " 443\r\n";
    const size_t bytes = six ? 16 : 4;
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += '\x21';
    header += six ? '\x21' : '\x11';
    const size_t body = 2 * bytes + 4;
    header += static_cast<char>(body >> 8);
    header += static_cast<char>(body & 0xFF);
    header.append(reinterpret_cast<const char*>(address), bytes);
    header.append(bytes, '\0');  // the destination: any
    header += static_cast<char>(port >> 8);
    header += static_cast<char>(port & 0xFF);
    header += "\x01\xbb";
    return header;
}

// A call on the blocking socket that a signal interrupted (nothing failed).
bool Interrupted(SSL* ssl, int result) {
    const int error = SSL_get_error(ssl, result);
    return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && errno == EINTR;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TlsServer server;
    FuzzedDataProvider input(data, size);
    const bool afterHandshake = input.ConsumeBool();
    const bool closeNotify = input.ConsumeBool();
    const Listener listener = static_cast<Listener>(input.ConsumeIntegral<uint8_t>() % kListeners);
    const bool proxied = listener != kTls;
    const bool tls = listener != kProxyPlain;
    std::string header, client;  // the client's header, and the client the session is to see
    if (proxied && input.ConsumeBool())
        header = ProxyHeaderFrom(input, &client);
    k7fuzz::Chunker chunks(input, 20000);
    int fd = server.Connect(listener);
    k7fuzz::Check(SendAll(fd, header), "the header is sent");
    SSL* ssl = nullptr;
    std::string sealed;  // plain bytes sealed before the first raw piece
    std::string sent;    // every raw byte after the header
    bool rawSent = false;
    if (tls && afterHandshake && (!proxied || !header.empty())) {
        ssl = SSL_new(server.client);
        SSL_set_fd(ssl, fd);
        int connected;
        do  // libFuzzer's timer signal interrupts the blocking socket: the call is made again
            connected = SSL_connect(ssl);
        while (connected != 1 && Interrupted(ssl, connected));
        if (connected != 1) {  // say why before the finding stops the run
            std::fprintf(stderr, "SSL_connect: %d, error %d, errno %d\n", connected, SSL_get_error(ssl, connected), errno);
            ERR_print_errors_fp(stderr);
        }
        k7fuzz::Check(connected == 1, "the handshake with a real client succeeds");
        k7fuzz::Check(server.WaitSession(), "the connection gets a session once its handshake is done");
    } else if (!tls && !header.empty()) {
        k7fuzz::Check(server.WaitSession(), "the connection gets a session once its header is read");
    }
    if (!header.empty() && server.manager->GetSessionCount() == 1)
        k7fuzz::Check(RecordingSession::PeerText() == client, "the session sees the client the header names");
    for (std::string chunk = chunks.Next(); !chunk.empty(); chunk = chunks.Next()) {
        const bool raw = !ssl || chunks.ReaderLooks();
        if (raw) {
            rawSent = true;
            if (!SendAll(fd, chunk))
                break;  // the server has closed
            sent += chunk;
        } else {
            size_t written = 0;
            int result;
            do
                result = SSL_write_ex(ssl, chunk.data(), chunk.size(), &written);
            while (result != 1 && Interrupted(ssl, result));
            if (result != 1)
                break;
            if (!rawSent)
                sealed += chunk;
        }
    }
    if (ssl && closeNotify)
        SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    k7fuzz::Check(ssl ? server.WaitEnded() : server.WaitClosed(fd), "every connection ends");
    const std::string received = RecordingSession::Take();
    if (ssl) {
        k7fuzz::Check(sealed.compare(0, received.size(), received) == 0 && received.size() <= sealed.size(),
                      "the session receives a prefix of what was sealed");
        if (!rawSent)
            k7fuzz::Check(received == sealed, "every sealed byte arrives when no raw piece came");
    } else if (tls) {
        k7fuzz::Check(received.empty(), "no plain byte without a handshake");
    } else if (!header.empty()) {
        k7fuzz::Check(received == sent, "every byte after the header reaches the session");
    } else {
        // Fuzz bytes that happen to start with a header from 127.0.0.1: the rest is the client's.
        k7fuzz::Check(received.empty() || (received.size() <= sent.size() && sent.size() - received.size() <= 1024 &&
                                           sent.compare(sent.size() - received.size(), received.size(), received) == 0),
                      "without a header from the client a session gets nothing, or the bytes after one");
    }
    SSL_free(ssl);
    ::close(fd);
    return 0;
}
