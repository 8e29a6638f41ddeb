#include "sys/net/k7sysGatherFlusher.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sys/net/k7sysPortCounters.h"
#include "sys/net/k7sysPortThread.h"
#include "sys/net/k7sysSocketIo.h"
#include "sys/net/k7sysSocketTable.h"
#include "sys/net/k7sysThreadSlots.h"

namespace k7sys {
namespace {

// One mark per thread that ever gathered, alone on its cache line.
struct alignas(64) Mark {
    std::atomic<SOCKET> socket{INVALID_SOCKET};  // INVALID_SOCKET: not gathering
    std::atomic<int64_t> sinceNs{0};
};

ThreadSlots<Mark, 1024> g_Marks;
Mark g_Overflow;  // shared by threads beyond kMarks: their marks may be overwritten, never lost for long

// The flusher sleeps on this word (false) and a mark wakes it (true).
std::atomic<bool> g_bAwake{false};
std::atomic<int64_t> g_nLookedNs{0};  // when a worker last looked at the marks
std::once_flag g_Started;

// The calling thread's mark while its slot lives; null before and after (a plain pointer stays
// readable while the thread's other thread-local objects are destroyed).
thread_local Mark* t_pMark = nullptr;

class MarkSlot {
public:
    MarkSlot() {
        Mark* taken = g_Marks.Take();
        m_pMark = taken ? taken : &g_Overflow;
        t_pMark = m_pMark;
    }
    ~MarkSlot() {
        t_pMark = nullptr;
        m_pMark->socket.store(INVALID_SOCKET, std::memory_order_relaxed);
        if (m_pMark != &g_Overflow)
            g_Marks.Give(m_pMark);
    }
    Mark& Get() { return *m_pMark; }

private:
    Mark* m_pMark;
};

Mark& ThisThreadMark() {
    thread_local MarkSlot slot;
    return slot.Get();
}

// Flushes every mark older than the delay; returns whether any thread is gathering and, through
// wakeAtNs, when the oldest mark still young comes due.
bool FlushOverdue(int64_t now, int64_t* wakeAtNs) {
    bool any = false;
    *wakeAtNs = now + kGatherDelayNs;
    const int used = g_Marks.Used();
    auto visit = [&](Mark& mark) {
        const SOCKET s = mark.socket.load(std::memory_order_seq_cst);
        if (s == INVALID_SOCKET)
            return;
        any = true;
        int64_t since = mark.sinceNs.load(std::memory_order_relaxed);
        if (now - since >= kGatherDelayNs) {
            FlushGathered(s);
            // What the thread gathers after this flush comes due one delay later.
            mark.sinceNs.compare_exchange_strong(since, now, std::memory_order_relaxed);
            since = now;
        }
        *wakeAtNs = std::min(*wakeAtNs, since + kGatherDelayNs);
    };
    for (int i = 0; i < used; ++i)
        visit(g_Marks[i]);
    visit(g_Overflow);
    return any;
}

void RunFlusher() {
    pthread_setname_np(pthread_self(), "k7Flush");
    int64_t lastActiveNs = MonotonicNs();
    for (;;) {
        const int64_t now = MonotonicNs();
        int64_t wakeAtNs = 0;
        if (FlushOverdue(now, &wakeAtNs))
            lastActiveNs = now;
        if (now - lastActiveNs >= kFlusherIdleNs) {
            // Asleep from here: a thread that marks after this store sees it and wakes the flusher;
            // one that marked before it is seen by the look that follows.
            g_bAwake.store(false, std::memory_order_seq_cst);
            if (!FlushOverdue(MonotonicNs(), &wakeAtNs))
                g_bAwake.wait(false, std::memory_order_seq_cst);
            g_bAwake.store(true, std::memory_order_relaxed);
            lastActiveNs = MonotonicNs();
            continue;
        }
        const int64_t later = MonotonicNs();
        if (later - g_nLookedNs.load(std::memory_order_relaxed) < kGatherDelayNs)
            wakeAtNs = later + kFlusherRestNs;  // the workers look meanwhile
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(wakeAtNs - later, 50 * 1000)));
    }
}

