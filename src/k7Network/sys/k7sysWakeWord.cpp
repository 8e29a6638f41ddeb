#include "k7sysWakeWord.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace k7sys {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel reads the word as a plain 32-bit integer");

namespace {

uint32_t* Address(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

}  // namespace

// The steady clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute deadline.
void WakeWord::WaitUntil(uint32_t ticket, std::chrono::steady_clock::time_point deadline) {
    timespec until{};
    const timespec* limit = nullptr;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        until.tv_sec = static_cast<time_t>(ns / 1000000000);
        until.tv_nsec = static_cast<long>(ns % 1000000000);
        limit = &until;
    }
    // EAGAIN (a wake came first), EINTR and ETIMEDOUT all end the sleep alike.
    ::syscall(SYS_futex, Address(m_nWord), FUTEX_WAIT_BITSET_PRIVATE, ticket, limit, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WakeWord::WakeOne() {
    m_nWord.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, Address(m_nWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace k7sys
