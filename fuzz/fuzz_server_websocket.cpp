// The server's receive path through a live WebSocket listener of the library (one worker), over
// plain TCP or over TLS (the input chooses): the client sends a valid upgrade request first, or
// only the fuzz bytes; then the fuzz bytes in fuzz-chosen pieces, each either wrapped by the
// client into a proper masked binary message or written raw onto the connection between them;
// then a close frame or not, and its end (FIN, after close_notify over TLS).
// Properties: every connection ends (its session, if it got one, is free again) whatever was
// sent; after the upgrade the session receives first every byte wrapped into messages before the
// first raw piece (nothing lost, reordered or from another connection), then at most what the raw
// pieces' own frames carry, and exactly the wrapped bytes when no raw piece came; what the server sends after its 101 is whole unmasked frames, a close
// frame the last of them; a connection whose client sent no upgrade gets no more bytes than were
// sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "k7FuzzLiveServer.h"
#include "k7FuzzSupport.h"
#include "k7FuzzWebSocket.h"
#include "k7Network/k7Network.h"

namespace {

using k7fuzz::Check;

using k7fuzz::RecordingSession;

enum Listener { kWs, kWss, kListeners };

constexpr uint32_t kMaxMessage = 16 * 1024;  // a longer message ends its connection

// The run's server: ws:// and wss:// at /play, two sessions for one connection at a time.
// Never torn down (libFuzzer ends the process).
struct WebSocketServer {
    RecordingSession* sessions[2] = {new RecordingSession, new RecordingSession};
    k7NetworkSessionManager* manager = nullptr;
    k7NetworkServerContext* context = nullptr;
    SSL_CTX* client = nullptr;
    uint16_t ports[kListeners] = {};

    WebSocketServer() {
        ::signal(SIGPIPE, SIG_IGN);
        char dir[] = "/tmp/k7fuzz-ws-XXXXXX";
        Check(::mkdtemp(dir) != nullptr, "temporary directory");
        const std::string certFile = std::string(dir) + "/server.crt", keyFile = std::string(dir) + "/server.key";
        k7fuzz::WriteCertificate(certFile, keyFile);
        k7NetworkRegisterMetas();
        k7List list;
        for (RecordingSession* session : sessions)
            list.Add(session);
        manager = k7NetworkSessionManager::_NewObject();
        manager->OnCreate(&list);
        context = k7NetworkServerContext::_NewObject();
        Check(context->SetTlsCertificateFor(kWss, certFile.c_str(), keyFile.c_str()) == 1, "certificate taken");
        context->SetTlsHandshakeLimits(5000, 0);
        Check(context->SetWebSocket("/play", "https://game.example") == 1, "WebSocket set");
        context->SetWebSocketLimits(5000, 0, kMaxMessage);
        uint32_t addresses[kListeners];
        uint8_t pollTimes[kListeners];
        for (int i = 0; i < kListeners; ++i) {
            addresses[i] = htonl(INADDR_LOOPBACK);
            pollTimes[i] = 100;
        }
        Check(context->OnCreate(kListeners, addresses, ports, pollTimes, 1, manager) == 1, "server listens");
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    }

    int Connect(Listener listener) const { return k7fuzz::ConnectLoopback(ports[listener]); }
    bool WaitSessions(int count) const { return k7fuzz::WaitSessionCount(manager, count); }
};

// The client's end of the connection: plain or TLS, blocking with the socket's own 10 s limits.
struct Connection {
    int fd;
    SSL* ssl = nullptr;

