// A list of connections that the completion port looks at now and then, each against a deadline
// of its own (private to the layer): the sockets whose bytes wait for a slow peer, the
// connections in their stage before the owner accepts them (k7sysListenerStage.h).
//
// Add puts a connection (its handle and serial) on the list; Sweep hands every entry to a visit
// at most once per kSweepIntervalMs and on one thread at a time (a second thread that comes while
// a sweep runs skips it), and keeps the entries whose visit says so. The visit decides by the
// connection's own state, under the connection's lock: the list holds no state of its own, so an
// entry of a connection that has ended is simply not kept.
//
// Ownership and threads: owned by its port. Any thread; the list's mutex is taken after a
// socket's lock, never before, and is not held while entries are visited.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/os/k7sysTypes.h"

namespace k7sys {

class DeadlineWatch {
public:
    static constexpr int kSweepIntervalMs = 100;
    using Entry = std::pair<SOCKET, uint64_t>;  // a handle and its connection's serial

    // True when the list was empty: the caller wakes a waiter that waits without a time limit,
    // so that sweeps begin.
    bool Add(SOCKET s, uint64_t serial);
    // Whether any entry is listed (a waiter then waits at most kSweepIntervalMs).
    bool Any() const { return m_bAny.load(std::memory_order_relaxed); }

    // visit(s, serial) returns true to keep the entry. Nothing when the last sweep was less than
    // kSweepIntervalMs ago or another thread sweeps now.
    template <class Visit>
    void Sweep(int64_t nowMs, Visit&& visit) {
        std::vector<Entry> entries;
        if (!Begin(nowMs, entries))
            return;
        std::vector<Entry> kept;
        for (const Entry& entry : entries)
            if (visit(entry.first, entry.second))
                kept.push_back(entry);
        End(kept);
    }

private:
    bool Begin(int64_t nowMs, std::vector<Entry>& entries);
    void End(const std::vector<Entry>& kept);

    std::atomic<int64_t> m_nNextSweepMs{0};
    std::atomic<bool> m_bSweeping{false};
    std::atomic<bool> m_bAny{false};
    std::mutex m_Mutex;  // guards m_Entries
    std::vector<Entry> m_Entries;
};

}  // namespace k7sys
