// The wake word that a port's idle waiters sleep on: no wake lost, deadlines on the steady clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "k7TestSupport.h"
#include "sys/k7sysWakeWord.h"

using k7sys::WakeWord;
using Clock = std::chrono::steady_clock;

// A wake between reading the ticket and falling asleep must end the sleep at once: the waker
// decided while the sleeper had not begun to sleep yet.
TEST(WakeWord, AWakeBeforeTheSleepEndsItAtOnce) {
    WakeWord word;
    const uint32_t ticket = word.Ticket();
    word.WakeOne();
    const auto start = Clock::now();
    word.WaitUntil(ticket, start + std::chrono::seconds(30));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(WakeWord, AWakeFromAnotherThreadEndsASleepWithoutLimit) {
    WakeWord word;
    std::atomic<bool> ticketRead{false};
    std::atomic<bool> awake{false};
    std::thread sleeper([&] {
        const uint32_t ticket = word.Ticket();
        ticketRead = true;
        word.WaitUntil(ticket, Clock::time_point::max());
        awake = true;
    });
    ASSERT_TRUE(k7test::WaitUntil([&] { return ticketRead.load(); }, std::chrono::seconds(10)));
    word.WakeOne();
    const bool woke = k7test::WaitUntil([&] { return awake.load(); }, std::chrono::seconds(10));
    if (!woke)
        word.WakeOne();  // once more, so that the thread can be joined
    sleeper.join();
    EXPECT_TRUE(woke);
}

// The deadline is a point on the steady clock: a sleep nobody wakes lasts until then, neither
// ending at once (a deadline read on another clock lies in the past) nor running on.
TEST(WakeWord, ASleepNobodyWakesLastsUntilItsDeadline) {
    WakeWord word;
    for (auto limit : {std::chrono::milliseconds(30), std::chrono::milliseconds(1)}) {
        const auto start = Clock::now();
        word.WaitUntil(word.Ticket(), start + limit);
        const auto slept = Clock::now() - start;
        EXPECT_GE(slept, limit);
        EXPECT_LT(slept, limit + std::chrono::seconds(5));
    }
    const auto start = Clock::now();
    word.WaitUntil(word.Ticket(), start - std::chrono::seconds(1));  // already past
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}
