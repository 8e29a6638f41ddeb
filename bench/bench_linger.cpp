// The cost of lingering closes: N loopback connections are closed gracefully while their peers
// have sent a byte the closing side never read and then neither send nor close, so every one of
// them waits in the lingering part for its peer's end or silence. Prints the process's CPU over
// a two-second window (only the lingering thread runs in it) as a share of one core.
//
// Usage: bench_linger [N]   (default 2000; the descriptor limit is raised to fit)
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sys/net/k7sysLinger.h"

namespace {

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(2 * count + 64));
    setrlimit(RLIMIT_NOFILE, &limit);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listener");
        return 1;
    }
    std::vector<int> peers, closing;
    for (int i = 0; i < count; ++i) {
        int peer = ::socket(AF_INET, SOCK_STREAM, 0);
        if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            std::perror("connect");
            return 1;
        }
        peers.push_back(peer);
        closing.push_back(::accept(listener, nullptr, nullptr));
        ::send(peer, "x", 1, 0);  // left unread: the close cannot end at once
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int fd : closing)
        k7sys::CloseGracefully(fd, k7sys::WriteQueue());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = ProcessCpuSeconds() - before;
    std::printf("lingering closes %zu of %d; lingering thread %.1f%% of a core (%.3f s CPU in 2 s)\n",
                k7sys::LingeringSockets(), count, cpu * 50, cpu);
    for (int peer : peers)
        ::close(peer);
    return k7sys::LingeringSockets() == static_cast<size_t>(count) ? 0 : 1;
}
