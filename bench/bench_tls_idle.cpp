// The memory an idle TLS connection holds: N server connections (as the completion port drives
// them) joined in memory to N client streams, after the handshake and again after one burst of
// 512 KiB each way has been read and sent out. Prints the heap in use per connection pair (the
// allocator's own figure, mallinfo2), so the figure does not depend on how loaded the machine is.
//
// Usage: bench_tls_idle CERT KEY CA [N]   (N default 200; the certificate must name localhost)
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sys/net/k7sysTlsContext.h"
#include "sys/net/k7sysTlsListener.h"
#include "sys/net/k7sysTlsServerConnection.h"
#include "sys/net/k7sysTlsStream.h"
#include "sys/net/k7sysWriteQueue.h"

namespace {

using namespace k7sys;

size_t HeapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// What a queue holds, out through a socket pair (the queue's only way out).
std::string Drain(WriteQueue& queue, int pair[2]) {
    std::string bytes;
    while (!queue.Empty()) {
        if (queue.SendTo(pair[0]) < 0)
            break;
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
            bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

struct Pair {
    TlsStream client;
    TlsServerConnection server;
    WriteQueue toClient;

    Pair(std::shared_ptr<TlsContext> clientContext, std::shared_ptr<TlsListener> listener, const sockaddr_storage& peer)
        : client(std::move(clientContext), false, "localhost"), server(std::move(listener), peer, 0) {}

    // Hands bytes both ways until neither side has anything to say; plain bytes are read and dropped.
    void Pump(int pair[2]) {
        char plain[16384];
        for (int round = 0; round < 1000; ++round) {
            std::string toServer;
            client.TakeOutgoing(toServer);
            if (!toServer.empty())
                server.Receive(toServer.data(), toServer.size(), toClient);
            while (server.ReadPlain(plain, sizeof(plain), toClient) > 0) {
            }
            const std::string bytes = Drain(toClient, pair);
            if (!bytes.empty())
                client.Feed(bytes.data(), bytes.size());
            while (client.ReadPlain(plain, sizeof(plain)) > 0) {
            }
            if (toServer.empty() && bytes.empty() && client.OutgoingSize() == 0)
                return;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CERT KEY CA [N]\n", argv[0]);
        return 2;
    }
    const int n = argc > 4 ? std::atoi(argv[4]) : 200;
    std::string error;
    auto serverContext = TlsContext::ForServer(argv[1], argv[2], "", &error);
    auto clientContext = TlsContext::ForClient(argv[3], true, &error);
    if (!serverContext || !clientContext) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto listener = std::make_shared<TlsListener>(serverContext, 0, n + 1, n + 1);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 1;
    sockaddr_storage peer{};
    peer.ss_family = AF_INET;
    const size_t empty = HeapInUse();
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < n; ++i) {
        pairs.push_back(std::make_unique<Pair>(clientContext, listener, peer));
        pairs.back()->Pump(pair);
        if (!pairs.back()->server.Established()) {
            std::fprintf(stderr, "handshake %d failed: %s\n", i, pairs.back()->client.ErrorText().c_str());
            return 1;
        }
    }
    const size_t idle = HeapInUse();
    const std::string frame(16 * 1024, 'x');  // the burst as a socket paces it: 32 writes of 16 KiB
    for (auto& p : pairs) {
        for (int i = 0; i < 32; ++i) {
            p->client.WritePlain(frame.data(), frame.size());
            p->server.Seal(frame.data(), frame.size(), p->toClient);
            p->Pump(pair);
        }
    }
    const size_t afterBurst = HeapInUse();
    std::printf("idle TLS connection pair (server connection + client stream), %d pairs:\n", n);
    std::printf("  after the handshake:        %zu bytes per pair\n", (idle - empty) / static_cast<size_t>(n));
    std::printf("  after a 512 KiB burst each way: %zu bytes per pair\n", (afterBurst - empty) / static_cast<size_t>(n));
    pairs.clear();
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