// Sends what s holds; ends the calling thread's gathering of it when endGathering.
void FlushSocket(SOCKET s, bool endGathering) {
    SocketRef ref(s);
    if (!ref)
        return;  // closed meanwhile: its bytes went to the graceful close
    std::lock_guard<CheckedMutex> guard(ref.Entry().lock);
    LockedSocketIo sock(ref, nullptr);
    SendState& send = sock.io.send;
    if (endGathering && send.gatheredBy == &ThisPortThread())
        send.gatheredBy = nullptr;
    if (sock.io.association.port)
        sock.Flush();
}

}  // namespace

bool GathersWrite(const LockedSocketIo& sock) {
    const PortThread& self = ThisPortThread();
    const SendState& send = sock.io.send;
    return self.IsHandling(sock.s) && sock.io.association.port && (!send.gatheredBy || send.gatheredBy == &self);
}

void GatherWrite(LockedSocketIo& sock) {
    SendState& send = sock.io.send;
    if (!send.gatheredBy) {
        PortThread& self = ThisPortThread();
        send.gatheredBy = &self;
        self.gathered.push_back(sock.s);
        MarkGathering(sock.s);
    }
    if (send.queue.Size() + sock.io.transport->PendingBytes() >= kGatherFlushBytes)
        sock.Flush();
}

void SendGatheredWrites() {
    std::vector<SOCKET>& sockets = ThisPortThread().gathered;
    if (sockets.empty())
        return;
    ClearGathering();
    for (SOCKET s : sockets)
        FlushSocket(s, true);
    sockets.clear();
}

void SendGatheredWritesBut(SOCKET keep) {
    std::vector<SOCKET>& sockets = ThisPortThread().gathered;
    if (sockets.empty())
        return;
    ClearGathering();
    bool kept = false;
    for (SOCKET s : sockets) {
        if (s == keep)
            kept = true;
        else
            FlushSocket(s, true);
    }
    sockets.clear();
    if (kept)
        sockets.push_back(keep);
}

void SendGatheredWritesOf(LockedSocketIo& sock) {
    PortThread& self = ThisPortThread();
    SendState& send = sock.io.send;
    if (send.gatheredBy != &self)
        return;
    send.gatheredBy = nullptr;
    std::erase(self.gathered, sock.s);
    if (sock.io.association.port)
        sock.Flush();
}

// The time the calling thread last gathered stands in for the clock until its turn has come: the
// threads that look are those that gather, and none of them reads the clock for it meanwhile.
void LookForOverdueGathers() {
    if (!t_pMark)
        return;
    int64_t looked = g_nLookedNs.load(std::memory_order_relaxed);
    if (t_pMark->sinceNs.load(std::memory_order_relaxed) - looked < kWorkerLookEveryNs)
        return;
    const int64_t now = MonotonicNs();
    if (!g_nLookedNs.compare_exchange_strong(looked, now, std::memory_order_relaxed))
        return;
    int64_t wakeAtNs;
    FlushOverdue(now, &wakeAtNs);
}

void FlushGathered(SOCKET s) { FlushSocket(s, false); }

void MarkGathering(SOCKET s) {
    Mark& mark = ThisThreadMark();
    mark.sinceNs.store(MonotonicNs(), std::memory_order_relaxed);
    mark.socket.store(s, std::memory_order_seq_cst);
    if (!g_bAwake.load(std::memory_order_seq_cst) && !g_bAwake.exchange(true, std::memory_order_seq_cst)) {
        std::call_once(g_Started, [] { std::thread(RunFlusher).detach(); });
        g_bAwake.notify_one();
    }
}

void ClearGathering() {
    if (t_pMark)
        t_pMark->socket.store(INVALID_SOCKET, std::memory_order_relaxed);
}

}  // namespace k7sys
