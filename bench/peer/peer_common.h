// Shared by the comparison echo servers: their command line, the frame cut, the listening socket
// and its announcement. Header only; each peer is one program.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace peer {

struct PeerOptions {
    int port = 0;          // 0: the system chooses; the chosen port is printed
    int threads = 2;
    int corruptEvery = 0;  // test hook: flip one byte in every n-th echoed frame (0: never)
    std::string tlsCert;   // PEM certificate chain and key: a peer that speaks TLS needs both
    std::string tlsKey;
};

inline bool ParsePeerOptions(int argc, char** argv, PeerOptions& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* text = argv[i + 1];
        long value = std::strtol(text, nullptr, 10);
        if (name == "--port" && value >= 0 && value <= 65535) o.port = static_cast<int>(value);
        else if (name == "--threads" && value >= 1 && value <= 256) o.threads = static_cast<int>(value);
        else if (name == "--corrupt-every" && value >= 0) o.corruptEvery = static_cast<int>(value);
        else if (name == "--tls-cert") o.tlsCert = text;
        else if (name == "--tls-key") o.tlsKey = text;
        else return false;
    }
    return argc % 2 == 1;
}

constexpr int kMaxFrame = 8912;

// Length of the complete frames at the front of data (0 when none is complete), or -1 when a
// size word announces more than the largest frame: the stream cannot be trusted any further.
inline long CompleteFrames(const char* data, size_t length) {
    size_t at = 0;
    while (length - at >= 2) {
        size_t frame = ((static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1]) << 8) & 0x7FFF) + 4u;
        if (frame > kMaxFrame) return -1;
        if (length - at < frame) break;
        at += frame;
    }
    return static_cast<long>(at);
}

// Flips the last byte of every corruptEvery-th frame in data[0, length) (complete frames only).
inline void CorruptFrames(char* data, size_t length, int corruptEvery, uint64_t& frameCounter) {
    size_t at = 0;
    while (at < length) {
        size_t frame = ((static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1]) << 8) & 0x7FFF) + 4u;
        if (++frameCounter % static_cast<uint64_t>(corruptEvery) == 0) data[at + frame - 1] ^= 0x5A;
        at += frame;
    }
}

// A SO_REUSEPORT listening socket on 127.0.0.1:port (0: the system chooses), with extra socket
// flags (SOCK_NONBLOCK for a reactor); exits the program when it cannot listen.
inline int ListenReusePort(const char* name, int port, int flags) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1024) != 0) {
        std::fprintf(stderr, "%s: bind/listen: %s\n", name, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

inline int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

inline void AnnouncePort(const char* name, int port, int threads) {
    std::printf("%s listening on 127.0.0.1:%d with %d threads\n", name, port, threads);
    std::fflush(stdout);
}

// A peer's whole program: its options, one Reactor (constructed as Reactor(listenFd, stopFd,
// options) and run with Run() on its own thread) per --threads, each with its own listening socket
// on one port, until SIGINT or SIGTERM. The stop descriptor is an eventfd in semaphore mode holding
// one count per thread, readable until every thread has read its count.
template <class Reactor>
int RunPeer(const char* name, int argc, char** argv, int listenFlags) {
    PeerOptions options;
    if (!ParsePeerOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--port 0] [--threads 2]\n", name);
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // inherited by the threads; main waits for them

    std::vector<int> listeners{ListenReusePort(name, options.port, listenFlags)};
    const int port = BoundPort(listeners[0]);
    for (int i = 1; i < options.threads; ++i)
        listeners.push_back(ListenReusePort(name, port, listenFlags));
    const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);

    std::vector<std::thread> threads;
    for (int fd : listeners)
        threads.emplace_back([fd, stopFd, &options] { Reactor(fd, stopFd, options).Run(); });
    AnnouncePort(name, port, options.threads);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    const uint64_t count = threads.size();
    if (write(stopFd, &count, sizeof(count)) != sizeof(count))
        std::fprintf(stderr, "%s: stop: %s\n", name, std::strerror(errno));
    for (auto& t : threads)
        t.join();
    close(stopFd);
    return 0;
}

}  // namespace peer
