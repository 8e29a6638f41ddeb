#include "sys/net/k7sysPoller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "sys/os/k7sysError.h"

namespace k7sys {

Poller::Poller(int epollFd, int wakeFd) : epoll(epollFd), wake(wakeFd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeToken;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
}

Poller::~Poller() {
    ::close(epoll);
    ::close(wake);
}

bool Poller::ClaimWake() {
    mutex.AssertHeld();
    if (polling == 0 || wakePending)
        return false;
    wakePending = true;
    return true;
}

void Poller::EndWait(std::vector<Completion>& harvest) {
    mutex.AssertHeld();
    queue.insert(queue.end(), harvest.begin(), harvest.end());
    harvest.clear();
    roundLeft = queue.size();
}

// The eventfd is registered edge-triggered: every write is a new edge that ends one epoll wait,
// so its count is never read back (2^64 writes would be needed to fill it).
void Poller::Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof(one));
}

std::unique_ptr<Poller> OpenPoller() {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        SetLastErrorFromErrno(errno);
        ::close(epoll);
        return nullptr;
    }
    return std::make_unique<Poller>(epoll, wake);
}

}  // namespace k7sys
