// What a thread is to the completion ports (private to the layer): the one per-thread record of
// the port's part, so that every behaviour that depends on the calling thread reads it here.
//
// A thread that waits on a port (GetQueuedCompletionStatus) is that port's waiter until it waits
// on another; it has one poller of the port as its home (k7sysPortCore.h). While it handles a
// completion it has dequeued, its writes to that completion's socket are gathered
// (k7sysGatherFlusher.h) and the completion's key is marked in use (IsCompletionKeyInUse). Stages
// it saw end are settled once it has let go of every lock (k7sysConnectionStage.h).
//
// Ownership and threads: one per thread (ThisPortThread), made on first use; only its thread
// reads or writes it, except its key-in-use slot, which any thread scans. When the thread ends,
// what it gathered is sent and its slot is given back.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "sys/net/k7sysCompletion.h"
#include "sys/os/k7sysTypes.h"

namespace k7sys {

class ListenerStage;

// How often one of the workers coming and going looks at the work of the others (a held
// handler's gathered answers, a held poller), so that the threads that look when nobody else
// does need not tick while the workers run.
constexpr int64_t kWorkerLookEveryNs = 500 * 1000;

// A stage that ended, to be settled by the thread that saw it end.
struct StageEnd {
    SOCKET socket;
    bool ready;
    std::shared_ptr<ListenerStage> listener;
};

struct KeyInUse;  // one slot of the table IsCompletionKeyInUse scans (k7sysPortThread.cpp)

// The thread's slot in the table that IsCompletionKeyInUse scans: taken on the first key marked,
// given back when the thread ends.
class KeyInUseSlot {
public:
    KeyInUseSlot() = default;
    ~KeyInUseSlot();
    KeyInUseSlot(const KeyInUseSlot&) = delete;
    KeyInUseSlot& operator=(const KeyInUseSlot&) = delete;

    // seq_cst: the store is ordered before the dequeuer's look at the socket's state word, as a
    // closer's store to that word is ordered before the key owner's IsCompletionKeyInUse.
    void Set(ULONG_PTR key);

private:
    KeyInUse* m_pKey = nullptr;
};

struct PortThread {
    struct Home {
        uint64_t port = 0;  // the port's id (the address of a closed port may be another's later)
        int index = 0;
    };

    PortThread() = default;
    ~PortThread();  // sends what is still gathered
    PortThread(const PortThread&) = delete;
    PortThread& operator=(const PortThread&) = delete;

    bool IsWaitingOn(uint64_t port) const { return waitingOn == port; }
    bool IsAtHome(uint64_t port, int poller) const { return home.port == port && home.index == poller; }
    // It handles a completion of s: its writes to s are gathered.
    bool IsHandling(SOCKET s) const { return handling == s; }

    uint64_t waitingOn = 0;            // the port this thread takes completions from, by its id
    Home home;                         // the poller it waits in, on the port with that id
    SOCKET handling = INVALID_SOCKET;  // the socket whose completion it handles
    std::vector<SOCKET> gathered;      // the sockets it has gathered writes for, to be sent
    std::vector<StageEnd> stageEnds;   // stages it saw end, to be settled
    std::vector<Completion> harvest;   // what its last epoll wait made (kept for its capacity)
    KeyInUseSlot keyInUse;             // the key of the completion it handles
};

inline PortThread& ThisPortThread() {
    thread_local PortThread self;
    return self;
}

}  // namespace k7sys
