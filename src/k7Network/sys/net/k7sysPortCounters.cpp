/*
 * Keeps a port's activity figures with little contention between threads. BindWorkerCounters
 * stores the port and a tally line in thread-local pointers; AddLocal, Local and IdleSpan compare
 * that port with their own to choose the line, and Sum adds the lines up again. Peaks and
 * connection figures are shared atomics.
 */
#include "sys/net/k7sysPortCounters.h"

#include <time.h>

namespace k7sys {
namespace {

// The port whose worker this thread is, and the thread's line there.
thread_local PortCounters* t_pBoundTo = nullptr;
// Set and cleared together with t_pBoundTo. Neither pointer owns anything.
thread_local ThreadTally* t_pTally = nullptr;

// Workers with a line of their own; any further ones count on the shared line.
constexpr int kMaxWorkerLines = 1024;

void RaiseTo(std::atomic<int64_t>& peak, int64_t value) {
    int64_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop stops as soon as another thread has stored a
    // higher peak: raising 5 to 7 gives up if 9 appears meanwhile.
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

int64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The worker count is clamped to 0..1024, so 2000 becomes 1024 and -1 becomes 0. m_pWorkers is
// sized from m_nWorkers, which must therefore stay declared before it.
PortCounters::PortCounters(uint64_t portId, int workers)
    : m_nPortId(portId),
      m_nCreatedAtNs(MonotonicNs()),
      m_nWorkers(workers < 0 ? 0 : workers > kMaxWorkerLines ? kMaxWorkerLines : workers),
      m_pWorkers(new ThreadTally[m_nWorkers > 0 ? m_nWorkers : 1]) {}

ThreadTally& PortCounters::Local() { return t_pBoundTo == this ? *t_pTally : m_Shared; }

namespace {
// A line only its worker writes: readers see the old or the new value, and no locked add is needed.
void AddOwned(std::atomic<uint64_t>& field, uint64_t n) {
    // Load and store are separate steps, so a second writer on the same line would lose counts.
    field.store(field.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace

void PortCounters::AddLocal(std::atomic<uint64_t> ThreadTally::*field, uint64_t n) {
    // A worker of another port fails this test and counts on this port's shared line.
    if (t_pBoundTo == this)
        AddOwned(t_pTally->*field, n);
    else
        (m_Shared.*field).fetch_add(n, std::memory_order_relaxed);
}

uint64_t PortCounters::Sum(std::atomic<uint64_t> ThreadTally::*field) const {
    // Lines are read one after another while others count, so the total is not a snapshot of one
    // instant.
    uint64_t total = (m_Shared.*field).load(std::memory_order_relaxed);
    for (int i = 0; i < m_nWorkers; ++i)
        total += (m_pWorkers[i].*field).load(std::memory_order_relaxed);
    return total;
}

void PortCounters::SessionStarted() { RaiseTo(peakLive, live.fetch_add(1, std::memory_order_relaxed) + 1); }

void PortCounters::SessionEnded(EndCause cause) {
    live.fetch_sub(1, std::memory_order_relaxed);
    Count(ended[static_cast<int>(cause)]);
}

void PortCounters::AddQueued(int64_t delta) {
    int64_t now = queuedBytes.fetch_add(delta, std::memory_order_relaxed) + delta;
    // Only growth can set a new peak; a negative delta just lowers the current figure.
    if (delta > 0)
        RaiseTo(peakQueuedBytes, now);
}

void BindWorkerCounters(HANDLE port, int index) {
    PortCounters* counters = CountersOfPort(port);
    if (!counters || index < 0 || index >= counters->Workers()) {
        // Clearing both drops an earlier binding too, so the thread no longer writes to its old
        // port's line.
        t_pBoundTo = nullptr;
        t_pTally = nullptr;
        return;
    }
    t_pBoundTo = counters;
    t_pTally = &counters->Worker(index);
    t_pTally->boundAtNs.store(MonotonicNs(), std::memory_order_relaxed);
}

void CountReceived(uint32_t frames, uint32_t bytes) {
    ThreadTally* tally = t_pTally;
    if (!tally)
        return;
    AddOwned(tally->framesReceived, frames);
    AddOwned(tally->bytesReceived, bytes);
}

IdleSpan::IdleSpan(PortCounters& counters) {
    if (t_pBoundTo != &counters)
        return;
    // The line is remembered here, so the destructor closes the wait on the line where it began.
    m_pTally = t_pTally;
    m_nStartNs = MonotonicNs();
    m_pTally->idleSinceNs.store(m_nStartNs, std::memory_order_relaxed);
}

IdleSpan::~IdleSpan() {
    if (!m_pTally)
        return;
    m_pTally->idleNs.fetch_add(MonotonicNs() - m_nStartNs, std::memory_order_relaxed);
    m_pTally->idleSinceNs.store(0, std::memory_order_relaxed);
}

}  // namespace k7sys
