#include "soak_client_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "soak_k7_client.h"
#include "soak_log_count.h"
#include "soak_raw_client.h"

namespace soak {
namespace {

// After the run, how long the goodbyes may take before the process gives up.
constexpr auto kFinishLimit = std::chrono::seconds(30);

struct ThreadResult {
    ClientTally tally;
    bool finished = true;
};

// The loop of one client thread: wait (epoll or a frame loop's pause), give every client its
// turn, stop opening connections at stopAt, end once every client is done or the goodbyes overran.
template <class Client, class Wait, class Turn>
void RunClientLoop(ClientContext& context, std::vector<std::unique_ptr<Client>>& clients, Clock::time_point stopAt,
                   ThreadResult& result, Wait wait, Turn turn) {
    for (;;) {
        wait();
        Clock::time_point now = Clock::now();
        if (!context.stopping && now >= stopAt)
            context.stopping = true;
        bool done = true;
        for (auto& client : clients) {
            turn(*client, now);
            done &= client->Done();
        }
        if (done)
            break;
        if (now - stopAt > kFinishLimit) {
            result.finished = false;
            break;
        }
    }
    clients.clear();
    result.tally = context.tally;
}

void RunRawThread(const SoakOptions& options, std::atomic<uint32_t>& ids, unsigned seed,
                  const std::vector<Kind>& kinds, Clock::time_point stopAt, ThreadResult& result) {
    ClientContext context(options, ids, seed);
    context.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (Kind kind : kinds)
        clients.push_back(std::make_unique<RawClient>(kind, context));
    epoll_event events[256];
    auto wait = [&] {
        int n = ::epoll_wait(context.epoll, events, 256, 5);
        Clock::time_point now = Clock::now();
        for (int i = 0; i < n; ++i)
            static_cast<RawClient*>(events[i].data.ptr)->OnEvent(events[i].events, now);
    };
    RunClientLoop(context, clients, stopAt, result, wait, [](RawClient& c, Clock::time_point now) { c.Tick(now); });
    ::close(context.epoll);
}

void RunK7Thread(const SoakOptions& options, std::atomic<uint32_t>& ids, unsigned seed, const std::vector<Kind>& kinds,
                 Clock::time_point stopAt, ThreadResult& result) {
    ClientContext context(options, ids, seed);
    std::vector<std::unique_ptr<K7Client>> clients;
    for (Kind kind : kinds) {
        clients.push_back(std::make_unique<K7Client>(kind, context));
        if (!clients.back()->Usable()) {
            std::fprintf(stderr, "soak: the %s clients cannot use TLS with --tls-ca %s\n", KindName(kind),
                         options.tlsCa.c_str());
            result.finished = false;
            return;
        }
    }
    auto pace = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };  // a frame loop's pace
    RunClientLoop(context, clients, stopAt, result, pace, [](K7Client& c, Clock::time_point now) { c.Pass(now); });
}

// Connects that end at once: half closed plainly, half reset, some before the handshake is done.
void RunFlood(const SoakOptions& options, Clock::time_point stopAt, ThreadResult& result) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int perRound = options.floodRate / 100 + 1;
    long sent = 0;
    for (auto next = Clock::now(); Clock::now() < stopAt; next += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_until(next);
        std::vector<int> fds;
        for (int i = 0; i < perRound; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            fds.push_back(fd);
        }
        if (sent % 3 != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // most get through the handshake
        for (size_t i = 0; i < fds.size(); ++i) {
            if (i % 2 == 0) {
                linger hard{1, 0};
                ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            }
            ::close(fds[i]);
        }
        sent += static_cast<long>(fds.size());
    }
    result.tally.Add(kFloodConnects, sent);
}

long long Milliseconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Connects that send an over-long size word and then say nothing more, nor close: the server
// ends each at once, and its close must not leave its descriptor held while the peer stays
// silent. Each is closed kSilentHold after it was made; one the server had not ended by
// kSilentEndLimit counts as held.
void RunSilent(const SoakOptions& options, Clock::time_point stopAt, ThreadResult& result) {
    constexpr auto kSilentHold = std::chrono::seconds(5);
    constexpr auto kSilentEndLimit = std::chrono::seconds(3);
    struct Silent {
        int fd;
        Clock::time_point since;
        bool sent = false;
        bool ended = false;
        bool endedLate = false;  // the server's end came after kSilentEndLimit
        Clock::time_point sentAt{};  // when its size word went (the connect was done)
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char word[4] = {'\xFF', '\xFF', 1, 0};  // size word 0x7FFF with the scramble flag
    std::vector<Silent> open;
    long made = 0, held = 0;
    double owed = 0;  // connects due at the rate, not yet made
    constexpr int kLateShown = 20;  // late ends described on the console, the rest only counted
    int lateShown = 0;
    for (auto next = Clock::now(); Clock::now() < stopAt || !open.empty(); next += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_until(next);
        const Clock::time_point now = Clock::now();
        owed += now < stopAt ? options.silentRate / 100.0 : 0;
        for (; owed >= 1; owed -= 1) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            open.push_back(Silent{fd, now});
            ++made;
        }
        size_t kept = 0;
        for (Silent& silent : open) {
            if (!silent.sent) {
                silent.sent = ::send(silent.fd, word, sizeof(word), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(word));
                silent.sentAt = now;
            }
            char buffer[4096];
            ssize_t n;
            while (!silent.ended && (n = ::recv(silent.fd, buffer, sizeof(buffer), 0)) > 0) {
            }
            if (!silent.ended) {
                silent.ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
                silent.endedLate = silent.ended && now - silent.since > kSilentEndLimit;
                if (silent.endedLate && lateShown++ < kLateShown)
                    std::fprintf(stderr, "[soak] a silent peer ended %lld ms after its connect (its size word went after %lld ms)\n",
                                 Milliseconds(now - silent.since),
                                 silent.sent ? Milliseconds(silent.sentAt - silent.since) : -1LL);
            }
            if (now - silent.since < kSilentHold) {
                open[kept++] = silent;
                continue;
            }
            held += !silent.ended || silent.endedLate;
            ::close(silent.fd);
        }
        open.resize(kept);
    }
    result.tally.Add(kSilentConnects, made);
    result.tally.Add(kSilentHeld, held);
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int RunClientProcess(const SoakOptions& options) {
    RaiseDescriptorLimit();  // the server's limit may have been lowered; the clients' is not
    LogCount log;            // refused connects while the server restarts are expected
    KindMix mix = MixOf(options.connections, options.Switches());
    const int threads = options.clientThreads;
    // Plain sockets spread over the raw threads; library clients on two loops of their own, the
    // TLS ones apart (their handshakes lengthen a pass).
    std::vector<std::vector<Kind>> kindsOf(static_cast<size_t>(threads));
    std::vector<Kind> libraryKinds, libraryTlsKinds;
    int next = 0;
    for (int k = 0; k < kKindCount; ++k) {
        const Kind kind = static_cast<Kind>(k);
        for (int i = 0; i < mix[k]; ++i) {
            if (!OnLibraryClient(kind))
                kindsOf[static_cast<size_t>(next++ % threads)].push_back(kind);
            else
                (OverTls(kind) ? libraryTlsKinds : libraryKinds).push_back(kind);
        }
    }

    k7NetworkRegisterMetas();  // once, before the library's clients run on two threads
    std::atomic<uint32_t> ids{1};
    const Clock::time_point stopAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<ThreadResult> results(static_cast<size_t>(threads) + 4);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back(RunRawThread, std::cref(options), std::ref(ids), options.seed * 31u + t,
                             std::cref(kindsOf[t]), stopAt, std::ref(results[t]));
    running.emplace_back(RunK7Thread, std::cref(options), std::ref(ids), options.seed * 37u + 1,
                         std::cref(libraryKinds), stopAt, std::ref(results[threads]));
    running.emplace_back(RunK7Thread, std::cref(options), std::ref(ids), options.seed * 41u + 1,
                         std::cref(libraryTlsKinds), stopAt, std::ref(results[threads + 1]));
    if (options.floodRate > 0)
        running.emplace_back(RunFlood, std::cref(options), stopAt, std::ref(results[threads + 2]));
    if (options.silentRate > 0)
        running.emplace_back(RunSilent, std::cref(options), stopAt, std::ref(results[threads + 3]));
    for (std::thread& t : running)
        t.join();

    ClientTally total;
    bool finished = true;
    for (const ThreadResult& r : results) {
        total.Merge(r.tally);
        finished &= r.finished;
    }
    for (uint32_t id : total.unnoticed)
        std::printf("unnoticed %u\n", id);
    for (uint32_t id : total.goodbyeLost)
        std::printf("goodbye-lost %u\n", id);
    for (const std::string& note : total.notes)
        std::printf("note %s\n", note.c_str());
    std::printf("%s\n", total.Line().c_str());
    std::printf("finished %d\n", finished ? 1 : 0);
    std::fflush(stdout);
    return finished ? 0 : 1;
}

}  // namespace soak
