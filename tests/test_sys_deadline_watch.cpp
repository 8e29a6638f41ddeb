// The completion port's lists of connections with a deadline: who is woken, when a sweep runs,
// which entries stay, and entries added while a sweep runs.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "sys/net/k7sysDeadlineWatch.h"

using k7sys::DeadlineWatch;

namespace {

constexpr int64_t kInterval = DeadlineWatch::kSweepIntervalMs;

// The entries a sweep at nowMs visits, keeping those keep names; empty when no sweep ran.
std::vector<DeadlineWatch::Entry> SweepAt(DeadlineWatch& watch, int64_t nowMs, const std::set<k7sys::SOCKET>& keep) {
    std::vector<DeadlineWatch::Entry> visited;
    watch.Sweep(nowMs, [&](k7sys::SOCKET s, uint64_t serial) {
        visited.emplace_back(s, serial);
        return keep.count(s) != 0;
    });
    return visited;
}

}  // namespace

TEST(DeadlineWatch, OnlyTheFirstEntryOfAnEmptyListAsksForAWake) {
    DeadlineWatch watch;
    EXPECT_FALSE(watch.Any());
    EXPECT_TRUE(watch.Add(1, 10));
    EXPECT_FALSE(watch.Add(2, 20));
    EXPECT_TRUE(watch.Any());
    EXPECT_EQ(SweepAt(watch, 1000, {}).size(), 2u);  // none kept: the list is empty again
    EXPECT_FALSE(watch.Any());
    EXPECT_TRUE(watch.Add(3, 30));
}

TEST(DeadlineWatch, SweepsAtMostOncePerIntervalAndKeepsWhatTheVisitKeeps) {
    DeadlineWatch watch;
    watch.Add(1, 10);
    watch.Add(2, 20);
    watch.Add(3, 30);
    const auto first = SweepAt(watch, 5000, {1, 3});
    EXPECT_EQ(first, (std::vector<DeadlineWatch::Entry>{{1, 10}, {2, 20}, {3, 30}}));
    EXPECT_TRUE(SweepAt(watch, 5000 + kInterval - 1, {1, 3}).empty());  // too soon
    const auto second = SweepAt(watch, 5000 + kInterval, {3});
    EXPECT_EQ(second, (std::vector<DeadlineWatch::Entry>{{1, 10}, {3, 30}}));
    EXPECT_EQ(SweepAt(watch, 5000 + 2 * kInterval, {}), (std::vector<DeadlineWatch::Entry>{{3, 30}}));
    EXPECT_FALSE(watch.Any());
}

// A sweep on another thread is skipped, and an entry added while a sweep runs is neither visited
// by it nor lost.
TEST(DeadlineWatch, ASweepInProgressIsNotEnteredTwiceAndLosesNoNewEntry) {
    DeadlineWatch watch;
    watch.Add(1, 10);
    bool nestedRan = false;
    std::vector<DeadlineWatch::Entry> visited;
    watch.Sweep(1000, [&](k7sys::SOCKET s, uint64_t serial) {
        visited.emplace_back(s, serial);
        EXPECT_FALSE(watch.Add(2, 20));  // a list being swept counts as watched: no wake is needed
        watch.Sweep(1000 + 10 * kInterval, [&](k7sys::SOCKET, uint64_t) {
            nestedRan = true;
            return true;
        });
        return false;
    });
    EXPECT_FALSE(nestedRan);
    EXPECT_EQ(visited, (std::vector<DeadlineWatch::Entry>{{1, 10}}));
    EXPECT_TRUE(watch.Any());
    EXPECT_EQ(SweepAt(watch, 1000 + kInterval, {}), (std::vector<DeadlineWatch::Entry>{{2, 20}}));
}