    // Sends every byte; false when the connection ended first (*count: the bytes sent before).
    bool Send(const std::string& bytes, size_t* count = nullptr) {
        size_t sent = 0;
        struct Tally {
            size_t& sent;
            size_t* count;
            ~Tally() {
                if (count)
                    *count = sent;
            }
        } tally{sent, count};
        while (sent < bytes.size()) {
            ssize_t n;
            if (ssl) {
                size_t written = 0;
                n = SSL_write_ex(ssl, bytes.data() + sent, bytes.size() - sent, &written) == 1 ? static_cast<ssize_t>(written) : -1;
                if (n < 0 && SSL_get_error(ssl, 0) == SSL_ERROR_WANT_WRITE && errno == EINTR)
                    continue;
            } else {
                n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Up to capacity bytes; 0 at the end (or a reset, or the time limit).
    size_t Receive(char* buffer, size_t capacity) {
        for (;;) {
            if (ssl) {
                size_t got = 0;
                if (SSL_read_ex(ssl, buffer, capacity, &got) == 1)
                    return got;
                if (errno == EINTR && SSL_get_error(ssl, 0) == SSL_ERROR_WANT_READ)
                    continue;
                return 0;
            }
            const ssize_t n = ::recv(fd, buffer, capacity, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
};

// The server's bytes after the 101: whole frames, a close frame only as the last.
void CheckServerFrames(const std::string& s) {
    const std::vector<k7fuzz::ServerFrame> frames = k7fuzz::ServerFrames(s);
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        Check(frames[i].opcode != 0x8, "a close frame is the server's last");
}

const char kRequest[] =
    "GET /play HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: https://game.example\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WebSocketServer server;
    FuzzedDataProvider input(data, size);
    const bool upgrade = input.ConsumeBool();
    const bool closeFrame = input.ConsumeBool();
    const Listener listener = static_cast<Listener>(input.ConsumeIntegral<uint8_t>() % kListeners);
    k7fuzz::Chunker chunks(input, 20000);
    Connection c{server.Connect(listener)};
    if (listener == kWss) {
        c.ssl = SSL_new(server.client);
        SSL_set_fd(c.ssl, c.fd);
        int connected;
        do
            connected = SSL_connect(c.ssl);
        while (connected != 1 && errno == EINTR && SSL_get_error(c.ssl, connected) == SSL_ERROR_WANT_READ);
        Check(connected == 1, "the handshake with a real client succeeds");
    }
    std::string reply;  // the server's bytes
    char buffer[65536];
    if (upgrade) {
        Check(c.Send(kRequest), "the upgrade is sent");
        while (reply.find("\r\n\r\n") == std::string::npos) {
            const size_t n = c.Receive(buffer, sizeof(buffer));
            Check(n > 0, "a valid upgrade is answered");
            reply.append(buffer, n);
        }
        Check(reply.rfind("HTTP/1.1 101 ", 0) == 0, "a valid upgrade is accepted");
        Check(server.WaitSessions(1), "the connection gets a session once its upgrade is answered");
    }
    std::string wrapped, sent;  // payload wrapped before the first raw piece; every byte sent
    bool rawSent = false;
    for (std::string chunk = chunks.Next(); !chunk.empty(); chunk = chunks.Next()) {
        const bool raw = chunks.ReaderLooks();
        const std::string bytes = raw ? chunk : k7fuzz::MaskedFrame(0x2, chunk);
        size_t count = 0;
        const bool whole = c.Send(bytes, &count);
        sent.append(bytes, 0, count);
        if (!whole)
            break;  // the server has closed
        if (raw || chunk.size() > kMaxMessage)
            rawSent = true;  // (a message over the cap ends the connection like a bad raw piece)
        else if (!rawSent)
            wrapped += chunk;
    }
    if (closeFrame) {
        const std::string close = k7fuzz::MaskedFrame(0x8, std::string("\x03\xe8", 2));
        size_t count = 0;
        c.Send(close, &count);
        sent.append(close, 0, count);  // (inside a raw frame left open, its bytes are that frame's payload)
    }
    if (c.ssl)
        SSL_shutdown(c.ssl);
    ::shutdown(c.fd, SHUT_WR);
    for (size_t n; (n = c.Receive(buffer, sizeof(buffer))) > 0;)
        reply.append(buffer, n);
    Check(server.WaitSessions(0), "every connection ends");
    const std::string received = RecordingSession::Take();
    if (upgrade) {
        // Raw pieces may be frames too (their payload follows), or end the connection; either way
        // what was wrapped before them arrives first, whole.
        Check(received.compare(0, wrapped.size(), wrapped) == 0, "every byte wrapped before a raw piece arrives, first");
        Check(received.size() <= sent.size(), "the session gets no more than was sent");
        if (!rawSent)
            Check(received == wrapped, "every wrapped byte arrives, and nothing else, when no raw piece came");
        CheckServerFrames(reply.substr(reply.find("\r\n\r\n") + 4));
    } else {
        Check(received.size() <= sent.size(), "without the client's upgrade a session gets no more than was sent");
    }
    SSL_free(c.ssl);
    ::close(c.fd);
    return 0;
}
