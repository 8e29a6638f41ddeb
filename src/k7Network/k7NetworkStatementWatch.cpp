#include "k7NetworkStatementWatch.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <sql.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeatMs = 50;

struct Watched {
    void* hStmt;
    k7NetworkDriverSocket socket;
    Clock::time_point deadline;  // cancel (no socket) or, after the grace, shut the socket down
    bool acting = false;         // the watch is cancelling it right now
};

// The port of a socket address of either family; -1 for another family.
int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// True while fd is still the socket with that inode (a closed and reused number is not).
bool SameSocket(const k7NetworkDriverSocket& socket) {
    struct stat st;
    return socket.fd >= 0 && fstat(socket.fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
           static_cast<uint64_t>(st.st_ino) == socket.inode;
}

}  // namespace

struct k7NetworkStatementWatch::State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint64_t, Watched> watched;
    uint64_t nextTicket = 1;
    bool running = false;
};

k7NetworkStatementWatch& k7NetworkStatementWatch::Get() {
    static k7NetworkStatementWatch watch;
    return watch;
}

// Never destroyed: the watch thread may outlive every static destructor.
k7NetworkStatementWatch::State& k7NetworkStatementWatch::Shared() {
    static State* state = new State;
    return *state;
}

uint64_t k7NetworkStatementWatch::Arm(void* hStmt, k7NetworkDriverSocket socket, uint32_t boundMs) {
    if (boundMs == 0 || !hStmt)
        return 0;
    State& s = Shared();
    std::lock_guard<std::mutex> hold(s.lock);
    auto bound = std::chrono::milliseconds(boundMs) + std::chrono::milliseconds(socket.fd >= 0 ? kGraceMs : 0);
    uint64_t ticket = s.nextTicket++;
    s.watched[ticket] = Watched{hStmt, socket, Clock::now() + bound};
    if (!s.running) {
        s.running = true;
        std::thread(&k7NetworkStatementWatch::Run).detach();
    }
    s.changed.notify_all();
    return ticket;
}

void k7NetworkStatementWatch::Disarm(uint64_t ticket) {
    if (ticket == 0)
        return;
    State& s = Shared();
    std::unique_lock<std::mutex> hold(s.lock);
    s.changed.wait(hold, [&] {
        auto at = s.watched.find(ticket);
        return at == s.watched.end() || !at->second.acting;
    });
    s.watched.erase(ticket);
    s.changed.notify_all();
}

// Sleeps until the earliest deadline; acts on each statement past it once, outside the lock.
void k7NetworkStatementWatch::Run() {
    State& s = Shared();
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        auto next = Clock::time_point::max();
        uint64_t due = 0;
        for (auto& [ticket, w] : s.watched) {
            if (w.acting || w.hStmt == nullptr)
                continue;
            if (w.deadline <= Clock::now()) {
                due = ticket;
                break;
            }
            next = std::min(next, w.deadline);
        }
        if (due == 0) {
            if (next == Clock::time_point::max())
                s.changed.wait(hold);
            else
                s.changed.wait_until(hold, next);
            continue;
        }
        Watched& w = s.watched[due];
        w.acting = true;
        Watched copy = w;
        hold.unlock();
        if (copy.socket.fd < 0)
            SQLCancel(copy.hStmt);
        else if (SameSocket(copy.socket))
            shutdown(copy.socket.fd, SHUT_RDWR);
        hold.lock();
        auto at = s.watched.find(due);
        if (at != s.watched.end()) {
            at->second.acting = false;
            // A driver may wait again after a cancel (SQLite's busy wait, once per step of its
            // own): it is cancelled again every kRepeatMs until Disarm. A cut socket stays cut.
            if (copy.socket.fd < 0)
                at->second.deadline = Clock::now() + std::chrono::milliseconds(kRepeatMs);
            else
                at->second.hStmt = nullptr;
        }
        s.changed.notify_all();
    }
}

k7NetworkDriverSocket k7NetworkStatementWatch::FindSocket(int localPort, int peerPort) {
    k7NetworkDriverSocket found;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds)
        return found;
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        struct stat st;
        if (*end != '\0' || end == entry->d_name || fd == dirfd(fds) || fstat(static_cast<int>(fd), &st) != 0 ||
            !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            PortOf(local) == localPort && PortOf(peer) == peerPort) {
            found.fd = static_cast<int>(fd);
            found.inode = static_cast<uint64_t>(st.st_ino);
            break;
        }
    }
    closedir(fds);
    return found;
}
